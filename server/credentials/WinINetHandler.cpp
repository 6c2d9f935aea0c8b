/*
 * Moves proxy user names and passwords between the credential stores and a libcurl request through
 * the option functions, logging each option call that fails. Setting credentials also remembers
 * them for the target, but only after the options were accepted. The prompt for a refused transfer
 * is passed on to CVnProxyCredentials. One handler object serves the whole process and is created
 * on first use.
 */
#include "server/credentials/WinINetHandler.h"

#include "server/credentials/VnCredentialsManager.h"
#include "server/credentials/VnINetOptions.h"
#include "server/credentials/VnProxyCredentials.h"
#include "platform/VnLog.h"

#include <atomic>

namespace VnINetApiHandlers {

namespace {

// An error of 0 means success; any other value is logged and turned into false.
bool SetProxyOption(CURL* request, VnINetOption option, const std::string& value)
{
    if (const int error = VnInternetSetOption(request, option, value); error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnProxyCredentials::SetCredentials", "InternetSetOption failed", error);
        return false;
    }
    return true;
}

bool QueryProxyOption(CURL* request, VnINetOption option, std::string& value, const char* message)
{
    if (const int error = VnInternetQueryOption(request, option, value); error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::GetCredentials", message, error);
        return false;
    }
    return true;
}

}  // namespace

bool WinINetHandler::SetCredentials(CURL* request, const std::string& target, const std::string& userName,
                                    const std::string& password)
{
    // Empty values are skipped, so an option set earlier on the request keeps its value. If the
    // password is refused, the user name is already on the request, but nothing is remembered.
    if (!userName.empty() && !SetProxyOption(request, VnINetOption::ProxyUserName, userName))
        return false;
    if (!password.empty() && !SetProxyOption(request, VnINetOption::ProxyPassword, password))
        return false;
    CVnProxyCredentials::_rememberCredentials(target, userName, password);
    return true;
}

std::string WinINetHandler::GetHandleText(CURL* /*request*/) { return {}; }

bool WinINetHandler::PromptForCredentials(CURL* request, std::uint32_t window)
{
    return CVnProxyCredentials::_showTransferDialog(request, window) == VnTransferDialogResult::Confirmed;
}

bool WinINetHandler::GetCredentials(CURL* request, std::string& userName, std::string& password)
{
    // Clearing comes before the null check, so a caller never sees stale values after a failure on
    // a null request.
    userName.clear();
    password.clear();
    if (!request)
        return false;
    // The password is queried only if the user name query succeeded, so one call logs at most one
    // error.
    return QueryProxyOption(request, VnINetOption::ProxyUserName, userName,
                            "InternetQueryOption failed while quering for login.") &&
           QueryProxyOption(request, VnINetOption::ProxyPassword, password,
                            "InternetQueryOption failed while quering for password.");
}

}  // namespace VnINetApiHandlers

IINetApiHandler& GetINetApiHandler()
{
    // Created once and never destroyed: transfers may need it until the process ends.
    static std::atomic<IINetApiHandler*> instance {nullptr};
    // Once the handler exists, callers get it here without the lock. The acquire load pairs with
    // the release store below, so whoever sees the pointer also sees the finished object.
    if (IINetApiHandler* handler = instance.load(std::memory_order_acquire))
        return *handler;
    std::lock_guard<std::mutex> guard(VnCredentialsFactoryLock());
    // A second look is needed because another thread may have created the handler while this one
    // waited for the lock. Relaxed order is enough, since the lock already orders the two threads.
    IINetApiHandler* handler = instance.load(std::memory_order_relaxed);
    if (!handler) {
        handler = new VnINetApiHandlers::WinINetHandler();
        instance.store(handler, std::memory_order_release);
    }
    return *handler;
}
