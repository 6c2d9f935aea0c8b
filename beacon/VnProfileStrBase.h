// A profile item with a text value and the default that a failed read yields.
#pragma once

#include "beacon/VnProfileItem.h"

class CVnProfileStrBase : public CVnProfileItem {
public:
    CVnProfileStrBase() = default;
    CVnProfileStrBase(const std::string& path, std::string defaultText, std::string context = "Installiert");

    const char* GetRuntimeClassName() const override { return "CVnProfileStrBase"; }

    // Registry roots: 1 when the value was read, 0 otherwise (the value is then the default).
    // INI: the number of characters read (the default's when the key is missing).
    virtual int ReadProfileValue();
    // Stores the value text; 1 on success, 0 otherwise.
    virtual int WriteProfileValue();

    const std::string& GetValue() const { return value_; }
    void SetValue(std::string value) { value_ = std::move(value); }
    const std::string& GetDefault() const { return default_; }

private:
    std::string default_;
    std::string value_;
};
