// The operating system's version: platform id 3 (Linux), then the kernel's major and minor release.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint32_t VN_PLATFORM_LINUX = 3;

struct VnOsVersion {
    std::uint32_t platformId = VN_PLATFORM_LINUX;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

// From uname's release ("6.1.0-13-amd64" gives 6 and 1); false when uname fails.
bool VnGetOsVersion(VnOsVersion& version);
// Reads the major and minor number from a kernel release text; false when it starts with no digit.
bool VnParseKernelRelease(const std::string& release, VnOsVersion& version);
// "3.<major>.<minor>"; "" when the version can't be found.
std::string VnGetOsVersionText();
