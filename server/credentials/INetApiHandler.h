// How the credential stores act on a transfer: apply credentials, ask the user for the transfer's
// last answer, and read back what is on the transfer. WinINetHandler implements it for libcurl.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

class IINetApiHandler {
public:
    // Puts the credentials on the transfer as proxy credentials; true on success.
    virtual bool SetCredentials(CURL* request, const std::string& target, const std::string& userName,
                                const std::string& password) = 0;
    virtual std::string GetHandleText(CURL* request) = 0;
    // Asks the user about the transfer's last answer and leaves what was entered on the transfer;
    // true when the user confirmed.
    virtual bool PromptForCredentials(CURL* request, std::uint32_t window) = 0;
    // Reads the proxy credentials that are on the transfer now; true on success.
    virtual bool GetCredentials(CURL* request, std::string& userName, std::string& password) = 0;
    virtual ~IINetApiHandler() = default;
};
