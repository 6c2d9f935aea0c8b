// The access object of the server, the one entry point of a client. Create() activates the
// server through the bus (the bus starts it when it isn't running) and takes one reference; then
// it moves to the server's direct socket where it can (docs/objectmodel.md, Transports).
#pragma once

#include "client/VnClientObject.h"
#include "client/VnWebSessionClient.h"

class CVnConduvaClient : public CVnClientObject {
public:
    CVnConduvaClient() = default;
    explicit CVnConduvaClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    // Over a new connection to the session bus, then over the server's direct socket where the
    // server offers one and the environment doesn't set VN_CLIENT_DIRECT=0.
    static HRESULT Create(CVnConduvaClient& access);
    // Over a given connection, and only that one (several objects of one client share it).
    static HRESULT Create(const std::shared_ptr<CVnClientConnection>& connection, CVnConduvaClient& access);

    HRESULT ShowConfigurationDialog(std::uint32_t parent) const;
    HRESULT GetConfigurationValue(const std::string& name, std::string& value) const;
    HRESULT SetConfigurationValue(const std::string& name, const std::string& value) const;
    HRESULT CreateSession(std::uint32_t processHandle, std::uint32_t windowHandle, std::int32_t flags,
                          CVnWebSessionClient& session) const;
    HRESULT GetInfo(const VnVariant& query, VnVariant& result) const;
    HRESULT GetExtensionInterface(const std::string& extensionIID, CVnClientObject& extension) const;
    HRESULT CheckShutdown(std::int8_t& result) const;
    HRESULT SaveConfiguration() const;
    HRESULT LoadConfiguration() const;

private:
    // The same access object over a new direct connection; false (nothing changed) when the
    // server offers no socket or the connection can't be had.
    bool MoveToDirect(CVnConduvaClient& direct) const;
};
