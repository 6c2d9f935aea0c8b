// The credential store on the desktop's Secret Service (libsecret): one item per target, the
// target as its lookup attribute, "user name U+001F password" as its secret.
#pragma once

#include "platform/VnGLibOwners.h"
#include "server/credentials/VnCredentialsManager.h"

#include <cstddef>
#include <string>

typedef struct _SecretService SecretService;

namespace VnCredentialsManagers {

class WinCredCredentialsManager final : public IVnCredentialsManager {
public:
    // Limits of a stored record, in UTF-16 code units; the prompt's fields hold the same.
    static constexpr std::size_t kMaxTargetLength = 32767;
    static constexpr std::size_t kMaxUserNameLength = 513;
    static constexpr std::size_t kMaxPasswordLength = 256;

    // Opens a session with the Secret Service on the session bus; throws std::runtime_error when
    // none answers (the factory then falls back to the file store).
    WinCredCredentialsManager();

    bool GetCredentials(std::uint32_t window, const std::string& target, CURL* request, IINetApiHandler* handler,
                        VnCredentialMode mode, bool save) override;
    ~WinCredCredentialsManager() override;

    WinCredCredentialsManager(const WinCredCredentialsManager&) = delete;
    WinCredCredentialsManager& operator=(const WinCredCredentialsManager&) = delete;

    // The store operations. mayUnlock lets the Secret Service ask the user to unlock the keyring.
    bool ReadCredentials(const std::string& target, bool mayUnlock, std::string& userName, std::string& password);
    // Refused (false, the service not called) outside the limits above or with an empty user name.
    bool WriteCredentials(const std::string& target, const std::string& userName, const std::string& password);
    // Removes the target's item (credentials the proxy refused).
    void ForgetCredentials(const std::string& target);

private:
    VnGObjectPtr<SecretService> m_service;
};

}  // namespace VnCredentialsManagers
