/*
 * Keeps proxy credentials per target in encrypted record files and runs the steps by which a
 * transfer gets them: from the store, or from a prompt whose result may be stored. A random master
 * key in its own file yields two subkeys, one to encrypt the records and one to name their files;
 * _getPolicyHandle loads them afresh for each record operation. A record is a magic, a nonce and
 * the sealed text, which holds the key's length, the key and the value. GetCredentials holds
 * g_storeLock throughout, while the methods that read, write and forget records don't take it
 * themselves.
 */
#include "server/credentials/LSACredentialsManager.h"

#include "platform/VnFileSystem.h"
#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"
#include "platform/VnLog.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VnCredentialsManagers {

namespace {

constexpr const char16_t* kKeyPrefix = u"L$Varnel.VnConduva.ProxyCredentials$";
constexpr char16_t kSeparator = u'\x1F';
constexpr const char* kRecordSuffix = ".cred";
constexpr unsigned char kRecordMagic[4] = {'V', 'n', 'C', '1'};
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kRecordHeader = sizeof kRecordMagic + crypto_secretbox_NONCEBYTES;
// Above the largest record WritePrivateData can make, 28 + 16 + 4 + 2 * 65532 = 131112 bytes. It
// bounds what ReadCredentials allocates for a file.
constexpr std::size_t kMaxRecordBytes = 256 * 1024;
// The context must be exactly 8 characters; the array's ninth is the NUL. Another context gives
// other subkeys, and existing records would no longer be found.
constexpr const char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "VnCredSt";

using Bytes = std::vector<unsigned char>;

// Serialises whole GetCredentials calls of this store, user prompt included.
std::mutex g_storeLock;

// Wipes the bytes it held when it goes away.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes()
    {
        if (!bytes.empty())
            sodium_memzero(bytes.data(), bytes.size());
    }
};

void AppendUtf16LE(Bytes& out, const std::u16string& text)
{
    for (char16_t unit : text) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    }
}

std::u16string ReadUtf16LE(const unsigned char* data, std::size_t bytes)
{
    std::u16string text;
    text.reserve(bytes / 2);
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return text;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool ReadAll(int fd, unsigned char* data, std::size_t size)
{
    // read may deliver fewer bytes than asked for, so the loop goes on with the rest. An end of
    // file before size bytes counts as a failure.
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A private (0600) file, written atomically; with exclusive, an existing file is kept and
// EEXIST reported. 0 or the errno of the failure.
int WriteFileAtomically(const std::string& path, const unsigned char* data, std::size_t size, bool exclusive)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (VnReplaceFile(path, bytes, 0600, exclusive ? VnReplace::OnlyIfNew : VnReplace::SetPermissions))
        return 0;
    // A failure must not come back as 0, which the callers take for success.
    return errno != 0 ? errno : EIO;
}

// Reads the key file: a regular file of exactly the key's size, owned by this user. A key that
// others may read is made private again, with a warning.
int ReadKeyFile(const std::string& path, SecretBytes& key)
{
    // O_NOFOLLOW refuses a symbolic link as the path's last part. The checks below use fstat on
    // the open file, so they hold for the very file that is read, even if the path is replaced
    // meanwhile.
    CVnFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeyBytes))
        return EINVAL;
    if (info.st_uid != ::geteuid())
        return EPERM;
    if ((info.st_mode & 077) != 0) {
        LogMessage(VN_LOG_WARNING, "CVnProxyCredentials::CredentialsStorage::_getPolicyHandle",
                   "The credentials key file was readable by others; its mode was set to 0600.");
        if (::fchmod(fd.Get(), 0600) != 0)
            return errno;
    }
    key.bytes.assign(kKeyBytes, 0);
    return ReadAll(fd.Get(), key.bytes.data(), kKeyBytes) ? 0 : EIO;
}

// Loads the key, creating a random one at first use; two processes racing agree on one key.
int LoadOrCreateKey(SecretBytes& key)
{
    const std::string path = LSACredentialsManager::KeyFilePath();
    if (path.empty())
        return ENOENT;
    if (!VnCreateFolder(FolderOf(path), 0700))
        return errno ? errno : ENOTDIR;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int read = ReadKeyFile(path, key);
        // Anything but a missing file ends the search, a wrong size or owner included: an existing
        // key file is not replaced, since the records sealed with its key would become unreadable.
        if (read != ENOENT)
            return read;
        SecretBytes fresh(kKeyBytes);
        crypto_secretbox_keygen(fresh.bytes.data());
        // With exclusive set, a process that loses the race gets EEXIST and reads the winner's key
        // in the next pass. The winner reads its key back from the file too; fresh itself is not
        // handed out.
        const int created = WriteFileAtomically(path, fresh.bytes.data(), fresh.bytes.size(), true);
        if (created != 0 && created != EEXIST)
            return created;
    }
    return ReadKeyFile(path, key);
}

void LogDamagedRecord()
{
    LogMessage(VN_LOG_WARNING, "CVnProxyCredentials::CredentialsStorage::ReadCredentials",
               "The stored credentials record is damaged and was ignored.");
}

}  // namespace

// The target is taken as it is, without folding its case, so targets that differ only in case have
// separate records.
std::u16string VnPrivateDataKey(const std::string& target) { return std::u16string(kKeyPrefix) + VnToUtf16(target); }

std::u16string VnPrivateDataValue(const std::string& userName, const std::string& password)
{
    return VnToUtf16(userName) + kSeparator + VnToUtf16(password);
}

void VnSplitPrivateDataValue(const std::u16string& value, std::string& userName, std::string& password)
{
    // A separator inside the password survives: bob, U+001F, a, U+001F, b gives the user bob and
    // the password a, U+001F, b. Without a separator, substr(0, npos) is the whole value.
    const std::size_t separator = value.find(kSeparator);
    userName = VnFromUtf16(value.substr(0, separator));
    password = separator == std::u16string::npos ? std::string() : VnFromUtf16(value.substr(separator + 1));
}

LSACredentialsManager::StoreKeys::~StoreKeys()
{
    // Runs for every copy of the keys, so each one is zeroed when its own lifetime ends.
    sodium_memzero(encryption.data(), encryption.size());
    sodium_memzero(naming.data(), naming.size());
}

LSACredentialsManager::LSACredentialsManager()
{
    // sodium_init gives 1 when the library is already set up, so further stores become valid too;
    // only a negative result is a failure.
    if (sodium_init() < 0) {
        LogMessage(VN_LOG_ERROR, "CVnProxyCredentials::CredentialsStorage::ctor", "libsodium could not be initialised.");
        return;
    }
    m_valid = true;
}

std::string LSACredentialsManager::RecordFolder()
{
    const std::string dataFolder = GetDataFolder();
    return dataFolder.empty() ? std::string() : dataFolder + "/ProxyCredentials";
}

std::string LSACredentialsManager::KeyFilePath()
{
    const std::string dataHome = VnGetSpecialFolder(VnFolder::LocalAppData);
    return dataHome.empty() ? std::string() : dataHome + "/Varnel/VnConduva/VnConduva.key";
}

std::optional<LSACredentialsManager::StoreKeys> LSACredentialsManager::_getPolicyHandle()
{
    if (!m_valid)
        return std::nullopt;
    SecretBytes master;
    if (const int error = LoadOrCreateKey(master); error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnProxyCredentials::CredentialsStorage::_getPolicyHandle",
                   "Opening the credentials key failed.", error);
        return std::nullopt;
    }
    std::optional<StoreKeys> keys(std::in_place);
    // The ids 1 and 2 make the two subkeys differ. Context, ids and their roles belong to the
    // stored format: after a change, old records can't be decrypted or are looked up under other
    // names.
    crypto_kdf_derive_from_key(keys->encryption.data(), keys->encryption.size(), 1, kKdfContext, master.bytes.data());
    crypto_kdf_derive_from_key(keys->naming.data(), keys->naming.size(), 2, kKdfContext, master.bytes.data());
    return keys;
}

std::string LSACredentialsManager::_recordFileName(const StoreKeys& keys, const std::u16string& key)
{
    // A keyed hash names the file: the folder doesn't show which proxies have records.
    Bytes keyBytes;
    AppendUtf16LE(keyBytes, key);
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, keyBytes.data(), keyBytes.size(), keys.naming.data(), keys.naming.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex) + kRecordSuffix;
}

std::string LSACredentialsManager::RecordFilePath(const std::string& target)
{
    const auto keys = _getPolicyHandle();
    const std::string folder = RecordFolder();
    if (!keys || folder.empty())
        return {};
    return folder + "/" + _recordFileName(*keys, VnPrivateDataKey(target));
}

// userName and password are set only on success; GetCredentials relies on them staying empty
// otherwise.
bool LSACredentialsManager::ReadCredentials(const std::string& target, std::string& userName, std::string& password)
{
    if (!m_valid || target.empty())
        return false;
    const auto keys = _getPolicyHandle();
    const std::string folder = RecordFolder();
    if (!keys || folder.empty())
        return false;
    const std::u16string key = VnPrivateDataKey(target);
    CVnFileDescriptor fd(::open((folder + "/" + _recordFileName(*keys, key)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;  // nothing stored for this target

    // The lower limit is 28 + 16 + 4 = 48 bytes, so that neither subtracting the header and MAC
    // sizes nor reading the four length bytes goes out of range.
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < static_cast<off_t>(kRecordHeader + crypto_secretbox_MACBYTES + 4) ||
        info.st_size > static_cast<off_t>(kMaxRecordBytes)) {
        LogDamagedRecord();
        return false;
    }
    Bytes sealed(static_cast<std::size_t>(info.st_size));
    if (!ReadAll(fd.Get(), sealed.data(), sealed.size()) || std::memcmp(sealed.data(), kRecordMagic, 4) != 0) {
        LogDamagedRecord();
        return false;
    }
    const unsigned char* nonce = sealed.data() + sizeof kRecordMagic;
    const std::size_t cipherBytes = sealed.size() - kRecordHeader;
    SecretBytes plain(cipherBytes - crypto_secretbox_MACBYTES);
    // The MAC is checked before anything is decrypted, so a changed byte or a different key ends
    // here.
    if (crypto_secretbox_open_easy(plain.bytes.data(), sealed.data() + kRecordHeader, cipherBytes, nonce,
                                   keys->encryption.data()) != 0) {
        LogDamagedRecord();
        return false;
    }
    // The record names its own key, so a record copied to another target's file is not accepted.
    const Bytes& p = plain.bytes;
    // The length is little-endian and counts bytes. For the target proxy:8080 the key has 36 + 10
    // = 46 units, stored as 5C 00 00 00 (92), and the value starts at offset 96.
    const std::size_t keyBytes = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
    if (keyBytes > p.size() - 4 || ReadUtf16LE(p.data() + 4, keyBytes) != key) {
        LogDamagedRecord();
        return false;
    }
    std::u16string value = ReadUtf16LE(p.data() + 4 + keyBytes, p.size() - 4 - keyBytes);
    VnSplitPrivateDataValue(value, userName, password);
    VnWipe(value);
    return true;
}

bool LSACredentialsManager::WritePrivateData(const std::string& target, const std::u16string& value)
{
    if (!m_valid || target.empty())
        return false;
    const auto keys = _getPolicyHandle();
    const std::string folder = RecordFolder();
    if (!keys || folder.empty() || !VnCreateFolder(folder, 0700))
        return false;
    const std::u16string key = VnPrivateDataKey(target);
    // The key includes its 36-unit prefix, so a target can have up to 32730 units.
    if (key.size() > kMaxTextLength || value.size() > kMaxTextLength)
        return false;

    SecretBytes plain;
    const std::size_t keyBytes = key.size() * 2;
    // Only the key gets a length in front; the value needs none because it runs to the end of the
    // record.
    for (int shift = 0; shift < 32; shift += 8)
        plain.bytes.push_back(static_cast<unsigned char>(keyBytes >> shift));
    AppendUtf16LE(plain.bytes, key);
    AppendUtf16LE(plain.bytes, value);

    Bytes sealed(kRecordHeader + crypto_secretbox_MACBYTES + plain.bytes.size());
    std::memcpy(sealed.data(), kRecordMagic, sizeof kRecordMagic);
    unsigned char* nonce = sealed.data() + sizeof kRecordMagic;
    // Each write needs a new nonce: two records sealed with the same key and nonce would reveal
    // how their plain texts differ. The nonce is no secret and stays readable in the header, where
    // ReadCredentials picks it up.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + kRecordHeader, plain.bytes.data(), plain.bytes.size(), nonce,
                          keys->encryption.data());
    return WriteFileAtomically(folder + "/" + _recordFileName(*keys, key), sealed.data(), sealed.size(), false) == 0;
}

bool LSACredentialsManager::WriteCredentials(const std::string& target, const std::string& userName,
                                             const std::string& password)
{
    if (target.empty() || userName.empty())
        return false;
    std::u16string value = VnPrivateDataValue(userName, password);
    const bool written = WritePrivateData(target, value);
    VnWipe(value);
    return written;
}

void LSACredentialsManager::ForgetCredentials(const std::string& target)
{
    // The file's name depends on the naming subkey, so nothing is removed when the key can't be
    // opened. A record that doesn't exist is no error, as the result of unlink is not looked at.
    if (const std::string path = m_valid && !target.empty() ? RecordFilePath(target) : std::string(); !path.empty())
        ::unlink(path.c_str());
}

bool LSACredentialsManager::GetCredentials(std::uint32_t window, const std::string& target, CURL* request,
                                           IINetApiHandler* handler, VnCredentialMode mode, bool save)
{
    // Without a target there is nothing to do. This comes before the null checks, so request and
    // handler may be null in that case.
    if (target.empty())
        return true;
    if (!request)
        throw std::invalid_argument("WinCredCredentialsManager::GetCredentials called with lpHandle == NULL");
    if (!handler)
        throw std::invalid_argument("WinCredCredentialsManager::GetCredentials called with pHandleModifier == NULL");

    // Held through the prompt too, so a second transfer waits and can then find what the first one
    // stored.
    std::lock_guard<std::mutex> guard(g_storeLock);
    std::string userName;
    std::string password;
    // Asked because the proxy refused what it was given: those credentials go from the store.
    if (mode == VnCredentialMode::Ask)
        ForgetCredentials(target);
    const bool found = mode != VnCredentialMode::Ask && ReadCredentials(target, userName, password);
    // Background never prompts: without a record, SetCredentials is called with an empty user name
    // and password.
    if (mode == VnCredentialMode::Background || found) {
        const bool applied = handler->SetCredentials(request, target, userName, password);
        VnWipe(password);
        return applied;
    }

    // The prompt leaves what the user entered on the request; it is stored from there.
    if (!handler->PromptForCredentials(request, window))
        return false;
    // What the user entered replaces the process's memory too, as with the Secret Service store.
    if (handler->GetCredentials(request, userName, password) && !userName.empty()) {
        // Without save, a record that Ask mode removed above stays removed.
        if (save)
            WriteCredentials(target, userName, password);  // a failed write is not reported
        handler->SetCredentials(request, target, userName, password);
    }
    VnWipe(password);
    // True stands for the user's confirmation, even when no credentials could be read back or
    // stored.
    return true;
}

}  // namespace VnCredentialsManagers
