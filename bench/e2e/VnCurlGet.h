// The peer of the GET figures through the bus: libcurl with a new handle per GET.
#pragma once

#include "platform/VnCurlOwners.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace vnbench {

inline std::size_t CountBody(char*, std::size_t size, std::size_t count, void* length)
{
    *static_cast<long*>(length) += static_cast<long>(size * count);
    return size * count;
}

// The body's length; -1 when the GET failed.
inline long GetWithNewCurlHandle(const std::string& url)
{
    const VnCurlPtr curl(curl_easy_init());
    long length = 0;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CountBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &length);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode code = curl_easy_perform(curl.get());
    return code == CURLE_OK ? length : -1;
}

}  // namespace vnbench
