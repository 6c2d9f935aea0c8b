#include "server/platform/VnIncomingCall.h"

CVnIncomingCall::CVnIncomingCall(GDBusConnection* connection, GDBusMessage* message)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), message_(G_DBUS_MESSAGE(g_object_ref(message)))
{
    GVariant* body = g_dbus_message_get_body(message_.get());
    parameters_ = body != nullptr ? VnShareVariant(body) : VnTakeVariant(g_variant_new_tuple(nullptr, 0));
}

namespace {
std::string Text(const gchar* value) { return value != nullptr ? value : ""; }
}  // namespace

std::string CVnIncomingCall::Sender() const { return Text(g_dbus_message_get_sender(message_.get())); }
std::string CVnIncomingCall::Path() const { return Text(g_dbus_message_get_path(message_.get())); }
std::string CVnIncomingCall::Interface() const { return Text(g_dbus_message_get_interface(message_.get())); }
std::string CVnIncomingCall::Member() const { return Text(g_dbus_message_get_member(message_.get())); }
std::string CVnIncomingCall::Signature() const { return Text(g_dbus_message_get_signature(message_.get())); }

GUnixFDList* CVnIncomingCall::Descriptors() const { return g_dbus_message_get_unix_fd_list(message_.get()); }

void CVnIncomingCall::ReturnValue(VnGVariantPtr body, GUnixFDList* descriptors)
{
    VnGObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(message_.get()));
    g_dbus_message_set_body(reply.get(), body.get());
    if (descriptors != nullptr)
        g_dbus_message_set_unix_fd_list(reply.get(), descriptors);
    Send(std::move(reply));
}

void CVnIncomingCall::ReturnError(const std::string& name, const std::string& message)
{
    Send(VnGObjectPtr<GDBusMessage>(
        g_dbus_message_new_method_error_literal(message_.get(), name.c_str(), message.c_str())));
}

void CVnIncomingCall::Send(VnGObjectPtr<GDBusMessage> reply)
{
    if ((g_dbus_message_get_flags(message_.get()) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0)
        g_dbus_connection_send_message(connection_.get(), reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
}
