// A client's own connection to the session bus, shared by every object reached through it.
// Objects keep it open; it closes when the last of them has gone.
#pragma once

#include "platform/VnHResult.h"

#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

class CVnClientConnection {
public:
    // A new connection to the session bus ($DBUS_SESSION_BUS_ADDRESS); each is its own bus client.
    static HRESULT OpenSessionBus(std::shared_ptr<CVnClientConnection>& connection);
    // A new connection to the bus at a D-Bus address.
    static HRESULT Open(const std::string& address, std::shared_ptr<CVnClientConnection>& connection);

    ~CVnClientConnection();
    CVnClientConnection(const CVnClientConnection&) = delete;
    CVnClientConnection& operator=(const CVnClientConnection&) = delete;

    GDBusConnection* Raw() const { return connection_.get(); }
    std::string UniqueName() const;

private:
    struct Unref {
        void operator()(GDBusConnection* connection) const noexcept;
    };
    explicit CVnClientConnection(GDBusConnection* connection) : connection_(connection) {}
    std::unique_ptr<GDBusConnection, Unref> connection_;
};
