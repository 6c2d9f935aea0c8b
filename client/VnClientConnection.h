// A client's own connection to the session bus, or straight to the server on its direct socket
// (a peer-to-peer connection, no bus daemon in between), shared by every object reached through
// it. Objects keep it open; it closes when the last of them has gone.
#pragma once

#include "platform/VnHResult.h"

#include <memory>
#include <string>

class CVnDirectConnection;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GUnixFDList GUnixFDList;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

class CVnClientConnection {
public:
    // A new connection to the session bus ($DBUS_SESSION_BUS_ADDRESS); each is its own bus client.
    static HRESULT OpenSessionBus(std::shared_ptr<CVnClientConnection>& connection);
    // A new connection to the bus at a D-Bus address.
    static HRESULT Open(const std::string& address, std::shared_ptr<CVnClientConnection>& connection);
    // A new peer-to-peer connection to the server at the address its access object gave
    // (IVnDirectConnection.GetDirectAddress); EXTERNAL authentication. Its calls go through
    // libdbus on the calling thread (client/VnDirectConnection.h says why).
    static HRESULT OpenDirect(const std::string& address, std::shared_ptr<CVnClientConnection>& connection);
    // Whether Create may leave the bus for the server's direct socket: yes unless the environment
    // sets VN_CLIENT_DIRECT=0.
    static bool DirectAllowed();

    ~CVnClientConnection();
    CVnClientConnection(const CVnClientConnection&) = delete;
    CVnClientConnection& operator=(const CVnClientConnection&) = delete;

    // The GDBus connection to the bus; null on a direct connection.
    GDBusConnection* Raw() const { return connection_.get(); }
    std::string UniqueName() const;  // empty on a direct connection
    bool IsDirect() const { return direct_ != nullptr; }
    bool IsClosed() const;
    bool CanPassDescriptors() const;
    // Closes the connection now (as a client that leaves); calls waiting on other threads end.
    void Close() const;

    // Calls a member and waits on the calling thread for its reply: its body (an empty tuple for
    // none), or nullptr and the error as GDBus's own calls report it. arguments: a tuple or
    // nullptr (a floating one is taken over). timeoutMs: -1 for the bus's default of 25 s,
    // G_MAXINT for none. The reply is taken off the connection's reader thread and handed
    // straight to the waiting thread, without a main context in between.
    // On a direct connection the destination is not used, and a closed connection means the
    // server has gone: the failure is the one the bus gives when the serving process has gone
    // (NoReply for a call that waited, ServiceUnknown for one sent after).
    GVariant* Call(const char* destination, const char* path, const char* interfaceName, const char* member,
                   GVariant* arguments, int timeoutMs, GError** error) const;
    // Call with file descriptors: `in` goes with the call (null for none; the caller keeps it),
    // the reply's descriptors land in `out` (the caller unrefs it).
    GVariant* CallWithDescriptors(const char* destination, const char* path, const char* interfaceName,
                                  const char* member, GVariant* arguments, GUnixFDList* in, GUnixFDList** out,
                                  int timeoutMs, GError** error) const;
    // Sends a call without arguments that wants no reply, without waiting (Release).
    void Send(const char* destination, const char* path, const char* interfaceName, const char* member) const;

private:
    struct Unref {
        void operator()(GDBusConnection* connection) const noexcept;
    };
    class Replies;
    explicit CVnClientConnection(GDBusConnection* connection);
    explicit CVnClientConnection(std::unique_ptr<CVnDirectConnection> direct);
    std::unique_ptr<GDBusConnection, Unref> connection_;
    std::unique_ptr<CVnDirectConnection> direct_;
    std::shared_ptr<Replies> replies_;
    unsigned filterId_ = 0;
};
