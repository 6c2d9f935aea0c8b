/*
 * Supplies credentials to a transfer from three sources: the process-wide memory, the credential
 * store, or a dialog. Proxy credentials are looked up in memory by key and, if the mode allows,
 * requested from the store; server credentials come from the caller or from the dialog. What the
 * dialog collects travels through the option table of VnINetOptions: _showTransferDialog sets it
 * on the transfer and GetServerCredentials reads it back. The memory and the server dialog each
 * have their own lock, and the returned status tells the caller whether to send the request again.
 */
#include "server/credentials/VnProxyCredentials.h"

#include "server/credentials/VnCredentialsManager.h"
#include "server/credentials/VnCredentialsPrompt.h"
#include "platform/VnText.h"
#include "server/credentials/VnINetOptions.h"
#include "server/credentials/WinINetHandler.h"
#include "platform/VnLog.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Logged in place of the password.
constexpr const char* kPasswordMask = "***";

struct RememberedCredentials {
    std::string userName;
    std::string password;
};

std::mutex g_memoryLock;
// Held for as long as the dialog is open, so GetServerCredentials shows one dialog at a time and
// other threads wait their turn.
std::mutex g_serverDialogLock;

std::map<std::string, RememberedCredentials>& Memory()
{
    // Lives until the process ends; request threads may use it until then.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
    static auto* memory = new std::map<std::string, RememberedCredentials>();
    return *memory;
}

// Sets a credential option when the value is not empty; 0 or the logged platform error.
int SetOptionIfGiven(CURL* request, VnINetOption option, const std::string& value, const char* method)
{
    // An empty value leaves whatever the transfer already carries; it does not clear the option.
    if (value.empty())
        return 0;
    const int error = VnInternetSetOption(request, option, value);
    if (error != 0)
        LogMessage(VN_LOG_ERROR_CODE, method, "InternetSetOption failed", error);
    return error;
}

// The first challenge of the transfer's last answer, for the dialog to show.
std::string FirstChallenge(CURL* request, bool proxy)
{
    // Index 0 picks the first header of that name and -1 the last request of the transfer.
    // CURLH_CONNECT includes the answer to a CONNECT, where a proxy's challenge for a tunnel
    // arrives. The header belongs to curl, so its value is copied out.
    curl_header* header = nullptr;
    if (curl_easy_header(request, proxy ? "Proxy-Authenticate" : "WWW-Authenticate", 0, CURLH_HEADER | CURLH_CONNECT,
                         -1, &header) != CURLHE_OK || !header)
        return {};
    return VnValidUtf8(header->value);
}

std::string EffectiveUrl(CURL* request)
{
    char* url = nullptr;
    if (curl_easy_getinfo(request, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return {};
    return url;
}

// The proxy that answered: the peer of the exchange, which went to the proxy.
std::string ProxyAddress(CURL* request)
{
    char* address = nullptr;
    long port = 0;
    // Without a peer address the URL is shown instead, so the dialog still has a target.
    if (curl_easy_getinfo(request, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || !address || !*address)
        return EffectiveUrl(request);
    curl_easy_getinfo(request, CURLINFO_PRIMARY_PORT, &port);
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 3128
    // gives "[::1]:3128".
    const std::string host = std::strchr(address, ':') ? "[" + std::string(address) + "]" : std::string(address);
    return port > 0 ? host + ":" + std::to_string(port) : host;
}

// 0 stands for no answer or a failed query; it matches neither 401 nor 407, so no dialog follows.
long LastAnswer(CURL* request, CURLINFO info)
{
    long code = 0;
    return curl_easy_getinfo(request, info, &code) == CURLE_OK ? code : 0;
}

}  // namespace

void CVnProxyCredentials::_rememberCredentials(const std::string& key, const std::string& userName,
                                               const std::string& password)
{
    if (userName.empty() || password.empty())
        return;
    std::lock_guard<std::mutex> guard(g_memoryLock);
    RememberedCredentials& entry = Memory()[key];
    if (entry.userName == userName && entry.password == password)
        return;
    // Wiped before it is overwritten or, below, erased, so the old password doesn't linger in
    // freed memory.
    VnWipe(entry.password);
    entry.userName = userName;
    entry.password = password;
}

void CVnProxyCredentials::_forgetCredentials(const std::string& key)
{
    std::lock_guard<std::mutex> guard(g_memoryLock);
    const auto entry = Memory().find(key);
    if (entry == Memory().end())
        return;
    VnWipe(entry->second.password);
    Memory().erase(entry);
}

// Hands out copies, so the caller can use them after the lock is released and has to wipe the
// password itself. When nothing is found, both outputs stay as they were.
bool CVnProxyCredentials::_findRemembered(const std::string& key, std::string& userName, std::string& password)
{
    std::lock_guard<std::mutex> guard(g_memoryLock);
    const auto entry = Memory().find(key);
    if (entry == Memory().end())
        return false;
    userName = entry->second.userName;
    password = entry->second.password;
    return true;
}

// Tries the memory first, then the store. A hit in memory returns 0 (Applied) or the platform
// error, and only the store path returns Resend.
int CVnProxyCredentials::GetProxyCredentials(const std::string& key, CURL* request, std::uint32_t window,
                                             VnCredentialMode mode)
{
    if (!request)
        return VnCredentialsStatus::Failed;

    if (mode != VnCredentialMode::Ask) {
        std::string userName;
        std::string password;
        if (_findRemembered(key, userName, password)) {
            LogMessage("INFO: Login information was gotten from the storage %s %s %s", key.c_str(), userName.c_str(),
                       kPasswordMask);
            const char* method = "CVnProxyCredentials::GetProxyCredentials";
            // The user name goes first, as setting it also selects the schemes; if that fails, the
            // password isn't set.
            int error = SetOptionIfGiven(request, VnINetOption::ProxyUserName, userName, method);
            if (error == 0)
                error = SetOptionIfGiven(request, VnINetOption::ProxyPassword, password, method);
            VnWipe(password);
            return error;
        }
        // Background ends here without reaching the store or a prompt. Applied is returned
        // although nothing was put on the transfer, so the caller can't tell this case from a hit.
        if (mode == VnCredentialMode::Background)
            return VnCredentialsStatus::Applied;
    }

    // Asked again means the proxy refused what it was given last: those credentials are not handed
    // out once more; what the user enters now replaces them.
    if (mode == VnCredentialMode::Ask)
        _forgetCredentials(key);
    IVnCredentialsManager& store = GetCredentialsManager();
    IINetApiHandler& handler = GetINetApiHandler();
    return store.GetCredentials(window, key, request, &handler, mode, true) ? VnCredentialsStatus::Resend
                                                                             : VnCredentialsStatus::Failed;
}

// An empty password is skipped, so a password set on the transfer earlier stays in place.
int CVnProxyCredentials::_setServerCredentials(const std::string& userName, const std::string& password, CURL* request)
{
    const char* method = "CVnProxyCredentials::_setServerCredentials";
    if (const int error = SetOptionIfGiven(request, VnINetOption::UserName, userName, method); error != 0)
        return error;
    return SetOptionIfGiven(request, VnINetOption::Password, password, method);
}

int CVnProxyCredentials::GetServerCredentials(std::string& userName, std::string& password, CURL* request,
                                              std::uint32_t window, VnCredentialMode mode)
{
    if (!request)
        return VnCredentialsStatus::Failed;

    if (mode != VnCredentialMode::Ask) {
        // With no user name nothing is set, yet the status below is the same as after a successful
        // set.
        if (!userName.empty()) {
            if (const int error = _setServerCredentials(userName, password, request); error != 0)
                return error;
        }
        // Both modes do the same work; Interactive alone tells the caller to send the request
        // again.
        return mode == VnCredentialMode::Background ? VnCredentialsStatus::Applied : VnCredentialsStatus::Resend;
    }

    std::lock_guard<std::mutex> guard(g_serverDialogLock);
    switch (_showTransferDialog(request, window)) {
    case VnTransferDialogResult::NothingToAsk: return 0;
    case VnTransferDialogResult::Cancelled: return VnCredentialsStatus::Cancelled;
    case VnTransferDialogResult::Confirmed: break;
    }
    // Read into locals first, so a failed query leaves the caller's user name and password
    // unchanged.
    std::string enteredUser;
    std::string enteredPassword;
    if (const int error = VnInternetQueryOption(request, VnINetOption::UserName, enteredUser); error != 0)
        return error;
    if (const int error = VnInternetQueryOption(request, VnINetOption::Password, enteredPassword); error != 0)
        return error;
    userName = std::move(enteredUser);
    // Wiped before the move, which replaces the old password without clearing its characters.
    VnWipe(password);
    password = std::move(enteredPassword);
    return VnCredentialsStatus::Resend;
}

VnTransferDialogResult CVnProxyCredentials::_showTransferDialog(CURL* request, std::uint32_t window)
{
    if (!request)
        return VnTransferDialogResult::NothingToAsk;
    // A proxy's 407 can be the answer to the request itself or to the CONNECT that opens a tunnel,
    // so both codes are checked. For example, a CONNECT code of 407 with a response code of 0
    // still asks for proxy credentials.
    const bool proxy = LastAnswer(request, CURLINFO_RESPONSE_CODE) == 407 ||
                       LastAnswer(request, CURLINFO_HTTP_CONNECTCODE) == 407;
    if (!proxy && LastAnswer(request, CURLINFO_RESPONSE_CODE) != 401)
        return VnTransferDialogResult::NothingToAsk;

    const VnINetOption userOption = proxy ? VnINetOption::ProxyUserName : VnINetOption::UserName;
    const VnINetOption passwordOption = proxy ? VnINetOption::ProxyPassword : VnINetOption::Password;
    VnCredentialsPromptRequest prompt;
    prompt.kind = proxy ? VnCredentialsPromptKind::Proxy : VnCredentialsPromptKind::Server;
    prompt.window = window;
    prompt.target = proxy ? ProxyAddress(request) : EffectiveUrl(request);
    prompt.challenge = FirstChallenge(request, proxy);
    VnCredentialsPromptAnswer answer;
    // Only the user name is filled in beforehand; the password field starts empty. The name is the
    // one last set through VnInternetSetOption, or empty if there was none.
    VnInternetQueryOption(request, userOption, answer.userName);
    if (!VnShowCredentialsPrompt(prompt, answer))
        return VnTransferDialogResult::Cancelled;

    // Set directly and not through SetOptionIfGiven, so a field the user left empty replaces the
    // earlier value.
    int error = VnInternetSetOption(request, userOption, answer.userName);
    if (error == 0)
        error = VnInternetSetOption(request, passwordOption, answer.password);
    // Done before the error check, so the typed password is wiped on success and on failure.
    VnWipe(answer.password);
    if (error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnProxyCredentials::_showTransferDialog", "InternetSetOption failed", error);
        // A failed set is logged and then reported like a cancelled dialog, so
        // GetServerCredentials returns Cancelled and not the platform error.
        return VnTransferDialogResult::Cancelled;
    }
    return VnTransferDialogResult::Confirmed;
}
