// Rich error information for the client call that the current thread serves: the code that fails
// the call with a transfer error describes it here, and the object model adds the description to
// the failure reply after the HRESULT. Every call starts and ends with none, so nothing reaches
// another call served on the same thread.
#pragma once

#include "platform/VnHResult.h"

#include <cstdint>
#include <string>
#include <utility>

struct VnErrorInfo {
    HRESULT hr = S_OK;               // the failure it explains; any other outcome leaves it out
    std::uint32_t transferError = 0;  // the transfer layer's number (12007, 12029, ...)
    std::string text;                 // that number in words
};

namespace vn_detail {
inline thread_local VnErrorInfo t_errorInfo;
}  // namespace vn_detail

inline void VnSetErrorInfo(HRESULT hr, std::uint32_t transferError, std::string text)
{
    vn_detail::t_errorInfo = {hr, transferError, std::move(text)};
}

// The description of this thread's failure, taken away.
inline VnErrorInfo VnTakeErrorInfo() { return std::exchange(vn_detail::t_errorInfo, {}); }

// One call's span: no description before it, none left behind after it.
class CVnErrorInfoScope {
public:
    CVnErrorInfoScope() { VnTakeErrorInfo(); }
    ~CVnErrorInfoScope() { VnTakeErrorInfo(); }
    CVnErrorInfoScope(const CVnErrorInfoScope&) = delete;
    CVnErrorInfoScope& operator=(const CVnErrorInfoScope&) = delete;
};
