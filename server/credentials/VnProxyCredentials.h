// Getting proxy and server credentials onto a transfer that met an authentication challenge, with
// a process-wide memory of the proxy credentials that were applied.
#pragma once

#include "server/credentials/VnCredentialMode.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>

// Results of the credential steps (platform error numbers otherwise).
namespace VnCredentialsStatus {
inline constexpr int Applied = 0;        // applied from memory, or nothing to do
inline constexpr int Resend = 0x2F00;    // credentials applied or entered: send the request again
inline constexpr int Failed = -1;        // no transfer, or the store/user gave no credentials
inline constexpr int Cancelled = 1223;   // the user cancelled the server credentials dialog
}  // namespace VnCredentialsStatus

// What a transfer dialog answered; the dialog kinds of the handler and of server credentials.
enum class VnTransferDialogResult { NothingToAsk, Confirmed, Cancelled };

class CVnProxyCredentials {
public:
    // key: the proxy text the transfer uses.
    static int GetProxyCredentials(const std::string& key, CURL* request, std::uint32_t window, VnCredentialMode mode);
    // userName/password: the request's own server credentials; after a dialog, what the user typed.
    static int GetServerCredentials(std::string& userName, std::string& password, CURL* request, std::uint32_t window,
                                    VnCredentialMode mode);
    static int _setServerCredentials(const std::string& userName, const std::string& password, CURL* request);

    // The memory of working proxy credentials: entries with an empty user name or password are
    // never kept; a key holds one entry, replaced when it differs.
    static void _rememberCredentials(const std::string& key, const std::string& userName, const std::string& password);
    static bool _findRemembered(const std::string& key, std::string& userName, std::string& password);
    // Drops what is remembered for the key (the proxy refused it).
    static void _forgetCredentials(const std::string& key);

    // Shows the credentials dialog for the transfer's last answer, as the platform's error dialog
    // does: 407 asks for proxy, 401 for server credentials, anything else asks nothing. What the
    // user entered is put on the transfer.
    static VnTransferDialogResult _showTransferDialog(CURL* request, std::uint32_t window);
};
