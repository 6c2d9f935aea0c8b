// Proxy resolution: which proxy, if any, serves a URL under a session's settings. Also splits
// URLs for the web request and supplies the name-resolution helpers of the script engine.
#pragma once

#include "platform/VnHResult.h"
#include "server/settings/VnConfigData.h"

#include <cstdint>
#include <string>

// Scheme numbers as the URL splitter reports them.
enum VnUrlScheme : int { VnSchemeHttp = 3, VnSchemeHttps = 4 };

class CVnProxyConfigHelper {
public:
    // Status 0: the proxy text applies (empty means direct); any other status: leave the
    // connection unchanged (direct for a new one). Only the manual mode fills the bypass text.
    static HRESULT GetProxyAddress(const CConfigData& config, const std::string& url, std::string& proxy,
                                   std::string& bypass);
    static HRESULT GetProxyAuto(const std::string& url, std::string& proxy);
    static HRESULT GetProxyJS(const CConfigData& config, const std::string& url, std::string& proxy);
    static HRESULT GetProxyFromString(const std::string& answer, std::string& proxy);
    static HRESULT GetHostByUrl(const std::string& text, std::string& host);
    static HRESULT GetUrlParts(const std::string& url, std::string& host, std::string& path, int& port,
                               int& scheme);

    // The script engine's host helpers (C calling convention, handed to the engine library).
    static int IsResolvable(const char* host);
    static std::uint32_t GetIPAddress(char* buffer, std::uint32_t* size);
    static std::uint32_t ResolveHostName(const char* host, char* buffer, std::uint32_t* size);
    static int IsInNet(const char* address, const char* network, const char* mask);

    // The engine library's name; tests point it elsewhere. Default "libvnjsproxy.so".
    static void SetEngineLibraryName(const std::string& name);
    static std::string EngineLibraryName();
};
