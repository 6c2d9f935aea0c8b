/*
 * Reads a file's product version as four numbers and measures its distance from a version bound.
 */
#include "beacon/VnExeVersion.h"

#include "platform/VnFileVersion.h"

CExeVersion::CExeVersion(const std::string& path)
{
    VnFileVersion version;
    valid_ = VnGetFileVersion(path, version);
    // Each 32-bit half carries two parts: 0x00050002 gives 5 and 2.
    if (valid_)
        SetParts({version.productVersionMS >> 16, version.productVersionMS & 0xFFFFu,
                  version.productVersionLS >> 16, version.productVersionLS & 0xFFFFu});
}

std::optional<std::int32_t> CompareFileVersion(const std::string& path, const std::string& bound)
{
    // The bound is parsed first, so a malformed one returns before the file is looked at.
    const std::optional<VnVersionParts> limit = ParseStrictVersion(bound);
    if (!limit)
        return std::nullopt;
    const CExeVersion file(path);
    if (!file.IsValid())
        return std::nullopt;
    // Wraps as the 32-bit subtraction does.
    const auto difference = static_cast<std::uint32_t>(PackVersion(*limit)) -
                            static_cast<std::uint32_t>(PackVersion(file.GetParts()));
    return static_cast<std::int32_t>(difference);
}
