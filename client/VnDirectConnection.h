// A peer-to-peer connection to the server's direct socket, through libdbus. A call blocks on the
// calling thread, which writes the message and reads the reply itself: GDBus hands every message
// to its own worker thread, which writes it, reads the reply and hands it back, two task switches
// per call that a client making many small calls pays in full. Several threads may call at once:
// each writes its own call; one waiting thread at a time waits on the socket and hands the others
// their replies, and when its own has come another takes over. (libdbus's own blocking call keeps
// the connection while it waits, so a second thread's call would not even go out until the first
// one's reply came.) Values travel as GVariants, as over the bus. Internal to the client library;
// not installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

typedef struct DBusConnection DBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GError GError;
typedef struct _GUnixFDList GUnixFDList;

class CVnDirectConnection {
public:
    // nullptr when the socket isn't there, refuses this user or authentication fails.
    static std::unique_ptr<CVnDirectConnection> Open(const std::string& address);
    ~CVnDirectConnection();
    CVnDirectConnection(const CVnDirectConnection&) = delete;
    CVnDirectConnection& operator=(const CVnDirectConnection&) = delete;

    // Calls a member and waits for its reply: its body (a tuple), or nullptr and the error as a
    // GDBus call gives it (a remote error's name kept). in: descriptors the arguments' "h" values
    // index (null for none); out: where the reply's descriptors go (null when none are wanted).
    // timeoutMs: -1 for the default of 25 s, G_MAXINT for none. sent: whether the call went out
    // on an open connection (a failure after that is one of a waiting call).
    GVariant* Call(const char* path, const char* interfaceName, const char* member, GVariant* arguments,
                   GUnixFDList* in, GUnixFDList** out, int timeoutMs, bool& sent, GError** error) const;
    // Sends a call that wants no reply, without waiting.
    void Send(const char* path, const char* interfaceName, const char* member) const;

    bool IsClosed() const;
    bool CanPassDescriptors() const;
    // Closes the connection now; calls waiting on other threads end.
    void Close() const;

private:
    struct Waiter;
    CVnDirectConnection(DBusConnection* connection, int wakeUp);
    // Each is called with the lock held.
    bool Await(Waiter& waiter, int timeoutMs, std::unique_lock<std::mutex>& lock, GError** error) const;
    void ReadOnce(std::unique_lock<std::mutex>& lock, int timeoutMs) const;
    void HandOverReplies() const;
    void WakeReader() const;

    DBusConnection* connection_;
    int wakeUp_;  // an eventfd: wakes the thread waiting on the socket when its reply came another way
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // a reply handed over, the reader's turn over, closed
    mutable std::unordered_map<std::uint32_t, Waiter*> waiting_;
    mutable bool reading_ = false;             // a thread waits on the socket for everyone
    mutable std::atomic<bool> closed_{false};  // also read without the lock (IsClosed)
};
