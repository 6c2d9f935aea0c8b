// The credential store for desktops without a Secret Service: private data in encrypted files of
// the data folder (libsodium secretbox), one file per key, readable by the user alone.
#pragma once

#include "server/credentials/VnCredentialsManager.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace VnCredentialsManagers {

// The key of a target's record: "L$Varnel.VnConduva.ProxyCredentials$" followed by the target.
std::u16string VnPrivateDataKey(const std::string& target);
// The record's value: user name, U+001F, password (an empty password leaves the separator last).
std::u16string VnPrivateDataValue(const std::string& userName, const std::string& password);
// Splits a value at its first U+001F; without one, the whole value is the user name.
void VnSplitPrivateDataValue(const std::u16string& value, std::string& userName, std::string& password);

class LSACredentialsManager final : public IVnCredentialsManager {
public:
    // Longest key or value a record holds, in UTF-16 code units (a counted string of at most 64 KiB).
    static constexpr std::size_t kMaxTextLength = 32766;

    LSACredentialsManager();  // never throws; an invalid store reads and writes nothing

    bool GetCredentials(std::uint32_t window, const std::string& target, CURL* request, IINetApiHandler* handler,
                        VnCredentialMode mode, bool save) override;
    ~LSACredentialsManager() override = default;

    bool IsValid() const { return m_valid; }

    // The store operations on the record files.
    bool ReadCredentials(const std::string& target, std::string& userName, std::string& password);
    bool WriteCredentials(const std::string& target, const std::string& userName, const std::string& password);
    // Removes the target's record (credentials the proxy refused).
    void ForgetCredentials(const std::string& target);
    // Writes any value under the target's key (the record format allows values without separator).
    bool WritePrivateData(const std::string& target, const std::u16string& value);

    // Where the records and the key live.
    static std::string RecordFolder();  // <data folder>/ProxyCredentials
    static std::string KeyFilePath();   // $XDG_DATA_HOME/Varnel/VnConduva/VnConduva.key
    // The record file of a target (empty when the key can't be opened).
    std::string RecordFilePath(const std::string& target);

private:
    struct StoreKeys {
        std::array<unsigned char, 32> encryption {};
        std::array<unsigned char, 32> naming {};
        ~StoreKeys();
    };

    // Loads the store's key, creating it at first use; logs and gives nothing on failure.
    std::optional<StoreKeys> _getPolicyHandle();
    static std::string _recordFileName(const StoreKeys& keys, const std::u16string& key);

    bool m_valid = false;
};

}  // namespace VnCredentialsManagers
