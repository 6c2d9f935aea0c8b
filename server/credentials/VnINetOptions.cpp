/*
 * Puts user names and passwords on curl transfers and keeps a copy of each, so that they can be
 * read back later. A set call goes to curl first and reaches the table only when curl accepted
 * everything; queries read the table alone. The table is keyed by the handle's address and shared
 * by all threads under one lock. An entry stays until VnInternetForgetHandle wipes and removes it.
 */
#include "server/credentials/VnINetOptions.h"

#include "server/credentials/VnAuthSchemes.h"
#include "platform/VnText.h"

#include <mutex>
#include <unordered_map>

namespace {

struct HandleCredentials {
    std::string userName;
    std::string password;
    std::string proxyUserName;
    std::string proxyPassword;

    // Any value without its own case ends up at proxyPassword, so callers check IsKnownOption
    // first.
    std::string& Field(VnINetOption option)
    {
        switch (option) {
        case VnINetOption::UserName: return userName;
        case VnINetOption::Password: return password;
        case VnINetOption::ProxyUserName: return proxyUserName;
        case VnINetOption::ProxyPassword: break;
        }
        return proxyPassword;
    }
    void Wipe() noexcept
    {
        VnWipe(userName);
        VnWipe(password);
        VnWipe(proxyUserName);
        VnWipe(proxyPassword);
    }
};

std::mutex g_tableLock;

std::unordered_map<CURL*, HandleCredentials>& Table()
{
    // Never destroyed: transfers may still be cleaned up while the process ends.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
    static auto* table = new std::unordered_map<CURL*, HandleCredentials>();
    return *table;
}

CURLoption CurlOption(VnINetOption option)
{
    switch (option) {
    case VnINetOption::UserName: return CURLOPT_USERNAME;
    case VnINetOption::Password: return CURLOPT_PASSWORD;
    case VnINetOption::ProxyUserName: return CURLOPT_PROXYUSERNAME;
    case VnINetOption::ProxyPassword: break;
    }
    return CURLOPT_PROXYPASSWORD;
}

// An enum class can hold any int through a cast, so the value itself is checked, not just its
// type.
bool IsKnownOption(VnINetOption option)
{
    switch (option) {
    case VnINetOption::UserName:
    case VnINetOption::Password:
    case VnINetOption::ProxyUserName:
    case VnINetOption::ProxyPassword: return true;
    }
    return false;
}

// The scheme a user name and password answer with: the strongest the last challenge offered but
// Negotiate (which uses the ticket cache, not a password), else any such scheme.
CURLcode AllowOfferedSchemes(CURL* request, bool proxy)
{
    long offered = 0;
    if (curl_easy_getinfo(request, proxy ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL, &offered) != CURLE_OK)
        offered = 0;
    // The result is 0 when Negotiate alone was offered. Passing 0 on would switch authentication
    // off for the transfer, so the mask of all the other schemes is used instead.
    const unsigned long scheme = VnPasswordScheme(static_cast<unsigned long>(offered));
    return curl_easy_setopt(request, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH,
                            scheme != 0 ? scheme : CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE);
}

}  // namespace

int VnOptionErrorFromCurl(CURLcode code)
{
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_OUT_OF_MEMORY: return VN_ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_BAD_FUNCTION_ARGUMENT: return VN_ERROR_INVALID_PARAMETER;
    default: return VN_ERROR_INTERNET_INVALID_OPTION;
    }
}

int VnInternetSetOption(CURL* request, VnINetOption option, const std::string& value)
{
    if (!request)
        return VN_ERROR_INVALID_HANDLE;
    if (!IsKnownOption(option))
        return VN_ERROR_INTERNET_INVALID_OPTION;
    // An error from curl, here or while choosing the schemes, returns before the table is touched,
    // so the table keeps its former value.
    CURLcode code = curl_easy_setopt(request, CurlOption(option), value.c_str());
    if (code == CURLE_OK && option == VnINetOption::ProxyUserName)
        code = AllowOfferedSchemes(request, true);
    if (code == CURLE_OK && option == VnINetOption::UserName)
        code = AllowOfferedSchemes(request, false);
    if (code != CURLE_OK)
        return VnOptionErrorFromCurl(code);

    // The lock covers just the table; the curl calls above run without it.
    std::lock_guard<std::mutex> guard(g_tableLock);
    // The first option set on a handle creates its entry, with the other three fields empty.
    std::string& field = Table()[request].Field(option);
    // The old text is wiped before the assignment, which could otherwise leave it behind in
    // released memory.
    VnWipe(field);
    field = value.c_str();  // libcurl, too, takes the text up to its first NUL
    return 0;
}

int VnInternetQueryOption(CURL* request, VnINetOption option, std::string& value)
{
    if (!request)
        return VN_ERROR_INVALID_HANDLE;
    if (!IsKnownOption(option))
        return VN_ERROR_INTERNET_INVALID_OPTION;
    std::lock_guard<std::mutex> guard(g_tableLock);
    // Looked up with find, since operator[] would add an empty entry for each handle that is
    // merely queried.
    const auto entry = Table().find(request);
    value = entry == Table().end() ? std::string() : entry->second.Field(option);
    return 0;
}

void VnInternetForgetHandle(CURL* request)
{
    std::lock_guard<std::mutex> guard(g_tableLock);
    const auto entry = Table().find(request);
    if (entry == Table().end())
        return;
    // Erasing alone would free the strings with their contents still in them. The entry has to go
    // as well, because a new handle may get the same address and would then inherit these
    // credentials.
    entry->second.Wipe();
    Table().erase(entry);
}
