#include "client/VnClientConnection.h"

#include "client/VnDirectConnection.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

// The replies threads wait for, by the serial of their call. GDBus's own calls hand a reply from
// the reader thread to the caller through a main context: a task, an idle source, a wake-up
// descriptor written and polled, a dispatch. Here the reader thread's filter hands it over
// directly and wakes the one thread waiting for it.
class CVnClientConnection::Replies {
public:
    static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
    {
        if (!incoming)
            return message;
        const GDBusMessageType type = g_dbus_message_get_message_type(message);
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
            return message;
        return (*static_cast<std::shared_ptr<Replies>*>(data))->Take(message);
    }

    static void Free(gpointer data) { delete static_cast<std::shared_ptr<Replies>*>(data); }  // NOLINT

    GVariant* Call(GDBusConnection* connection, GDBusMessage* message, int timeoutMs, GError** error)
    {
        const std::shared_ptr<Waiter>& waiter = ThisThreadsWaiter();
        std::unique_lock lock(mutex_);  // held while sending, so the reply can't come before the waiter is known
        guint32 serial = 0;
        if (!g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, error))
            return nullptr;
        waiting_[serial] = waiter;
        if (!Await(connection, *waiter, lock, timeoutMs, error)) {
            waiting_.erase(serial);
            return nullptr;
        }
        const VnGObjectPtr<GDBusMessage> reply(std::exchange(waiter->reply, nullptr));
        lock.unlock();
        if (g_dbus_message_to_gerror(reply.get(), error))
            return nullptr;
        GVariant* body = g_dbus_message_get_body(reply.get());
        return body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
    }

private:
    // GDBus's default timeout of a call.
    static constexpr std::chrono::milliseconds kDefaultTimeout{25000};
    // A closed connection sends nothing to the filter: the waiting thread looks every so often.
    static constexpr std::chrono::milliseconds kClosedCheck{50};

    // A thread waits for one reply at a time; its waiter is shared with the reader thread, which
    // wakes it after letting go of the lock (woken under the lock, the thread would at once wait
    // for the lock again: two more task switches).
    struct Waiter {
        GDBusMessage* reply = nullptr;  // owned once set
        std::condition_variable answered;
    };

    static const std::shared_ptr<Waiter>& ThisThreadsWaiter()
    {
        thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
        return waiter;
    }

    GDBusMessage* Take(GDBusMessage* message)
    {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            const auto waiting = waiting_.find(g_dbus_message_get_reply_serial(message));
            if (waiting == waiting_.end())
                return message;  // a reply GDBus itself waits for
            waiter = std::move(waiting->second);
            waiting_.erase(waiting);
            waiter->reply = message;
        }
        waiter->answered.notify_one();
        return nullptr;
    }

    // False (with the error GDBus gives) when the reply did not come in time or the connection closed.
    static bool Await(GDBusConnection* connection, Waiter& waiter, std::unique_lock<std::mutex>& lock, int timeoutMs,
                      GError** error)
    {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        if (timeoutMs != G_MAXINT)
            deadline = Clock::now() + (timeoutMs < 0 ? kDefaultTimeout : std::chrono::milliseconds(timeoutMs));
        while (waiter.reply == nullptr) {
            if (g_dbus_connection_is_closed(connection)) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
                return false;
            }
            const Clock::time_point now = Clock::now();
            if (deadline && now >= *deadline) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
                return false;
            }
            waiter.answered.wait_until(lock, deadline ? std::min(*deadline, now + kClosedCheck) : now + kClosedCheck);
        }
        return true;
    }

    std::mutex mutex_;
    std::unordered_map<guint32, std::shared_ptr<Waiter>> waiting_;
};

HRESULT CVnClientConnection::OpenSessionBus(std::shared_ptr<CVnClientConnection>& connection)
{
    const VnGCharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    return address ? Open(address.get(), connection) : VN_E_SERVER_UNAVAILABLE;
}

namespace {

GDBusConnection* Connect(const std::string& address, GDBusConnectionFlags flags)
{
    GDBusConnection* raw = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    // The host application decides what happens when the bus goes, not this library.
    if (raw != nullptr)
        g_dbus_connection_set_exit_on_close(raw, FALSE);
    return raw;
}

}  // namespace

HRESULT CVnClientConnection::Open(const std::string& address, std::shared_ptr<CVnClientConnection>& connection)
{
    GDBusConnection* raw =
        Connect(address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION));
    if (raw == nullptr)
        return VN_E_SERVER_UNAVAILABLE;
    // The constructor is private: this is the object's factory.
    connection.reset(new CVnClientConnection(raw));  // NOLINT(cppcoreguidelines-owning-memory)
    return S_OK;
}

HRESULT CVnClientConnection::OpenDirect(const std::string& address, std::shared_ptr<CVnClientConnection>& connection)
{
    std::unique_ptr<CVnDirectConnection> direct = CVnDirectConnection::Open(address);
    if (!direct)
        return VN_E_SERVER_UNAVAILABLE;
    // The constructor is private: this is the object's factory.
    connection.reset(new CVnClientConnection(std::move(direct)));  // NOLINT(cppcoreguidelines-owning-memory)
    return S_OK;
}

bool CVnClientConnection::DirectAllowed()
{
    const char* setting = std::getenv("VN_CLIENT_DIRECT");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

void CVnClientConnection::Unref::operator()(GDBusConnection* connection) const noexcept { g_object_unref(connection); }

CVnClientConnection::CVnClientConnection(GDBusConnection* connection)
    : connection_(connection), replies_(std::make_shared<Replies>())
{
    // GDBus may still run the filter after it is removed: it holds its own share of the replies.
    filterId_ = g_dbus_connection_add_filter(connection, &Replies::Filter,
                                             new std::shared_ptr<Replies>(replies_),  // NOLINT: freed by Free
                                             &Replies::Free);
}

CVnClientConnection::CVnClientConnection(std::unique_ptr<CVnDirectConnection> direct) : direct_(std::move(direct)) {}

GVariant* CVnClientConnection::Call(const char* destination, const char* path, const char* interfaceName,
                                    const char* member, GVariant* arguments, int timeoutMs, GError** error) const
{
    if (direct_) {
        bool sent = false;
        return direct_->Call(path, interfaceName, member, arguments, nullptr, nullptr, timeoutMs, sent, error);
    }
    const VnGObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(destination, path, interfaceName, member));
    g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    if (arguments != nullptr)
        g_dbus_message_set_body(message.get(), arguments);
    return replies_->Call(connection_.get(), message.get(), timeoutMs, error);
}

GVariant* CVnClientConnection::CallWithDescriptors(const char* destination, const char* path, const char* interfaceName,
                                                   const char* member, GVariant* arguments, GUnixFDList* in,
                                                   GUnixFDList** out, int timeoutMs, GError** error) const
{
    if (direct_) {
        bool sent = false;
        return direct_->Call(path, interfaceName, member, arguments, in, out, timeoutMs, sent, error);
    }
    return g_dbus_connection_call_with_unix_fd_list_sync(connection_.get(), destination, path, interfaceName, member,
                                                         arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
                                                         in, out, nullptr, error);
}

void CVnClientConnection::Send(const char* destination, const char* path, const char* interfaceName,
                               const char* member) const
{
    if (direct_) {
        direct_->Send(path, interfaceName, member);
        return;
    }
    // Without a callback GDBus asks for no reply.
    g_dbus_connection_call(connection_.get(), destination, path, interfaceName, member, nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

bool CVnClientConnection::IsClosed() const
{
    return direct_ ? direct_->IsClosed() : g_dbus_connection_is_closed(connection_.get()) != FALSE;
}

bool CVnClientConnection::CanPassDescriptors() const
{
    if (direct_)
        return direct_->CanPassDescriptors();
    return (g_dbus_connection_get_capabilities(connection_.get()) & G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING) != 0;
}

void CVnClientConnection::Close() const
{
    if (direct_)
        direct_->Close();
    else
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

CVnClientConnection::~CVnClientConnection()
{
    if (!connection_)
        return;  // the direct connection flushes and closes itself
    // Releases sent without waiting for replies must leave before the connection closes.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_remove_filter(connection_.get(), filterId_);
}

std::string CVnClientConnection::UniqueName() const
{
    const gchar* name = connection_ ? g_dbus_connection_get_unique_name(connection_.get()) : nullptr;
    return name != nullptr ? name : "";
}
