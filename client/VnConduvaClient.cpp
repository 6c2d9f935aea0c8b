#include "client/VnConduvaClient.h"

#include "client/VnCallFailure.h"
#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnConduvaClient::Create(CVnConduvaClient& access)
{
    std::shared_ptr<CVnClientConnection> connection;
    const HRESULT hr = CVnClientConnection::OpenSessionBus(connection);
    return FAILED(hr) ? hr : Create(connection, access);
}

// The class factory is called by the well-known name (which activates the server); every later
// call goes to the process that answered, by its unique name.
HRESULT CVnConduvaClient::Create(const std::shared_ptr<CVnClientConnection>& connection, CVnConduvaClient& access)
{
    access = CVnConduvaClient();
    if (!connection)
        return E_POINTER;
    const VnGObjectPtr<GDBusMessage> call(
        g_dbus_message_new_method_call(VN_BUS_NAME, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY, "CreateInstance"));
    VnGErrorPtr error;
    const VnGObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        connection->Raw(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, VnOut(error)));
    if (!reply)
        return VnRecordCallFailure(error.get());
    if (g_dbus_message_to_gerror(reply.get(), VnOut(error)))
        return VnRecordCallFailure(error.get());
    gint32 status = E_UNEXPECTED;
    const gchar* path = nullptr;
    g_variant_get(g_dbus_message_get_body(reply.get()), "(i&o)", &status, &path);
    const HRESULT hr = status;
    if (SUCCEEDED(hr))
        access = CVnConduvaClient(std::make_shared<Remote>(connection, g_dbus_message_get_sender(reply.get()), path));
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
