#include "client/VnClientConnection.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnClientConnection::OpenSessionBus(std::shared_ptr<CVnClientConnection>& connection)
{
    const VnGCharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    return address ? Open(address.get(), connection) : VN_E_SERVER_UNAVAILABLE;
}

HRESULT CVnClientConnection::Open(const std::string& address, std::shared_ptr<CVnClientConnection>& connection)
{
    GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (raw == nullptr)
        return VN_E_SERVER_UNAVAILABLE;
    // The host application decides what happens when the bus goes, not this library.
    g_dbus_connection_set_exit_on_close(raw, FALSE);
    // The constructor is private: this is the object's factory.
    connection.reset(new CVnClientConnection(raw));  // NOLINT(cppcoreguidelines-owning-memory)
    return S_OK;
}

void CVnClientConnection::Unref::operator()(GDBusConnection* connection) const noexcept { g_object_unref(connection); }

CVnClientConnection::~CVnClientConnection()
{
    // Releases sent without waiting for replies must leave before the connection closes.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

std::string CVnClientConnection::UniqueName() const
{
    const gchar* name = g_dbus_connection_get_unique_name(connection_.get());
    return name != nullptr ? name : "";
}
