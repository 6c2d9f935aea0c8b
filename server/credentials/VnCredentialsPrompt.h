// The seam through which the credentials code asks the user. The dialogs module installs the real
// prompt when it is loaded; until then (and in a headless server) every prompt is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum class VnCredentialsPromptKind {
    StoredProxy,  // the credential store's own prompt: message, caption, optional save check box
    Proxy,        // a proxy demanded authentication on a transfer (407)
    Server,       // a server demanded authentication on a transfer (401)
};

struct VnCredentialsPromptRequest {
    VnCredentialsPromptKind kind = VnCredentialsPromptKind::StoredProxy;
    std::uint32_t window = 0;           // X11 window the dialog is transient for; 0 for none
    std::string target;                 // the proxy text (StoredProxy), the proxy's address (Proxy) or the URL (Server)
    std::string message;                // StoredProxy only: the text shown above the fields
    std::string caption;                // StoredProxy only: the window title
    std::string challenge;              // the first Proxy-/WWW-Authenticate value of the answer, if any
    std::size_t maxUserNameLength = 0;  // characters the user name field accepts; 0 = no limit
    std::size_t maxPasswordLength = 0;
    bool offerSave = false;             // show the "save" check box
};

struct VnCredentialsPromptAnswer {
    std::string userName;  // pre-filled with what the transfer carries, if anything
    std::string password;
    bool save = false;     // state of the save check box; starts as the caller's wish
};

// True when the user confirmed; the answer then holds what was entered.
using VnCredentialsPrompt = std::function<bool(const VnCredentialsPromptRequest&, VnCredentialsPromptAnswer&)>;

// Installs the prompt (an empty function restores the refusing default). Thread-safe.
void VnSetCredentialsPrompt(VnCredentialsPrompt prompt);

// Shows the installed prompt; false when the user cancelled or no prompt is installed.
bool VnShowCredentialsPrompt(const VnCredentialsPromptRequest& request, VnCredentialsPromptAnswer& answer);
