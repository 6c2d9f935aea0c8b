// The version resource of PE files (VS_FIXEDFILEINFO of RT_VERSION), read with bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct VnFileVersion {
    std::uint32_t fileVersionMS = 0;     // major << 16 | minor
    std::uint32_t fileVersionLS = 0;     // build << 16 | revision
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
};

// True when the file is a PE image with a readable version resource; `version` is then filled,
// otherwise it is all zeros (0.0.0.0). Backslashes in the path count as separators.
bool VnGetFileVersion(std::string_view path, VnFileVersion& version);
// The same on an image in memory.
bool VnParsePeVersion(const std::uint8_t* image, std::size_t size, VnFileVersion& version);
