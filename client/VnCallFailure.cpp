/*
 * Keeps one failure record per thread; recording replaces it whole, and reading returns a copy
 * that later failures leave unchanged.
 */
#include "client/VnCallFailure.h"

#include "platform/VnDBusProtocol.h"

namespace {
thread_local VnCallFailure t_lastFailure;
}  // namespace

VnCallFailure VnLastCallFailure() { return t_lastFailure; }

HRESULT VnRecordCallFailure(const GError* error)
{
    const VnErrorInfo info = VnErrorInfoFromError(error);
    t_lastFailure = {info.hr, info.transferError, info.text};
    return info.hr;
}
