// The error every failing XML call of the library throws: a status code and a description.
#pragma once

#include "platform/VnHResult.h"

#include <exception>
#include <string>

class CVnComError : public std::exception {
public:
    CVnComError(HRESULT code, std::string description)
        : code_(code), description_(std::move(description)) {}

    HRESULT Error() const noexcept { return code_; }
    const std::string& Description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    HRESULT code_;
    std::string description_;
};
