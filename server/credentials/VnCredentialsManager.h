// The persistent stores of proxy credentials, keyed by the proxy text, and the choice of the one
// store a process uses.
#pragma once

#include "server/credentials/INetApiHandler.h"
#include "server/credentials/VnCredentialMode.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IVnCredentialsManager {
public:
    // Gets credentials for the target onto the request through the handler. An empty target is
    // not an error (true, nothing done); a missing handler (or, in the file store, request)
    // throws std::invalid_argument. With save, credentials the user entered are stored.
    virtual bool GetCredentials(std::uint32_t window, const std::string& target, CURL* request,
                                IINetApiHandler* handler, VnCredentialMode mode, bool save) = 0;
    virtual ~IVnCredentialsManager() = default;
};

// The process's store, created on first use: the Secret Service store when a Secret Service
// answers on the session bus, else the encrypted file store. It lives until the process ends.
IVnCredentialsManager& GetCredentialsManager();

// The choice itself, without the process-wide memory of it (for tests and diagnostics).
std::unique_ptr<IVnCredentialsManager> VnCreateCredentialsManager();

// Guards the creation of the process's store and of the handler singleton.
std::mutex& VnCredentialsFactoryLock();
