// A client's own connection to the session bus, or straight to the server on its direct socket
// (a peer-to-peer connection, no bus daemon in between), shared by every object reached through
// it. Objects keep it open; it closes when the last of them has gone.
#pragma once

#include "platform/VnHResult.h"

#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

class CVnClientConnection {
public:
    // A new connection to the session bus ($DBUS_SESSION_BUS_ADDRESS); each is its own bus client.
    static HRESULT OpenSessionBus(std::shared_ptr<CVnClientConnection>& connection);
    // A new connection to the bus at a D-Bus address.
    static HRESULT Open(const std::string& address, std::shared_ptr<CVnClientConnection>& connection);
    // A new peer-to-peer connection to the server at the address its access object gave
    // (IVnDirectConnection.GetDirectAddress); EXTERNAL authentication.
    static HRESULT OpenDirect(const std::string& address, std::shared_ptr<CVnClientConnection>& connection);
    // Whether Create may leave the bus for the server's direct socket: yes unless the environment
    // sets VN_CLIENT_DIRECT=0.
    static bool DirectAllowed();

    ~CVnClientConnection();
    CVnClientConnection(const CVnClientConnection&) = delete;
    CVnClientConnection& operator=(const CVnClientConnection&) = delete;

    GDBusConnection* Raw() const { return connection_.get(); }
    std::string UniqueName() const;  // empty on a direct connection
    bool IsDirect() const { return direct_; }

    // On a direct connection, a closed connection means the server has gone: the failure is
    // turned into the one the bus gives when the serving process has gone (NoReply for a call
    // that was waiting, ServiceUnknown for one sent after), so callers meet the same HRESULTs
    // over both. Other failures, and every failure on the bus, stay as they are.
    void TranslateServerGone(bool wasWaiting, GError** error) const;

    // Calls a member and waits on the calling thread for its reply: its body (an empty tuple for
    // none), or nullptr and the error as GDBus's own calls report it. arguments: a tuple or
    // nullptr (a floating one is taken over). timeoutMs: -1 for the bus's default of 25 s,
    // G_MAXINT for none. The reply is taken off the connection's reader thread and handed
    // straight to the waiting thread, without a main context in between.
    GVariant* Call(const char* destination, const char* path, const char* interfaceName, const char* member,
                   GVariant* arguments, int timeoutMs, GError** error) const;

private:
    struct Unref {
        void operator()(GDBusConnection* connection) const noexcept;
    };
    class Replies;
    CVnClientConnection(GDBusConnection* connection, bool direct);
    std::unique_ptr<GDBusConnection, Unref> connection_;
    bool direct_ = false;
    std::shared_ptr<Replies> replies_;
    unsigned filterId_ = 0;
};
