// The profile text value callers create: a path, a default, and a flag kept for callers.
#pragma once

#include "beacon/VnProfileStrBase.h"

class CVnProfileString : public CVnProfileStrBase {
public:
    CVnProfileString() = default;
    CVnProfileString(const std::string& path, std::string defaultText, bool flag = false,
                     std::string context = "Installiert")
        : CVnProfileStrBase(path, std::move(defaultText), std::move(context)), flag_(flag) {}

    const char* GetRuntimeClassName() const override { return "CVnProfileString"; }

    // Stored only; reading and writing do not depend on it.
    bool GetFlag() const { return flag_; }

private:
    bool flag_ = false;
};
