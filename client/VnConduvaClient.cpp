#include "client/VnConduvaClient.h"

#include "client/VnCallFailure.h"
#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

// Activation and the first reference go through the bus; then, where the server offers its
// direct socket and this user may connect, the client moves there: a reference taken over the
// direct connection, the bus's released (its connection closes with it). Any step that fails
// leaves the client on the bus, with nothing recorded as the thread's last failure.
HRESULT CVnConduvaClient::Create(CVnConduvaClient& access)
{
    std::shared_ptr<CVnClientConnection> connection;
    const HRESULT hr = CVnClientConnection::OpenSessionBus(connection);
    if (FAILED(hr))
        return hr;
    const HRESULT created = Create(connection, access);
    if (FAILED(created) || !CVnClientConnection::DirectAllowed())
        return created;
    CVnConduvaClient direct;
    if (access.MoveToDirect(direct))
        access = std::move(direct);
    return created;
}

namespace {

// CreateInstance on a connection: the status, and the path and the answering process's unique name.
HRESULT CreateInstanceOn(GDBusConnection* connection, std::string& path, std::string& server, GError** error)
{
    const VnGObjectPtr<GDBusMessage> call(
        g_dbus_message_new_method_call(VN_BUS_NAME, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY, "CreateInstance"));
    const VnGObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        connection, call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, error));
    if (!reply || g_dbus_message_to_gerror(reply.get(), error))
        return E_FAIL;
    gint32 status = E_UNEXPECTED;
    const gchar* objectPath = nullptr;
    g_variant_get(g_dbus_message_get_body(reply.get()), "(i&o)", &status, &objectPath);
    path = objectPath;
    const gchar* sender = g_dbus_message_get_sender(reply.get());
    server = sender != nullptr ? sender : "";
    return status;
}

}  // namespace

bool CVnConduvaClient::MoveToDirect(CVnConduvaClient& direct) const
{
    VnGErrorPtr error;
    const VnGVariantPtr reply(remote_->Connection()->Call(remote_->Server().c_str(), remote_->Path().c_str(),
                                                          VN_IFACE_DIRECT_CONNECTION, "GetDirectAddress", nullptr, -1,
                                                          VnOut(error)));
    if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(is)")))
        return false;  // a server without the socket's interface
    gint32 status = E_FAIL;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(i&s)", &status, &address);
    if (status != S_OK || address[0] == '\0')
        return false;
    std::shared_ptr<CVnClientConnection> connection;
    if (FAILED(CVnClientConnection::OpenDirect(address, connection)))
        return false;  // no socket there, or it refused this user
    const VnGVariantPtr created(
        connection->Call(nullptr, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY, "CreateInstance", nullptr, -1, VnOut(error)));
    if (!created || !g_variant_is_of_type(created.get(), G_VARIANT_TYPE("(io)")))
        return false;
    gint32 createdStatus = E_FAIL;
    const gchar* path = nullptr;
    g_variant_get(created.get(), "(i&o)", &createdStatus, &path);
    if (createdStatus != S_OK || remote_->Path() != path)
        return false;
    // Still called by its unique name on the bus, so ServerName() tells the same process.
    direct = CVnConduvaClient(std::make_shared<Remote>(connection, remote_->Server(), path));
    return true;
}

// The class factory is called by the well-known name (which activates the server); every later
// call goes to the process that answered, by its unique name.
HRESULT CVnConduvaClient::Create(const std::shared_ptr<CVnClientConnection>& connection, CVnConduvaClient& access)
{
    access = CVnConduvaClient();
    if (!connection)
        return E_POINTER;
    VnGErrorPtr error;
    std::string path;
    std::string server;
    const HRESULT hr = CreateInstanceOn(connection->Raw(), path, server, VnOut(error));
    if (error)
        return VnRecordCallFailure(error.get());
    if (SUCCEEDED(hr))
        access = CVnConduvaClient(std::make_shared<Remote>(connection, server, path));
    return hr;
}

HRESULT CVnConduvaClient::ShowConfigurationDialog(std::uint32_t parent) const
{
    return CallStatus(VN_IFACE_CONDUVA, "ShowConfigurationDialog", g_variant_new("(u)", parent), true);
}

HRESULT CVnConduvaClient::GetConfigurationValue(const std::string& name, std::string& value) const
{
    return CallResult(VN_IFACE_CONDUVA, "GetConfigurationValue", g_variant_new("(@s)", VnTextToGVariant(name).get()), value);
}

HRESULT CVnConduvaClient::SetConfigurationValue(const std::string& name, const std::string& value) const
{
    return CallStatus(VN_IFACE_CONDUVA, "SetConfigurationValue", g_variant_new("(@s@s)", VnTextToGVariant(name).get(), VnTextToGVariant(value).get()));
}

HRESULT CVnConduvaClient::CreateSession(std::uint32_t processHandle, std::uint32_t windowHandle, std::int32_t flags,
                                        CVnWebSessionClient& session) const
{
    return CallObjectAs(VN_IFACE_CONDUVA, "CreateSession", g_variant_new("(uui)", processHandle, windowHandle, flags),
                        session, true);
}

HRESULT CVnConduvaClient::GetInfo(const VnVariant& query, VnVariant& result) const
{
    VnClientVariantPtr value;
    const HRESULT hr =
        CallValue(VN_IFACE_CONDUVA, "GetInfo", g_variant_new("(@v)", VnVariantToGVariant(query).get()), value);
    result = VnVariant{};
    if (value)
        VnVariantFromGVariant(value.get(), result);
    return hr;
}

HRESULT CVnConduvaClient::GetExtensionInterface(const std::string& extensionIID, CVnClientObject& extension) const
{
    return CallObjectAs(VN_IFACE_CONDUVA, "GetExtensionInterface", g_variant_new("(@s)", VnTextToGVariant(extensionIID).get()),
                        extension);
}

HRESULT CVnConduvaClient::CheckShutdown(std::int8_t& result) const
{
    return CallResult(VN_IFACE_CONDUVA, "CheckShutdown", nullptr, result);
}

HRESULT CVnConduvaClient::SaveConfiguration() const { return CallStatus(VN_IFACE_CONDUVA, "SaveConfiguration", nullptr); }

HRESULT CVnConduvaClient::LoadConfiguration() const { return CallStatus(VN_IFACE_CONDUVA, "LoadConfiguration", nullptr); }
