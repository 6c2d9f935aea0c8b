/*
 * Holds a method call with references of its own and sends its reply on the context it was built
 * on. ReturnValue and ReturnError both end in Send, which sends directly on that context's thread
 * or else wraps the reply in a Handover for it. One process-wide counter tracks the handovers:
 * Send raises it, the Handover's destructor lowers it, and WaitForRepliesSent sleeps until it is
 * zero.
 */
#include "server/platform/VnIncomingCall.h"

#include <condition_variable>
#include <mutex>

namespace {

// Replies handed to a reader thread and not sent yet.
struct UnsentReplies {
    std::mutex mutex;
    std::condition_variable sent;
    std::size_t count = 0;
};

UnsentReplies& Unsent()
{
    static UnsentReplies unsent;
    return unsent;
}

}  // namespace

struct CVnIncomingCall::Handover {
    VnGObjectPtr<GDBusConnection> connection;
    VnGObjectPtr<GDBusMessage> reply;

    // Runs also when the context drops the handover without sending it, so a lost reply doesn't
    // keep a waiter asleep.
    ~Handover()
    {
        UnsentReplies& unsent = Unsent();
        std::lock_guard lock(unsent.mutex);
        if (--unsent.count == 0)
            unsent.sent.notify_all();
    }
};

// Must run on the reader thread: the default context of the current thread is the one the reply
// will go to.
CVnIncomingCall::CVnIncomingCall(GDBusConnection* connection, GDBusMessage* message, std::string client)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      message_(G_DBUS_MESSAGE(g_object_ref(message))),
      client_(std::move(client)),
      readerContext_(g_main_context_ref_thread_default())  // GDBus's own on its reader thread
{
    // A message without arguments has no body; the empty tuple spares handlers a null check.
    GVariant* body = g_dbus_message_get_body(message_.get());
    parameters_ = body != nullptr ? VnShareVariant(body) : VnTakeVariant(g_variant_new_tuple(nullptr, 0));
}

namespace {
std::string Text(const gchar* value) { return value != nullptr ? value : ""; }
}  // namespace

std::string CVnIncomingCall::Sender() const
{
    return client_.empty() ? Text(g_dbus_message_get_sender(message_.get())) : client_;
}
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
    // Values and errors both stop here when the caller set the no-reply flag.
    if ((g_dbus_message_get_flags(message_.get()) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0)
        return;
    if (g_main_context_is_owner(readerContext_.get())) {
        g_dbus_connection_send_message(connection_.get(), reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        return;
    }
    {
        UnsentReplies& unsent = Unsent();
        std::lock_guard lock(unsent.mutex);
        // Counted before the handover exists, because the reader may send and delete it before the
        // invoke returns. Counted afterwards, the destructor could take 0 down to the largest
        // std::size_t.
        ++unsent.count;
    }
    // Handed to the context, freed by it once the reply went.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GLib takes a raw pointer
    auto* handover = new Handover{VnGObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection_.get()))),
                                  std::move(reply)};
    g_main_context_invoke_full(readerContext_.get(), G_PRIORITY_DEFAULT, &CVnIncomingCall::SendHandedOver, handover,
                               [](gpointer data) { delete static_cast<Handover*>(data); });  // NOLINT: see above
}

gboolean CVnIncomingCall::SendHandedOver(gpointer data)
{
    auto* handover = static_cast<Handover*>(data);
    // A failed send is not reported; the count still drops when the handover is deleted.
    g_dbus_connection_send_message(handover->connection.get(), handover->reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                   nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

std::size_t CVnIncomingCall::RepliesUnsent()
{
    UnsentReplies& unsent = Unsent();
    std::lock_guard lock(unsent.mutex);
    return unsent.count;
}

// Not for a reader thread with replies pending: it would sleep while the handovers wait for that
// same thread. A count that is already zero returns at once.
void CVnIncomingCall::WaitForRepliesSent()
{
    UnsentReplies& unsent = Unsent();
    std::unique_lock lock(unsent.mutex);
    unsent.sent.wait(lock, [&] { return unsent.count == 0; });
}
