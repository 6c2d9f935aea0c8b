// A local HTTP proxy of the server on the loopback interface.
#pragma once

#include "client/VnClientObject.h"

class CVnWebProxyClient : public CVnClientObject {
public:
    CVnWebProxyClient() = default;
    explicit CVnWebProxyClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    HRESULT get_LocalHost(std::string& host) const;
    HRESULT get_LocalPort(std::int32_t& port) const;
};
