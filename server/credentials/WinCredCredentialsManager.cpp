/*
 * Fetches proxy credentials for a transfer from the desktop keyring or, failing that, from the
 * user, and hands them to a handler that puts them on the request. GetCredentials drives the rest:
 * depending on the mode it reads or deletes the stored item, may show the prompt, may write the
 * answer back, and then applies the result. A process-wide lock is held for that whole run, while
 * the read, write and forget operations take no lock when called directly. They all use the
 * session that the constructor opened, so an object that exists has a service to talk to.
 */
#include "server/credentials/WinCredCredentialsManager.h"

#include "server/credentials/VnCredentialsPrompt.h"
#include "platform/VnText.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace VnCredentialsManagers {

namespace {

// The first separator splits the record, so "anna", U+001F, "geheim" comes back as user name
// "anna" and password "geheim". A further separator would stay part of the password.
constexpr char kSeparator = '\x1F';
constexpr const char* kPromptMessage = "Bitte geben Sie das Passwort für den Proxy %s an.";
constexpr const char* kPromptCaption = "Varnel Conduva";

// The entry with the null name ends the attribute list. Items are found by this schema and the
// target, so changing either leaves items already stored out of reach.
const SecretSchema kSchema = {
    "de.varnel.VnConduva.ProxyCredentials",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// Serialises whole GetCredentials calls of this store, user prompt included.
std::mutex g_storeLock;

struct GHashTableDeleter {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct SecretValueDeleter {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
// Releases the reference held on each item as well as the list nodes.
struct ItemListDeleter {
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};

// The trailing nullptr ends the variadic list of name and value pairs. The caller owns the table
// and must keep it alive for the duration of the service call.
std::unique_ptr<GHashTable, GHashTableDeleter> LookupAttributes(const std::string& target)
{
    return std::unique_ptr<GHashTable, GHashTableDeleter>(
        secret_attributes_build(&kSchema, "target", target.c_str(), nullptr));
}

std::string FormatPromptMessage(const std::string& target)
{
    // The target is an argument and not part of the format, so a percent sign in it is printed as
    // it stands.
    VnGCharsPtr text(g_strdup_printf(kPromptMessage, target.c_str()));
    return text.get();
}

}  // namespace

WinCredCredentialsManager::WinCredCredentialsManager()
{
    VnGErrorPtr error;
    // Opening a session is a real call: it fails unless a Secret Service answers (or is activated).
    m_service.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, VnOut(error)));
    if (!m_service)
        throw std::runtime_error(
            "WinCredCredentialsManager::ctor() found no Secret Service on the session bus, please default back "
            "to the file store!!");
}

WinCredCredentialsManager::~WinCredCredentialsManager() = default;

bool WinCredCredentialsManager::ReadCredentials(const std::string& target, bool mayUnlock, std::string& userName,
                                                std::string& password)
{
    // The limit counts UTF-16 units and not bytes: an "ü" takes two bytes in UTF-8 but counts as
    // one. An unusable key ends here without a call to the service.
    const std::string key = VnValidUtf8(target);
    if (key.empty() || VnUtf16Length(key) > kMaxTargetLength)
        return false;
    // Without SECRET_SEARCH_ALL the search yields at most one item, which is why only the head of
    // the list is read below. LOAD_SECRETS is needed for the item to carry its secret.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS |
                                                      (mayUnlock ? SECRET_SEARCH_UNLOCK : SECRET_SEARCH_NONE));
    VnGErrorPtr error;
    auto attributes = LookupAttributes(key);
    std::unique_ptr<GList, ItemListDeleter> items(
        secret_service_search_sync(m_service.get(), &kSchema, attributes.get(), flags, nullptr, VnOut(error)));
    // An empty list is null, and so is the result of a failed search; both count as "not found".
    if (!items)
        return false;
    std::unique_ptr<SecretValue, SecretValueDeleter> value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value)
        return false;  // a locked keyring that we were not allowed to unlock
    gsize length = 0;
    const gchar* secret = secret_value_get(value.get(), &length);
    const std::string record(secret ? secret : "", secret ? length : 0);
    // With no separator, find gives npos: substr(0, npos) then takes the whole record as the user
    // name, and the password is empty.
    const std::size_t separator = record.find(kSeparator);
    userName = record.substr(0, separator);
    password = separator == std::string::npos ? std::string() : record.substr(separator + 1);
    return true;
}

bool WinCredCredentialsManager::WriteCredentials(const std::string& target, const std::string& userName,
                                                 const std::string& password)
{
    const std::string key = VnValidUtf8(target);
    const std::size_t userLength = VnUtf16Length(userName);
    // An empty password is accepted, an empty user name is not.
    if (key.empty() || VnUtf16Length(key) > kMaxTargetLength || userLength == 0 || userLength > kMaxUserNameLength ||
        VnUtf16Length(password) > kMaxPasswordLength)
        return false;

    std::string record = VnValidUtf8(userName) + kSeparator + VnValidUtf8(password);
    // The secret value keeps its own copy of the bytes, so the plain record can be wiped straight
    // afterwards.
    std::unique_ptr<SecretValue, SecretValueDeleter> value(
        secret_value_new(record.data(), static_cast<gssize>(record.size()), "text/plain"));
    VnWipe(record);
    const std::string label = "Proxy-Zugangsdaten für " + key + " (Varnel Conduva)";
    VnGErrorPtr error;
    auto attributes = LookupAttributes(key);
    // An item with the same attributes in the default collection is updated, which keeps one item
    // per target.
    return secret_service_store_sync(m_service.get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                     label.c_str(), value.get(), nullptr, VnOut(error));
}

void WinCredCredentialsManager::ForgetCredentials(const std::string& target)
{
    VnGErrorPtr error;
    auto attributes = LookupAttributes(target);
    secret_service_clear_sync(m_service.get(), &kSchema, attributes.get(), nullptr, VnOut(error));
}

bool WinCredCredentialsManager::GetCredentials(std::uint32_t window, const std::string& target, CURL* request,
                                               IINetApiHandler* handler, VnCredentialMode mode, bool save)
{
    // Without a target there is nothing to look up, and this counts as success. The test comes
    // before the handler check, so a null handler does not throw here.
    if (target.empty())
        return true;
    if (!handler)
        throw std::invalid_argument("WinCredCredentialsManager::GetCredentials called with pHandleModifier == NULL");

    std::lock_guard<std::mutex> guard(g_storeLock);
    std::string userName;
    std::string password;
    bool found = false;
    // Background reads without unlocking, so that no keyring dialog appears. Ask skips the read
    // and deletes the item, so found stays false and the prompt below follows.
    if (mode != VnCredentialMode::Ask)
        found = ReadCredentials(target, mode != VnCredentialMode::Background, userName, password);
    else
        ForgetCredentials(target);  // the proxy refused what it was given

    // In Background mode a miss does not prompt: both strings stay empty and the handler is still
    // called with them.
    if (mode != VnCredentialMode::Background && !found) {
        VnCredentialsPromptRequest prompt;
        prompt.kind = VnCredentialsPromptKind::StoredProxy;
        prompt.window = window;
        prompt.target = VnValidUtf8(target);
        prompt.message = FormatPromptMessage(prompt.target);
        prompt.caption = kPromptCaption;
        prompt.maxUserNameLength = kMaxUserNameLength;
        prompt.maxPasswordLength = kMaxPasswordLength;
        prompt.offerSave = save;
        VnCredentialsPromptAnswer answer;
        answer.save = save;
        // On cancel the request is left untouched and false is returned. In Ask mode the stored
        // item is already gone by then.
        if (!VnShowCredentialsPrompt(prompt, answer))
            return false;
        userName = std::move(answer.userName);
        password = std::move(answer.password);
        // Storing needs both the caller's permission and the user's choice in the prompt.
        if (save && answer.save)
            WriteCredentials(target, userName, password);  // a failed write still applies the credentials
    }

    const bool applied = handler->SetCredentials(request, target, userName, password);
    VnWipe(password);
    return applied;
}

}  // namespace VnCredentialsManagers
