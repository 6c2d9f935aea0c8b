// A four-part version number with its text "major.minor.build.revision".
#pragma once

#include "beacon/VnVersion.h"

class CComponentVersionInfo {
public:
    CComponentVersionInfo() = default;
    explicit CComponentVersionInfo(const VnVersionParts& parts) { SetParts(parts); }
    virtual ~CComponentVersionInfo() = default;

    const VnVersionParts& GetParts() const { return parts_; }
    const std::string& GetText() const { return text_; }

protected:
    void SetParts(const VnVersionParts& parts)
    {
        parts_ = parts;
        text_ = FormatVersion(parts);
    }

private:
    VnVersionParts parts_{0, 0, 0, 0};
    std::string text_ = "0.0.0.0";
};
