/*
 * Carries method calls over a private libdbus connection, translating GVariant tuples into
 * messages and replies back. Call sends under mutex_, registers a Waiter in waiting_ under the
 * message's serial and blocks in Await. One waiting thread at a time polls the socket for the rest
 * (ReadOnce), and HandOverReplies gives each reply to the waiter with its serial. Threads that
 * aren't reading sleep on changed_; the one that is reading is woken through the eventfd wakeUp_.
 * Once closed_ is set, waiting calls end with the error a bus would give for a vanished server.
 */
#include "client/VnDirectConnection.h"

#include <dbus/dbus.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>

namespace {

struct MessageUnref {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError freed when it goes.
struct ScopedError {
    DBusError error{};
    ScopedError() { dbus_error_init(&error); }
    ~ScopedError() { dbus_error_free(&error); }
    // A copy would free the same name and message twice.
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;
};

// Declared ahead because containers and their values append each other recursively.
bool AppendValue(DBusMessageIter* iter, GVariant* value, GUnixFDList* descriptors);

// libdbus wants the address of the value, also for strings (a pointer to the char pointer); the
// by-value parameter provides that storage. T must have exactly the width libdbus reads for the
// type.
template <class T>
bool AppendBasic(DBusMessageIter* iter, int type, T value)
{
    return dbus_message_iter_append_basic(iter, type, &value) != FALSE;
}

// The signature is that of the elements for an array and null for a struct or dict entry, where
// libdbus works it out from what is appended. The first child that can't be sent ends the loop.
bool AppendChildren(DBusMessageIter* iter, int type, const char* signature, GVariant* value, GUnixFDList* descriptors)
{
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(iter, type, signature, &sub))
        return false;
    bool ok = true;
    const gsize count = g_variant_n_children(value);
    for (gsize i = 0; ok && i < count; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        ok = AppendValue(&sub, child, descriptors);
        g_variant_unref(child);
    }
    if (!ok) {
        // libdbus needs an opened container to be closed or abandoned before the outer iterator is
        // used again.
        dbus_message_iter_abandon_container(iter, &sub);
        return false;
    }
    return dbus_message_iter_close_container(iter, &sub) != FALSE;
}

// Writes the bytes as one block instead of a recursive call for each, which matters for large
// bodies.
bool AppendBytes(DBusMessageIter* iter, GVariant* value)
{
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &sub))
        return false;
    gsize count = 0;
    const void* data = g_variant_get_fixed_array(value, &count, 1);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &bytes, static_cast<int>(count))) {
        dbus_message_iter_abandon_container(iter, &sub);
        return false;
    }
    return dbus_message_iter_close_container(iter, &sub) != FALSE;
}

// A descriptor the value's index names in the list; libdbus keeps a duplicate of its own.
bool AppendDescriptor(DBusMessageIter* iter, GVariant* value, GUnixFDList* descriptors)
{
    if (descriptors == nullptr)
        return false;
    // The list gives out a duplicate, so it is closed below whether or not appending worked; the
    // list's own descriptor stays open.
    const int descriptor = g_unix_fd_list_get(descriptors, g_variant_get_handle(value), nullptr);
    if (descriptor < 0)
        return false;
    const bool ok = AppendBasic<int>(iter, DBUS_TYPE_UNIX_FD, descriptor);
    ::close(descriptor);
    return ok;
}

// Maps each GVariant class to its D-Bus type and recurses into containers. A false result travels
// up through the enclosing containers and makes Call give up before anything is sent.
bool AppendValue(DBusMessageIter* iter, GVariant* value, GUnixFDList* descriptors)
{
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
        // A D-Bus boolean is read as 32 bits, so a one-byte C++ bool would not do here.
        return AppendBasic<dbus_bool_t>(iter, DBUS_TYPE_BOOLEAN, g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE: return AppendBasic<unsigned char>(iter, DBUS_TYPE_BYTE, g_variant_get_byte(value));
    case G_VARIANT_CLASS_INT16: return AppendBasic<dbus_int16_t>(iter, DBUS_TYPE_INT16, g_variant_get_int16(value));
    case G_VARIANT_CLASS_UINT16: return AppendBasic<dbus_uint16_t>(iter, DBUS_TYPE_UINT16, g_variant_get_uint16(value));
    case G_VARIANT_CLASS_INT32: return AppendBasic<dbus_int32_t>(iter, DBUS_TYPE_INT32, g_variant_get_int32(value));
    case G_VARIANT_CLASS_UINT32: return AppendBasic<dbus_uint32_t>(iter, DBUS_TYPE_UINT32, g_variant_get_uint32(value));
    case G_VARIANT_CLASS_INT64: return AppendBasic<dbus_int64_t>(iter, DBUS_TYPE_INT64, g_variant_get_int64(value));
    case G_VARIANT_CLASS_UINT64: return AppendBasic<dbus_uint64_t>(iter, DBUS_TYPE_UINT64, g_variant_get_uint64(value));
    case G_VARIANT_CLASS_DOUBLE: return AppendBasic<double>(iter, DBUS_TYPE_DOUBLE, g_variant_get_double(value));
    case G_VARIANT_CLASS_STRING: return AppendBasic(iter, DBUS_TYPE_STRING, g_variant_get_string(value, nullptr));
    case G_VARIANT_CLASS_OBJECT_PATH:
        return AppendBasic(iter, DBUS_TYPE_OBJECT_PATH, g_variant_get_string(value, nullptr));
    case G_VARIANT_CLASS_SIGNATURE: return AppendBasic(iter, DBUS_TYPE_SIGNATURE, g_variant_get_string(value, nullptr));
    case G_VARIANT_CLASS_HANDLE: return AppendDescriptor(iter, value, descriptors);
    case G_VARIANT_CLASS_VARIANT: {
        // The contained value supplies the container's signature, e.g. "i" for an int32, so it
        // must be held until it has been appended.
        GVariant* inner = g_variant_get_variant(value);
        DBusMessageIter sub;
        bool ok = dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, g_variant_get_type_string(inner), &sub) &&
                  AppendValue(&sub, inner, descriptors);
        g_variant_unref(inner);
        ok = ok && dbus_message_iter_close_container(iter, &sub);
        return ok;
    }
    case G_VARIANT_CLASS_ARRAY: {
        // Skipping the leading 'a' leaves the element type: "as" gives "s", "a{sv}" gives "{sv}".
        // An "aay" gives "ay", so it goes through AppendChildren, and its inner arrays take the
        // byte path.
        const char* element = g_variant_get_type_string(value) + 1;
        if (element[0] == 'y')
            return AppendBytes(iter, value);
        return AppendChildren(iter, DBUS_TYPE_ARRAY, element, value, descriptors);
    }
    case G_VARIANT_CLASS_TUPLE: return AppendChildren(iter, DBUS_TYPE_STRUCT, nullptr, value, descriptors);
    case G_VARIANT_CLASS_DICT_ENTRY: return AppendChildren(iter, DBUS_TYPE_DICT_ENTRY, nullptr, value, descriptors);
    case G_VARIANT_CLASS_MAYBE: return false;  // D-Bus has no maybe type
    }
    return false;
}

GVariant* ReadValue(DBusMessageIter* iter, GUnixFDList* descriptors);

// The values below the iterator, into a builder of the given type.
GVariant* ReadChildren(DBusMessageIter* iter, const GVariantType* type, GUnixFDList* descriptors)
{
    GVariantBuilder builder;
    // An array's full type has to be given, as an empty array has no child to infer it from. For a
    // struct the general tuple type is enough.
    g_variant_builder_init(&builder, type);
    DBusMessageIter sub;
    dbus_message_iter_recurse(iter, &sub);
    while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        GVariant* child = ReadValue(&sub, descriptors);
        if (child == nullptr) {
            // Frees the children collected so far; one unreadable value makes the whole reply
            // unreadable.
            g_variant_builder_clear(&builder);
            return nullptr;
        }
        g_variant_builder_add_value(&builder, child);
        dbus_message_iter_next(&sub);
    }
    return g_variant_builder_end(&builder);
}

// Byte arrays are copied in one block, out of memory that belongs to the message, so the result
// outlives it. Other arrays are read value by value.
GVariant* ReadArray(DBusMessageIter* iter, GUnixFDList* descriptors)
{
    if (dbus_message_iter_get_element_type(iter) == DBUS_TYPE_BYTE) {
        DBusMessageIter sub;
        dbus_message_iter_recurse(iter, &sub);
        const unsigned char* bytes = nullptr;
        int count = 0;
        dbus_message_iter_get_fixed_array(&sub, &bytes, &count);
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, static_cast<gsize>(count), 1);
    }
    // The GVariantType is only a view of this string, so it is freed after ReadChildren has used
    // it.
    char* signature = dbus_message_iter_get_signature(iter);
    GVariant* array = ReadChildren(iter, G_VARIANT_TYPE(signature), descriptors);
    dbus_free(signature);
    return array;
}

// The reply's descriptor goes into the list; the value is its index there.
GVariant* ReadDescriptor(DBusMessageIter* iter, GUnixFDList* descriptors)
{
    int descriptor = -1;
    dbus_message_iter_get_basic(iter, &descriptor);  // a duplicate of the message's, ours now
    // The list stores another duplicate, so ours is closed in either case. Without a list the
    // handle is -1 and the rest of the reply can still be read.
    const gint index = descriptors != nullptr ? g_unix_fd_list_append(descriptors, descriptor, nullptr) : -1;
    ::close(descriptor);
    return g_variant_new_handle(index);
}

// A floating value, or nullptr for a type this system never sends.
GVariant* ReadValue(DBusMessageIter* iter, GUnixFDList* descriptors)
{
    DBusBasicValue basic{};
    const int type = dbus_message_iter_get_arg_type(iter);
    // Descriptors are left out because reading one creates a duplicate that must be closed;
    // ReadDescriptor does both. Strings read here still belong to the message and are copied by
    // the g_variant_new calls below.
    if (dbus_type_is_basic(type) && type != DBUS_TYPE_UNIX_FD)
        dbus_message_iter_get_basic(iter, &basic);
    switch (type) {
    case DBUS_TYPE_BOOLEAN: return g_variant_new_boolean(basic.bool_val);
    case DBUS_TYPE_BYTE: return g_variant_new_byte(basic.byt);
    case DBUS_TYPE_INT16: return g_variant_new_int16(basic.i16);
    case DBUS_TYPE_UINT16: return g_variant_new_uint16(basic.u16);
    case DBUS_TYPE_INT32: return g_variant_new_int32(basic.i32);
    case DBUS_TYPE_UINT32: return g_variant_new_uint32(basic.u32);
    case DBUS_TYPE_INT64: return g_variant_new_int64(basic.i64);
    case DBUS_TYPE_UINT64: return g_variant_new_uint64(basic.u64);
    case DBUS_TYPE_DOUBLE: return g_variant_new_double(basic.dbl);
    case DBUS_TYPE_STRING: return g_variant_new_string(basic.str);
    case DBUS_TYPE_OBJECT_PATH: return g_variant_new_object_path(basic.str);
    case DBUS_TYPE_SIGNATURE: return g_variant_new_signature(basic.str);
    case DBUS_TYPE_UNIX_FD: return ReadDescriptor(iter, descriptors);
    case DBUS_TYPE_VARIANT: {
        DBusMessageIter sub;
        dbus_message_iter_recurse(iter, &sub);
        GVariant* inner = ReadValue(&sub, descriptors);
        return inner != nullptr ? g_variant_new_variant(inner) : nullptr;
    }
    case DBUS_TYPE_ARRAY: return ReadArray(iter, descriptors);
    case DBUS_TYPE_STRUCT: return ReadChildren(iter, G_VARIANT_TYPE_TUPLE, descriptors);
    case DBUS_TYPE_DICT_ENTRY: {
        char* signature = dbus_message_iter_get_signature(iter);
        GVariant* entry = ReadChildren(iter, G_VARIANT_TYPE(signature), descriptors);
        dbus_free(signature);
        return entry;
    }
    // The null passes up through the containers and BodyOf, and Call reports it as invalid data.
    default: return nullptr;
    }
}

// The message's values as one tuple (a full reference), as GDBus hands a body over.
GVariant* BodyOf(DBusMessage* message, GUnixFDList* descriptors)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    DBusMessageIter iter;
    // False for a message without arguments, which then yields the empty tuple. Otherwise the
    // iterator already stands on the first value, hence the do-while.
    if (dbus_message_iter_init(message, &iter)) {
        do {
            GVariant* value = ReadValue(&iter, descriptors);
            if (value == nullptr) {
                g_variant_builder_clear(&builder);
                return nullptr;
            }
            g_variant_builder_add_value(&builder, value);
        } while (dbus_message_iter_next(&iter));
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// A closed connection means the server has gone: the error a bus gives then (NoReply for a call
// that waited, ServiceUnknown for one sent after), so callers meet the same failures on both ways.
void SetServerGone(bool waited, GError** error)
{
    // After NoReply the call may have been carried out; after ServiceUnknown it was not handed to
    // the connection.
    if (waited)
        g_dbus_error_set_dbus_error(error, DBUS_ERROR_NO_REPLY, "The server's connection closed without replying",
                                    nullptr);
    else
        g_dbus_error_set_dbus_error(error, DBUS_ERROR_SERVICE_UNKNOWN, "The server's connection has closed", nullptr);
}

}  // namespace

// Lives on the stack of Call while waiting_ points to it, so its entry must be gone before Call
// returns.
struct CVnDirectConnection::Waiter {
    DBusMessage* reply = nullptr;  // owned once set
};

namespace {
// libdbus's default timeout of a call, as GDBus's.
constexpr std::chrono::milliseconds kDefaultTimeout{25000};
// A waiting thread looks this often whether the connection closed under it.
constexpr std::chrono::milliseconds kClosedCheck{50};
}  // namespace

// Returns null on failure, without the reason. On success the object owns the connection and the
// eventfd.
std::unique_ptr<CVnDirectConnection> CVnDirectConnection::Open(const std::string& address)
{
    // libdbus must do its own locking: ReadOnce reads from the connection without mutex_ while
    // other threads may be sending.
    dbus_threads_init_default();
    ScopedError error;
    // A private connection is shared with nobody else in the process, and only such a one may be
    // closed by its user.
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error.error);
    if (connection == nullptr)
        return nullptr;
    const int wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeUp < 0) {
        // libdbus requires a private connection to be closed before its last reference goes.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    // The host application decides what happens when the server goes, not this library.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // The constructor is private: this is the object's factory.
    return std::unique_ptr<CVnDirectConnection>(new CVnDirectConnection(connection, wakeUp));  // NOLINT
}

CVnDirectConnection::CVnDirectConnection(DBusConnection* connection, int wakeUp)
    : connection_(connection), wakeUp_(wakeUp)
{
}

CVnDirectConnection::~CVnDirectConnection()
{
    // Releases sent without waiting for replies must leave before the connection closes.
    dbus_connection_flush(connection_);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    ::close(wakeUp_);
}

// The body comes back as a tuple the caller owns, or null with error set. sent turns true once the
// message is queued, so a caller can tell a call the server may have seen from one that failed
// earlier. out is written only on success.
GVariant* CVnDirectConnection::Call(const char* path, const char* interfaceName, const char* member,
                                    GVariant* arguments, GUnixFDList* in, GUnixFDList** out, int timeoutMs, bool& sent,
                                    GError** error) const
{
    sent = false;
    const MessagePtr call(dbus_message_new_method_call(nullptr, path, interfaceName, member));
    dbus_message_set_auto_start(call.get(), FALSE);
    if (arguments != nullptr) {
        DBusMessageIter iter;
        dbus_message_iter_init_append(call.get(), &iter);
        // The tuple's children become separate arguments, as a D-Bus body is a plain sequence: an
        // (is) tuple is sent with the signature "is", not "(is)".
        const gsize count = g_variant_n_children(arguments);
        for (gsize i = 0; i < count; ++i) {
            GVariant* child = g_variant_get_child_value(arguments, i);
            const bool ok = AppendValue(&iter, child, in);
            g_variant_unref(child);
            if (!ok) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "An argument can't be sent");
                return nullptr;
            }
        }
    }
    Waiter waiter;
    std::unique_lock lock(mutex_);  // held while sending, so that the reply finds its waiter
    dbus_uint32_t serial = 0;
    // Checked under the lock, so that a call doesn't start waiting after Close has marked the
    // connection closed.
    if (IsClosed() || !dbus_connection_send(connection_, call.get(), &serial)) {
        SetServerGone(false, error);
        return nullptr;
    }
    sent = true;
    waiting_[serial] = &waiter;
    // What doesn't go out at once (a large body) is written here; libdbus may read meanwhile.
    if (dbus_connection_has_messages_to_send(connection_))
        dbus_connection_flush(connection_);
    // Flushing may have moved replies, also other threads' ones, from the socket into libdbus's
    // queue. Polling the socket would not show them, so they are handed over before waiting.
    HandOverReplies();
    const bool answered = Await(waiter, timeoutMs, lock, error);
    // After a timeout or a closed connection the entry is still there and points to this stack
    // frame; a late reply would be written into it. When the reply came, the entry has gone
    // already and this does nothing.
    waiting_.erase(serial);
    lock.unlock();
    const MessagePtr reply(waiter.reply);
    if (!answered)
        return nullptr;
    // Kept as a D-Bus error with its remote name, which callers read back with
    // g_dbus_error_get_remote_error.
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        ScopedError failure;
        dbus_set_error_from_message(&failure.error, reply.get());
        g_dbus_error_set_dbus_error(error, failure.error.name, failure.error.message, nullptr);
        return nullptr;
    }
    // Without out no list is made, and handles in the body read as -1.
    GUnixFDList* descriptors = out != nullptr ? g_unix_fd_list_new() : nullptr;
    GVariant* body = BodyOf(reply.get(), descriptors);
    if (body == nullptr) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "The reply holds a value of an unknown type");
        if (descriptors != nullptr)
            g_object_unref(descriptors);
        return nullptr;
    }
    if (out != nullptr)
        *out = descriptors;
    return body;
}

// Until the waiter's reply has come: while no other thread waits on the socket, this one does,
// for everyone; otherwise it waits to be handed its reply or the reader's turn.
bool CVnDirectConnection::Await(Waiter& waiter, int timeoutMs, std::unique_lock<std::mutex>& lock, GError** error) const
{
    using Clock = std::chrono::steady_clock;
    // Stays empty for INT_MAX, meaning no limit; a negative timeout means the 25 s default. It is
    // a fixed point in time, so repeated wake-ups don't lengthen the wait.
    std::optional<Clock::time_point> deadline;
    if (timeoutMs != INT_MAX)
        deadline = Clock::now() + (timeoutMs < 0 ? kDefaultTimeout : std::chrono::milliseconds(timeoutMs));
    // The reply is looked at before closed_ and the deadline, so an answer read together with the
    // disconnect still counts.
    while (waiter.reply == nullptr) {
        if (closed_) {
            SetServerGone(true, error);
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
            return false;
        }
        if (!reading_) {
            // The cast cuts off fractions, so 1 is added: with 0.4 ms left the poll waits 1 ms
            // rather than 0, which would spin until the deadline. Without a deadline, -1 makes
            // poll wait indefinitely.
            const auto left =
                deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1 : -1;
            ReadOnce(lock, static_cast<int>(std::min<long long>(left, INT_MAX)));
            continue;
        }
        // Sleeps until notified, for 50 ms at most: with 20 ms left to the deadline it waits 20,
        // with 3 s left it waits 50. The loop then checks everything again.
        changed_.wait_until(lock, deadline ? std::min(*deadline, now + kClosedCheck) : now + kClosedCheck);
    }
    return true;
}

// Waits on the socket (and the wake-up) without the lock, reads what came and hands it over.
void CVnDirectConnection::ReadOnce(std::unique_lock<std::mutex>& lock, int timeoutMs) const
{
    // Set under the lock, so a second thread can't start polling too. The lock is then dropped so
    // that others can send, register and time out meanwhile.
    reading_ = true;
    int socket = -1;
    dbus_connection_get_socket(connection_, &socket);
    lock.unlock();
    pollfd ready[2] = {{socket, POLLIN, 0}, {wakeUp_, POLLIN, 0}};
    ::poll(ready, 2, timeoutMs);
    // Resets the counter, however many wake-ups were added; left as it is, it would make the next
    // poll return at once.
    if ((ready[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)::read(wakeUp_, &count, sizeof(count));
    }
    // With a timeout of 0 this only moves what is there and queues complete messages. It runs
    // after a timeout or an interrupted poll as well, which does no harm, as Await simply goes
    // round again.
    const bool open = dbus_connection_read_write(connection_, 0) != FALSE;
    lock.lock();
    // Cleared before the hand-over, so that WakeReader doesn't signal this very thread and cut the
    // next poll short.
    reading_ = false;
    if (!open || !dbus_connection_get_is_connected(connection_))
        closed_ = true;
    HandOverReplies();
    changed_.notify_all();  // someone else may have to wait on the socket now
}

// Every reply libdbus has read goes to the thread waiting for it; others are dropped.
void CVnDirectConnection::HandOverReplies() const
{
    // The caller must hold mutex_, which guards waiting_ and the waiters' replies.
    bool changed = false;
    while (DBusMessage* popped = dbus_connection_pop_message(connection_)) {
        MessagePtr message(popped);
        const int type = dbus_message_get_type(popped);
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
            const auto waiting = waiting_.find(dbus_message_get_reply_serial(popped));
            if (waiting != waiting_.end()) {
                // The message now belongs to the waiter. A reply to a call that has timed out
                // finds no entry and is freed with the MessagePtr.
                waiting->second->reply = message.release();
                waiting_.erase(waiting);
                changed = true;
            }
        } else if (dbus_message_is_signal(popped, DBUS_INTERFACE_LOCAL, "Disconnected")) {
            // libdbus itself queues this signal when the connection is lost; it doesn't come from
            // the server.
            closed_ = true;
            changed = true;
        }
    }
    if (!changed)
        return;
    changed_.notify_all();
    // A sender's flush may have read the reply the polling thread is waiting for. That thread
    // isn't waiting on changed_, and without this it would stay in poll until more traffic or its
    // timeout.
    WakeReader();
}

void CVnDirectConnection::WakeReader() const
{
    // With nobody polling, a write would stay in the counter and end the next poll for nothing.
    if (!reading_)
        return;
    const std::uint64_t one = 1;
    (void)::write(wakeUp_, &one, sizeof(one));
}

// No waiter is registered, as the flag asks the server for no reply. The outcome of sending isn't
// reported.
void CVnDirectConnection::Send(const char* path, const char* interfaceName, const char* member) const
{
    const MessagePtr call(dbus_message_new_method_call(nullptr, path, interfaceName, member));
    dbus_message_set_no_reply(call.get(), TRUE);
    dbus_message_set_auto_start(call.get(), FALSE);
    std::lock_guard lock(mutex_);
    dbus_connection_send(connection_, call.get(), nullptr);
    if (dbus_connection_has_messages_to_send(connection_)) {
        dbus_connection_flush(connection_);
        // The flush can read as well as write, so replies for waiting calls may have arrived.
        HandOverReplies();
    }
}

bool CVnDirectConnection::IsClosed() const { return closed_ || dbus_connection_get_is_connected(connection_) == FALSE; }

bool CVnDirectConnection::CanPassDescriptors() const
{
    return dbus_connection_can_send_type(connection_, DBUS_TYPE_UNIX_FD) != FALSE;
}

void CVnDirectConnection::Close() const
{
    // The thread waiting on the socket wakes when it is shut down, and finds the connection gone.
    int socket = -1;
    // Done before taking mutex_: a Call may hold it while flushing a large body, and the shutdown
    // ends that write instead of waiting for it.
    if (dbus_connection_get_socket(connection_, &socket))
        ::shutdown(socket, SHUT_RDWR);
    dbus_connection_close(connection_);
    std::lock_guard lock(mutex_);
    // Set under the lock, so a thread between its check of closed_ and its wait can't miss the
    // notification. Waiting calls then return NoReply, the polling one after WakeReader has roused
    // it.
    closed_ = true;
    changed_.notify_all();
    WakeReader();
}
