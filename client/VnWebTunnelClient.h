// A tunnel of the server: a loopback endpoint relayed to a remote host.
#pragma once

#include "client/VnClientObject.h"

class CVnWebTunnelClient : public CVnClientObject {
public:
    CVnWebTunnelClient() = default;
    explicit CVnWebTunnelClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    HRESULT get_LocalHost(std::string& host) const;
    HRESULT get_LocalPort(std::int32_t& port) const;
    HRESULT get_remoteHost(std::string& host) const;
    HRESULT get_remotePort(std::int32_t& port) const;
};
