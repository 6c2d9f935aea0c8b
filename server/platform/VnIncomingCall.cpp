#include "server/platform/VnIncomingCall.h"

CVnIncomingCall::CVnIncomingCall(GDBusConnection* connection, GDBusMessage* message)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), message_(G_DBUS_MESSAGE(g_object_ref(message)))
{
    GVariant* body = g_dbus_message_get_body(message_);
    parameters_ = body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
}

CVnIncomingCall::~CVnIncomingCall()
{
    g_variant_unref(parameters_);
    g_object_unref(message_);
    g_object_unref(connection_);
}

namespace {
std::string Text(const gchar* value) { return value != nullptr ? value : ""; }
}  // namespace

std::string CVnIncomingCall::Sender() const { return Text(g_dbus_message_get_sender(message_)); }
std::string CVnIncomingCall::Path() const { return Text(g_dbus_message_get_path(message_)); }
std::string CVnIncomingCall::Interface() const { return Text(g_dbus_message_get_interface(message_)); }
std::string CVnIncomingCall::Member() const { return Text(g_dbus_message_get_member(message_)); }
std::string CVnIncomingCall::Signature() const { return Text(g_dbus_message_get_signature(message_)); }

void CVnIncomingCall::ReturnValue(GVariant* value)
{
    GDBusMessage* reply = g_dbus_message_new_method_reply(message_);
    g_dbus_message_set_body(reply, value);
    Send(reply);
}

void CVnIncomingCall::ReturnError(const std::string& name, const std::string& message)
{
    Send(g_dbus_message_new_method_error_literal(message_, name.c_str(), message.c_str()));
}

void CVnIncomingCall::Send(GDBusMessage* reply)
{
    if ((g_dbus_message_get_flags(message_) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0)
        g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}
