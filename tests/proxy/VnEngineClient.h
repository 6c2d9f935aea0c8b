// A thin client of the engine library for tests and benchmarks.
#pragma once

#include "server/settings/VnModule.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "server/settings/jsproxy/VnJsProxy.h"

#include <memory>
#include <string>

namespace vntest {

inline const VnAutoProxyHelperFunctions kHelpers = {CVnProxyConfigHelper::IsResolvable, CVnProxyConfigHelper::GetIPAddress,
                                             CVnProxyConfigHelper::ResolveHostName, CVnProxyConfigHelper::IsInNet};

// The engine library loaded by name, as the server loads it, with the server's host helpers.
class Engine {
public:
    // The server's host helpers, or others (a fixed name table in tests).
    explicit Engine(const VnAutoProxyHelperFunctions* helpers = &kHelpers) : helpers_(helpers)
    {
        auto module = std::make_shared<TModule>(VN_JSPROXY_LIBRARY);
        loaded_ = init_.Resolve(module) && eval_.Resolve(module) && release_.Resolve(module);
    }
    ~Engine() { Release(); }

    bool Loaded() const { return loaded_; }

    bool InitFile(const std::string& path)
    {
        return loaded_ && init_(0u, path.c_str(), nullptr, helpers_, nullptr, &context_) == 1;
    }

    bool InitText(const std::string& script)
    {
        const VnAutoProxyScriptBuffer buffer {script.data(), static_cast<uint32_t>(script.size())};
        return loaded_ && init_(0u, nullptr, nullptr, helpers_, &buffer, &context_) == 1;
    }

    // The answer, or "<failed>" when the evaluation fails.
    std::string Eval(const std::string& url, const std::string& host)
    {
        const char* answer = nullptr;
        uint32_t length = 0;
        if (!context_ || !eval_(context_, url.c_str(), static_cast<uint32_t>(url.size()), host.c_str(),
                   static_cast<uint32_t>(host.size()), &answer, &length))
            return "<failed>";
        return std::string(answer, length);
    }

    void Release()
    {
        if (context_)
            release_(context_, nullptr, 0u);
        context_ = nullptr;
    }

private:
    const VnAutoProxyHelperFunctions* helpers_;
    bool loaded_ = false;
    VnJsProxyContext* context_ = nullptr;
    TModuleFunction<VnInternetInitializeAutoProxyDll> init_ {"InternetInitializeAutoProxyDll"};
    TModuleFunction<VnInternetGetProxyInfo> eval_ {"InternetGetProxyInfo"};
    TModuleFunction<VnInternetDeInitializeAutoProxyDll> release_ {"InternetDeInitializeAutoProxyDll"};
};

}  // namespace vntest
