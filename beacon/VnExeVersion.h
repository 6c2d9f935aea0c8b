// The product version in a file's version resource; 0.0.0.0 when it has none.
#pragma once

#include "beacon/VnComponentVersionInfo.h"

#include <optional>

class CExeVersion : public CComponentVersionInfo {
public:
    explicit CExeVersion(const std::string& path);

    // Whether the file had a readable version resource.
    bool IsValid() const { return valid_; }

private:
    bool valid_ = false;
};

// PackVersion(bound) - PackVersion(product version of the file), as a signed 32-bit number;
// none when the file has no readable version resource or bound is not exactly four
// dot-separated decimal numbers.
std::optional<std::int32_t> CompareFileVersion(const std::string& path, const std::string& bound);
