// The result of an executed web request: status code, response headers and body stream.
#pragma once

#include "client/VnClientObject.h"
#include "client/VnEnumVariantClient.h"
#include "client/VnStreamClient.h"

class CVnWebResultClient : public CVnClientObject {
public:
    CVnWebResultClient() = default;
    explicit CVnWebResultClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    HRESULT get_ResultCode(std::int32_t& code) const;
    HRESULT get_Headers(CVnEnumVariantClient& headers) const;
    HRESULT get_DataStream(CVnStreamClient& stream) const;
    HRESULT GetHeaderValue(const std::string& name, std::string& value) const;
    // The URL the answer came from, after the redirects the server followed.
    HRESULT get_EffectiveUrl(std::string& url) const;
};
