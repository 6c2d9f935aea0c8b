// What the server said about this thread's last failed call, kept as the platform keeps a last
// error: the HRESULT, the transfer error number behind it (0 when there is none, e.g. 12007 for
// a host name that could not be resolved) and the description in words. Calls that succeed leave
// it as it is; compare its hr with the HRESULT in hand before using it.
#pragma once

#include "platform/VnHResult.h"

#include <cstdint>
#include <string>

typedef struct _GError GError;

struct VnCallFailure {
    HRESULT hr = S_OK;
    std::uint32_t transferError = 0;
    std::string text;
};

VnCallFailure VnLastCallFailure();

// Used by the library itself: records a failed call's reply (or transport error) and returns
// its HRESULT.
HRESULT VnRecordCallFailure(const GError* error);
