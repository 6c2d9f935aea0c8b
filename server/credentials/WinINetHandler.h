// The handler through which the credential stores act on a libcurl transfer.
#pragma once

#include "server/credentials/INetApiHandler.h"

namespace VnINetApiHandlers {

class WinINetHandler final : public IINetApiHandler {
public:
    // Sets the proxy credentials that are not empty and remembers them for the target.
    bool SetCredentials(CURL* request, const std::string& target, const std::string& userName,
                        const std::string& password) override;
    std::string GetHandleText(CURL* request) override;  // always empty
    // Asks the user about the transfer's last answer (407: proxy, 401: server) and puts what was
    // entered on the transfer; true when the user confirmed.
    bool PromptForCredentials(CURL* request, std::uint32_t window) override;
    // The proxy credentials on the transfer (empty when none were set).
    bool GetCredentials(CURL* request, std::string& userName, std::string& password) override;
};

}  // namespace VnINetApiHandlers

// The process's handler, created on first use under the credential store's factory lock.
IINetApiHandler& GetINetApiHandler();
