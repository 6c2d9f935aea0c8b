// Exports the server's objects on a D-Bus connection: the access object at the root path with
// its singleton class factory, every object a member hands out below it, IUnknown and IDispatch
// on each. Method calls are taken from the connection's reader thread as they arrive (no detour
// through a main loop). Calls that never wait (IUnknown, IDispatch's names, members their adapter
// declares so, a Read whose bytes are there) are answered on that thread; members that may wait
// run on a worker pool and their replies go out from the workers.
// Introspection and the enumeration of nodes are served in the thread that called Start.
// Beside the bus, ListenDirect opens the server's private socket: each peer-to-peer connection
// there is one client of its own (named "direct/<n>"), served like a bus client; it leaves when
// its connection closes. The socket's peers and their closing are served on the default main
// context.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/platform/VnCallerGate.h"
#include "server/platform/VnClientCalls.h"
#include "server/platform/VnDirectListener.h"
#include "server/platform/VnIncomingCall.h"
#include "server/platform/VnInterfaceAdapter.h"
#include "server/platform/VnObjectReaper.h"
#include "server/platform/VnObjectRegistry.h"
#include "server/platform/VnWorkerPool.h"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using CallPtr = std::shared_ptr<CVnIncomingCall>;

class CVnObjectServer {
public:
    struct Hooks {
        std::function<void()> lock;    // one more reason for the process to stay
        std::function<void()> unlock;  // one reason less
        std::function<std::shared_ptr<IVnConduva>()> createAccessObject;  // called once, at the first activation
    };

    CVnObjectServer(GDBusConnection* connection, Hooks hooks);
    ~CVnObjectServer();

    CVnObjectServer(const CVnObjectServer&) = delete;
    CVnObjectServer& operator=(const CVnObjectServer&) = delete;

    // Registers the objects; their calls are dispatched in the calling thread's default main context.
    bool Start(GError** error);
    // Opens the direct socket in a new folder below runtimeFolder (the user's $XDG_RUNTIME_DIR);
    // false and the reason when it can't (the server then serves the bus alone).
    bool ListenDirect(const std::string& runtimeFolder, std::string& failure);
    // Takes no more direct connections; the socket and its folder go. Connected peers stay.
    void StopListening();
    // The address the access object hands out; empty without a socket.
    std::string DirectAddress() const;
    // Unregisters everything, closes the direct connections, drops every client's references and
    // waits for the calls in flight.
    void Stop();

    // Calls running on the pool, and replies on their way to the connection's thread.
    std::size_t CallsInFlight() const { return pool_.InFlight() + CVnIncomingCall::RepliesUnsent(); }
    // Gives up every call in flight (the bus went away, so no client can wait for a reply).
    void CancelAllCalls() { calls_.CancelAll(); }
    void WaitIdle() { pool_.WaitIdle(); }
    const CVnObjectRegistry& Registry() const { return registry_; }

private:
    struct CallInfo;

    struct FilterGate;
    struct PeerFilter;
    // One client on the direct socket: its connection and what is registered on it.
    struct Peer {
        VnGObjectPtr<GDBusConnection> connection;
        std::string client;
        guint filterId = 0;
        gulong closedHandler = 0;
        std::vector<guint> objectIds;
        std::vector<guint> subtreeIds;
    };
    static GDBusMessage* OnFilter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                  gpointer gate);
    static GDBusMessage* OnPeerFilter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                      gpointer peer);
    static bool IsServerCall(GDBusMessage* message, gboolean incoming);
    bool RegisterObjects(GDBusConnection* connection, std::vector<guint>& objectIds, std::vector<guint>& subtreeIds,
                         GError** error);
    static void UnregisterObjects(GDBusConnection* connection, std::vector<guint>& objectIds,
                                  std::vector<guint>& subtreeIds);
    void AddPeer(GDBusConnection* connection);
    static void OnPeerClosed(GDBusConnection* connection, gboolean remoteVanished, GError*, gpointer self);
    // Unregisters the peer's connection; whether it was still known.
    bool DropPeer(const std::string& client, bool close);
    bool IsPeer(const std::string& client) const;
    std::string ClientOf(GDBusConnection* connection, const gchar* sender) const;
    static void OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                             const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    void Dispatch(const CallPtr& call);
    static gchar** OnEnumerate(GDBusConnection*, const gchar* sender, const gchar* objectPath, gpointer self);
    static GDBusInterfaceInfo** OnIntrospect(GDBusConnection*, const gchar* sender, const gchar* objectPath,
                                             const gchar* node, gpointer self);
    static const GDBusInterfaceVTable* OnDispatch(GDBusConnection*, const gchar* sender, const gchar* objectPath,
                                                  const gchar* interfaceName, const gchar* node,
                                                  gpointer* outUserData, gpointer self);
    static void OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);

    void HandleClassFactory(const std::string& sender, const std::string& method, GVariant* parameters,
                            const CallPtr& call);
    void HandleUnknown(const std::string& sender, const std::string& path, const std::string& method,
                       GVariant* parameters, const CallPtr& call);
    void HandleGetIDsOfNames(const std::string& path, GVariant* parameters, const CallPtr& call);
    void ServeMember(const std::shared_ptr<IVnUnknown>& object, const CVnInterfaceAdapter& adapter,
                     const std::string& sender, const std::string& member, const CallPtr& call);
    void ServeInvoke(const std::shared_ptr<IVnUnknown>& object, const std::string& sender, const std::string& path,
                     GVariant* parameters, const CallPtr& call);

    enum class ReplyForm { Member, Invoke };  // the member's own reply, or IDispatch::Invoke's VARIANT
    enum class Thread { Connection, Worker };  // where a call was served
    // One member call with its arguments, ready to run.
    struct Job {
        std::shared_ptr<IVnUnknown> object;
        std::string interfaceName;
        const CVnInterfaceAdapter::Member& entry;
        std::string sender;
        std::string member;
        VnGVariantPtr arguments;  // a tuple
        ReplyForm form;
    };
    void Serve(Job job, const CallPtr& call);
    // Whether the call was answered without waiting; false when it has to go to a worker.
    bool AnswerAtOnce(const Job& job, const CallPtr& call);
    void Finish(const Job& job, const VnCallOutcome& outcome, CVnCallContext& context, Thread thread,
                const CallPtr& call);
    void ServeCreateInstance(const std::string& sender, const CallPtr& call);
    // The call's registration, or nullptr when it was refused: its client has too many calls waiting.
    std::shared_ptr<CVnClientCalls::Ticket> Admit(const CallPtr& call, const std::string& interfaceName,
                                                  const std::string& member);

    std::vector<const CVnInterfaceAdapter*> AdaptersOf(const std::string& path) const;
    void ConfirmClient(const std::string& client);
    bool IsConfirmed(const std::string& client);
    void ClientLeft(const std::string& client);
    void LetGo(CVnObjectRegistry::Dropped dropped);
    static void Discard(CVnObjectRegistry::Dropped& dropped);

    VnGObjectPtr<GDBusConnection> connection_;
    Hooks hooks_;
    CVnObjectRegistry registry_;
    CVnClientCalls calls_;  // before the pool, which waits for the calls when it goes
    CVnObjectReaper reaper_;  // before the pool, which runs it
    CVnWorkerPool pool_;
    CVnCallerGate callers_;
    GDBusInterfaceVTable vtable_{};
    GDBusSubtreeVTable subtreeVtable_{};
    std::vector<guint> objectIds_;
    std::vector<guint> subtreeIds_;
    guint nameOwnerSubscription_ = 0;
    guint filterId_ = 0;
    std::shared_ptr<FilterGate> filterGate_;

    mutable std::mutex peersMutex_;
    std::map<std::string, Peer> peers_;  // by client name
    std::uint64_t nextPeer_ = 1;
    std::unique_ptr<CVnDirectListener> direct_;
    std::string directAddress_;

    std::mutex mutex_;
    std::once_flag accessObjectCreated_;
    std::set<std::string> confirmedClients_;
    std::map<std::string, std::uint32_t> serverLocks_;  // LockServer(true) per client
};
