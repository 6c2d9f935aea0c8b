// Owners of curl's handles and of the texts it hands out, so that no path forgets to free them,
// and the reading of one part of a parsed URL.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

struct VnCurlEasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct VnCurlUrlCleanup {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct VnCurlFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

using VnCurlPtr = std::unique_ptr<CURL, VnCurlEasyCleanup>;
using VnCurlUrlPtr = std::unique_ptr<CURLU, VnCurlUrlCleanup>;
using VnCurlCharsPtr = std::unique_ptr<char, VnCurlFree>;

// One part of a parsed URL (curl_url_get's flags), nullopt when the URL has none.
inline std::optional<std::string> VnUrlPart(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    const bool found = curl_url_get(url, part, &text, flags) == CURLUE_OK && text != nullptr;
    const VnCurlCharsPtr owned(text);
    return found ? std::optional<std::string>(owned.get()) : std::nullopt;
}
