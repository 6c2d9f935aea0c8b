/*
 * Asks uname for the kernel release, parses its leading major and minor numbers and joins them
 * behind the platform id as dotted text.
 */
#include "platform/VnOsVersion.h"

#include <cctype>
#include <sys/utsname.h>

namespace {

// Reads a decimal number at `pos` (wrapping like any 32-bit counter); false when no digit is there.
bool ReadNumber(const std::string& text, std::size_t& pos, std::uint32_t& number)
{
    const std::size_t start = pos;
    number = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        number = number * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
    }
    return pos > start;
}

} // namespace

bool VnParseKernelRelease(const std::string& release, VnOsVersion& version)
{
    // Reset ahead of parsing, so a release without a leading digit leaves 0 and 0, not the
    // caller's old numbers.
    version = VnOsVersion{};
    std::size_t pos = 0;
    if (!ReadNumber(release, pos, version.major)) {
        return false;
    }
    if (pos < release.size() && release[pos] == '.') {
        ++pos;
        // The result is ignored on purpose of the contract: "6" and "6.x" both succeed with minor
        // 0, and "6.1.0-13" stops after the 1.
        ReadNumber(release, pos, version.minor);
    }
    return true;
}

bool VnGetOsVersion(VnOsVersion& version)
{
    struct utsname names {};
    if (::uname(&names) != 0) {
        version = VnOsVersion{};
        return false;
    }
    return VnParseKernelRelease(names.release, version);
}

std::string VnGetOsVersionText()
{
    VnOsVersion version;
    if (!VnGetOsVersion(version)) {
        return {};
    }
    return std::to_string(version.platformId) + "." + std::to_string(version.major) + "." + std::to_string(version.minor);
}
