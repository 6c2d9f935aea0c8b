// Credential options of a transfer, set and read back the way the platform HTTP client's option
// calls do. libcurl can't report an option once set, so what was set through here is kept in a
// process-wide table per easy handle: call VnInternetForgetHandle before curl_easy_cleanup or
// curl_easy_reset of a handle that had credentials set.
#pragma once

#include <curl/curl.h>

#include <string>

enum class VnINetOption : int {
    UserName = 28,       // server user name
    Password = 29,       // server password
    ProxyUserName = 43,
    ProxyPassword = 44,
};

// Platform error numbers of the option calls.
inline constexpr int VN_ERROR_INVALID_HANDLE = 6;
inline constexpr int VN_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int VN_ERROR_INVALID_PARAMETER = 87;
inline constexpr int VN_ERROR_INTERNET_INVALID_OPTION = 12009;

// The option call's error number for a curl_easy_setopt result (0 for CURLE_OK).
int VnOptionErrorFromCurl(CURLcode code);

// Sets the option on the transfer; 0 or the platform error. Setting a user name also lets the
// transfer answer with the strongest scheme but Negotiate that the last challenge offered
// (CURLINFO_*AUTH_AVAIL: NTLM, Digest, Basic), or with any such scheme when no challenge was seen yet.
int VnInternetSetOption(CURL* request, VnINetOption option, const std::string& value);

// Reads back what was set through VnInternetSetOption (empty when nothing); 0 or the platform error.
int VnInternetQueryOption(CURL* request, VnINetOption option, std::string& value);

// Drops (and wipes) what the table holds for the handle.
void VnInternetForgetHandle(CURL* request);
