// A web request of the server: verb, URL, headers, credentials and body, then Execute.
#pragma once

#include "client/VnClientObject.h"
#include "client/VnEnumVariantClient.h"
#include "client/VnStreamClient.h"
#include "client/VnWebResultClient.h"

class CVnWebRequestClient : public CVnClientObject {
public:
    CVnWebRequestClient() = default;
    explicit CVnWebRequestClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    HRESULT AddHeader(const std::string& key, const std::string& value) const;
    HRESULT get_Headers(CVnEnumVariantClient& headers) const;
    HRESULT get_UserAgent(std::string& value) const;
    HRESULT put_UserAgent(const std::string& value) const;
    HRESULT get_UserName(std::string& value) const;
    HRESULT put_UserName(const std::string& value) const;
    HRESULT get_Password(std::string& value) const;
    HRESULT put_Password(const std::string& value) const;
    HRESULT get_url(std::string& value) const;
    HRESULT put_url(const std::string& value) const;
    HRESULT get_method(std::string& value) const;
    HRESULT put_method(const std::string& value) const;
    HRESULT get_DataStream(CVnStreamClient& stream) const;
    // Blocks until the response headers have arrived; no reply timeout.
    HRESULT Execute(CVnWebResultClient& result) const;
};
