/*
 * Answers D-Bus calls on exported C++ objects, from the bus and from direct peer connections.
 * Message filters take the calls before GDBus dispatches them: bus calls pass through callers_,
 * peer calls go straight to Dispatch. Dispatch checks member, signature and reference, then routes
 * to the class factory, IUnknown, IDispatch or an interface adapter; Serve answers on the same
 * thread or on pool_. registry_ tracks what clients hold, reaper_ destroys what they let go, and
 * ClientLeft clears up after a departed client. Start must come before ListenDirect, because peers
 * share the gate it creates; Stop closes the inlets before it drains the workers.
 */
#include "server/platform/VnObjectServer.h"

#include "platform/VnLog.h"
#include "server/idl/VnInterfaceCatalog.h"
#include "server/platform/VnCallContext.h"
#include "server/idl/VnClientEvents.h"
#include "platform/VnDBusProtocol.h"
#include "server/platform/VnIncomingCall.h"
#include "server/platform/VnInterfaceAdapter.h"

#include <shared_mutex>

#include <new>
#include <strings.h>

namespace {

// (i status, results...) for a success.
VnGVariantPtr SuccessReply(HRESULT hr, GVariant* results)
{
    // The status goes in front and the results follow as siblings, not as a nested tuple: hr 0
    // with results ('a', 5) becomes (0, 'a', 5). Null results leave the status alone in the tuple.
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add_value(&builder, g_variant_new_int32(hr));
    const gsize count = results != nullptr ? g_variant_n_children(results) : 0;
    for (gsize i = 0; i < count; ++i)
        g_variant_builder_add_value(&builder, VnChildOf(results, i).get());  // the builder takes its own reference
    return VnTakeVariant(g_variant_builder_end(&builder));
}

VnGVariantPtr Reply(GVariant* floating) { return VnTakeVariant(floating); }

void ReturnFailure(const CallPtr& call, HRESULT hr, const VnErrorInfo& info = {})
{
    call->ReturnError(VnErrorNameFor(hr), VnErrorMessageFor(hr, info));
}

// On the worker thread that ran the member: a failure carries the error information the member
// left for it; a success the descriptors the member handed over.
void ReturnOutcome(const CallPtr& call, const VnCallOutcome& outcome, GUnixFDList* descriptors = nullptr)
{
    if (FAILED(outcome.hr)) {
        ReturnFailure(call, outcome.hr, VnTakeErrorInfo());
        return;
    }
    call->ReturnValue(SuccessReply(outcome.hr, outcome.results.get()), descriptors);
}

// Runs a member (or its quick path); an exception escaping an object becomes a failure, never a
// crash of the server.
template <class Handler>
auto RunGuarded(const Handler& handler, IVnUnknown& object, GVariant* arguments, CVnCallContext& context,
                const std::string& member) -> decltype(handler(object, arguments, context))
{
    // The return type follows the handler: a plain outcome for run, an optional one for quick. The
    // failures below convert to either, so a quick path that throws is answered with an error and
    // is not tried again on a worker.
    try {
        return handler(object, arguments, context);
    } catch (const std::bad_alloc&) {
        return VnCallOutcome{E_OUTOFMEMORY, nullptr};
    } catch (const std::exception& error) {
        const std::string method = "CVnObjectServer::" + member;
        LogMessage(VN_LOG_ERROR, method.c_str(), error.what());
        return VnCallOutcome{E_FAIL, nullptr};
    }
}

// An argument of IDispatch::Invoke, converted to the type the member declares.
VnGVariantPtr CoerceArgument(GVariant* boxed, const char* signature)
{
    // A member that declares a variant gets the box as it came; other types need the value inside
    // it.
    if (std::string(signature) == "v")
        return VnShareVariant(boxed);
    VnGVariantPtr inner(g_variant_get_variant(boxed));
    // An exact type match passes through untouched, which also covers arrays and other types the
    // conversions below do not know.
    if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE(signature)))
        return inner;
    VnVariant value;
    if (!VnVariantFromGVariant(inner.get(), value))
        return nullptr;
    const std::string type = signature;
    // Widens the integer kinds and bool to 64 bits, so that the range can be checked before
    // narrowing. A bool counts as 1 or 0; a string or another type gives false, and no numeric
    // conversion takes place.
    const auto asInteger = [&](gint64& out) {
        if (const auto* v = std::get_if<std::int32_t>(&value)) out = *v;
        else if (const auto* u = std::get_if<std::uint32_t>(&value)) out = *u;
        else if (const auto* x = std::get_if<std::int64_t>(&value)) out = *x;
        else if (const auto* b = std::get_if<bool>(&value)) out = *b ? 1 : 0;
        else return false;
        return true;
    };
    gint64 number = 0;
    // The bounds are tested before the cast: 3000000000 sent as an unsigned value fits gint64 but
    // not "i", so it falls through to the null result instead of turning negative. In the same way
    // -1 is refused for "u".
    if (type == "i" && asInteger(number) && number >= G_MININT32 && number <= G_MAXINT32)
        return VnTakeVariant(g_variant_new_int32(static_cast<gint32>(number)));
    if (type == "u" && asInteger(number) && number >= 0 && number <= G_MAXUINT32)
        return VnTakeVariant(g_variant_new_uint32(static_cast<guint32>(number)));
    if (type == "b" && asInteger(number))
        return VnTakeVariant(g_variant_new_boolean(number != 0));
    if (type == "s") {
        if (const auto* text = std::get_if<std::string>(&value))
            return VnTakeVariant(g_variant_new_string(text->c_str()));
    }
    // ServeInvoke turns null into DISP_E_TYPEMISMATCH.
    return nullptr;
}

// The one result of a member as IDispatch::Invoke hands it back: a VARIANT (VT_EMPTY for none).
VnGVariantPtr InvokeResult(GVariant* results)
{
    if (results == nullptr || g_variant_n_children(results) == 0)
        return VnVariantToGVariant(VnVariant{});
    VnGVariantPtr first = VnChildOf(results, 0);
    // A result that is a variant already is handed back as it is; boxing it again would give the
    // client a variant within a variant.
    if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_VARIANT))
        return first;
    return VnTakeVariant(g_variant_new_variant(first.get()));
}

}  // namespace

// The reader thread may still run the filter while it is being removed, so the filter reaches
// the server only through this gate, which outlives every server.
struct CVnObjectServer::FilterGate {
    // Filters hold it shared while they use server; Stop takes it exclusively to clear the
    // pointer. Once Stop has had the lock, no filter is still inside the server, and later ones
    // see null.
    std::shared_mutex mutex;
    CVnObjectServer* server = nullptr;
};

namespace {
std::mutex gRetiredGatesMutex;
std::vector<std::shared_ptr<void>> gRetiredGates;  // kept reachable until the process ends
}  // namespace

// callers_ gets three callbacks: one passes a call on to Dispatch, one answers it with
// E_ACCESSDENIED, and one runs a task on pool_. Like the reaper's callback they capture this, so
// neither may be used once the server is gone.
CVnObjectServer::CVnObjectServer(GDBusConnection* connection, Hooks hooks)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      hooks_(std::move(hooks)),
      registry_({hooks_.lock, hooks_.unlock}),
      reaper_([this](std::function<void()> task) { pool_.Submit(std::move(task)); }),
      callers_(connection, {[this](const CallPtr& call) { Dispatch(call); },
                            [](const CallPtr& call) { ReturnFailure(call, E_ACCESSDENIED); },
                            [this](std::function<void()> task) { pool_.Submit(std::move(task)); }})
{
    vtable_.method_call = &CVnObjectServer::OnMethodCall;
    subtreeVtable_.enumerate = &CVnObjectServer::OnEnumerate;
    subtreeVtable_.introspect = &CVnObjectServer::OnIntrospect;
    subtreeVtable_.dispatch = &CVnObjectServer::OnDispatch;
}

CVnObjectServer::~CVnObjectServer()
{
    Stop();
}

// On failure the ids registered so far stay in objectIds_ and subtreeIds_, where Stop, called by
// the destructor at the latest, finds them. The gate does not exist yet at that point, which is
// why Stop tests filterId_ before it touches the gate.
bool CVnObjectServer::Start(GError** error)
{
    (void)CVnAdapterSet::Instance();
    if (!RegisterObjects(connection_.get(), objectIds_, subtreeIds_, error))
        return false;
    filterGate_ = std::make_shared<FilterGate>();
    filterGate_->server = this;
    {
        std::lock_guard lock(gRetiredGatesMutex);
        gRetiredGates.push_back(filterGate_);
    }
    // The filter gets a bare pointer and no destroy function. gRetiredGates holds a reference to
    // the gate, so a filter call still running after the removal finds valid memory.
    filterId_ = g_dbus_connection_add_filter(connection_.get(), &CVnObjectServer::OnFilter, filterGate_.get(), nullptr);
    // No name is given as a filter, so changes of every bus name arrive here; OnNameOwnerChanged
    // picks out the departures of clients.
    nameOwnerSubscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CVnObjectServer::OnNameOwnerChanged, this, nullptr);
    return true;
}

// The root path's interfaces and one subtree per kind: what introspection shows on a connection.
bool CVnObjectServer::RegisterObjects(GDBusConnection* connection, std::vector<guint>& objectIds,
                                      std::vector<guint>& subtreeIds, GError** error)
{
    const CVnInterfaceCatalog& catalog = CVnInterfaceCatalog::Instance();
    for (const char* iface :
         {VN_IFACE_CLASS_FACTORY, VN_IFACE_CONDUVA, VN_IFACE_DIRECT_CONNECTION, VN_IFACE_UNKNOWN, VN_IFACE_DISPATCH}) {
        const guint id = g_dbus_connection_register_object(connection, VN_ROOT_PATH, catalog.Find(iface), &vtable_,
                                                           this, nullptr, error);
        if (id == 0)
            return false;
        // Recorded one at a time in the caller's vector, so that after a later failure
        // UnregisterObjects can take back exactly the ones that succeeded.
        objectIds.push_back(id);
    }
    for (const char* kind : VN_OBJECT_KINDS) {
        const std::string path = std::string(VN_ROOT_PATH) + "/" + kind;
        // OnEnumerate lists just the nodes the asking client holds. The flag lets GDBus go on to
        // OnIntrospect for a node outside that list as well.
        const guint id = g_dbus_connection_register_subtree(connection, path.c_str(), &subtreeVtable_,
                                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this,
                                                            nullptr, error);
        if (id == 0)
            return false;
        subtreeIds.push_back(id);
    }
    return true;
}

void CVnObjectServer::UnregisterObjects(GDBusConnection* connection, std::vector<guint>& objectIds,
                                        std::vector<guint>& subtreeIds)
{
    for (guint id : objectIds)
        g_dbus_connection_unregister_object(connection, id);
    for (guint id : subtreeIds)
        g_dbus_connection_unregister_subtree(connection, id);
    // Empty vectors make a repeated call do nothing, as when Stop runs once explicitly and again
    // from the destructor.
    objectIds.clear();
    subtreeIds.clear();
}

bool CVnObjectServer::ListenDirect(const std::string& runtimeFolder, std::string& failure)
{
    // Started before peersMutex_ is taken, because a new connection leads to AddPeer, which locks
    // the same mutex. AddPeer also copies filterGate_ into the peer's filter, so Start must have
    // run.
    std::unique_ptr<CVnDirectListener> listener = CVnDirectListener::Start(
        runtimeFolder, [this](GDBusConnection* connection) { AddPeer(connection); }, failure);
    if (!listener)
        return false;
    std::lock_guard lock(peersMutex_);
    directAddress_ = listener->Address();
    direct_ = std::move(listener);
    return true;
}

void CVnObjectServer::StopListening()
{
    // Declared outside the locked block, so that the listener is destroyed after peersMutex_ is
    // free again; AddPeer needs that mutex too.
    std::unique_ptr<CVnDirectListener> listener;
    {
        std::lock_guard lock(peersMutex_);
        listener = std::move(direct_);
        directAddress_.clear();
    }
}

std::string CVnObjectServer::DirectAddress() const
{
    std::lock_guard lock(peersMutex_);
    return directAddress_;
}

// What a peer's filter needs: the server (through the gate) and the name its client goes by.
struct CVnObjectServer::PeerFilter {
    std::shared_ptr<FilterGate> gate;
    std::string client;
    static void Free(gpointer data) { delete static_cast<PeerFilter*>(data); }  // NOLINT: made by AddPeer
};

// A peer authenticated as the server's user (CVnDirectListener): its calls skip the caller gate.
void CVnObjectServer::AddPeer(GDBusConnection* connection)
{
    Peer peer;
    // The listener's pointer is borrowed here; the peer keeps a reference of its own until
    // DropPeer has finished with the connection.
    peer.connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    {
        std::lock_guard lock(peersMutex_);
        // With nextPeer_ at 3 the client is called "direct/3". Unique bus names start with a
        // colon, so the two kinds cannot clash, and ConfirmClient tells them apart by this prefix.
        peer.client = "direct/" + std::to_string(nextPeer_++);
    }
    VnGErrorPtr error;
    if (!RegisterObjects(connection, peer.objectIds, peer.subtreeIds, VnOut(error))) {
        LogMessage(VN_LOG_ERROR, "CVnObjectServer::AddPeer", error->message);
        // Takes back a partial registration before the connection is closed; the peer has not
        // entered peers_, so nothing else would do it.
        UnregisterObjects(connection, peer.objectIds, peer.subtreeIds);
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        return;
    }
    // The filter's data holds its own share of the gate and its own copy of the name. GDBus frees
    // it through Free when the filter is done with it, so a call that overlaps DropPeer still has
    // both.
    peer.filterId = g_dbus_connection_add_filter(connection, &CVnObjectServer::OnPeerFilter,
                                                 new PeerFilter{filterGate_, peer.client},  // NOLINT: freed by Free
                                                 &PeerFilter::Free);
    peer.closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(&CVnObjectServer::OnPeerClosed), this);
    std::lock_guard lock(peersMutex_);
    // Copied out first, as the peer, its name included, is moved from in the next statement.
    const std::string client = peer.client;
    peers_.emplace(client, std::move(peer));
}

void CVnObjectServer::OnPeerClosed(GDBusConnection* connection, gboolean, GError*, gpointer data)
{
    auto* self = static_cast<CVnObjectServer*>(data);
    const std::string client = self->ClientOf(connection, nullptr);
    // DropPeer returns false when the peer has been dropped already, for instance by Stop, so
    // ClientLeft is not run from here for a peer that someone else took down.
    if (!client.empty() && self->DropPeer(client, false))
        self->ClientLeft(client);
}

bool CVnObjectServer::DropPeer(const std::string& client, bool close)
{
    Peer peer;
    {
        std::lock_guard lock(peersMutex_);
        const auto found = peers_.find(client);
        if (found == peers_.end())
            return false;
        // Moving the peer out under the lock decides who tears it down: a second caller no longer
        // finds the entry and gets false. The GDBus calls below then run without the mutex.
        peer = std::move(found->second);
        peers_.erase(found);
    }
    GDBusConnection* connection = peer.connection.get();
    // Disconnected before the close, so that closing the connection here does not come back
    // through OnPeerClosed.
    g_signal_handler_disconnect(connection, peer.closedHandler);
    g_dbus_connection_remove_filter(connection, peer.filterId);
    UnregisterObjects(connection, peer.objectIds, peer.subtreeIds);
    if (close)
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    return true;
}

bool CVnObjectServer::IsPeer(const std::string& client) const
{
    std::lock_guard lock(peersMutex_);
    return peers_.contains(client);
}

// A bus client goes by its unique name; a peer by the name the server gave its connection.
std::string CVnObjectServer::ClientOf(GDBusConnection* connection, const gchar* sender) const
{
    // A message on a direct connection has no bus sender, so the peer is searched for by its
    // connection pointer. An empty name means that no peer uses the connection; OnPeerClosed then
    // does nothing.
    if (sender != nullptr)
        return sender;
    std::lock_guard lock(peersMutex_);
    for (const auto& [client, peer] : peers_)
        if (peer.connection.get() == connection)
            return client;
    return "";
}

// The order matters. New peers, known peers and the bus filter are shut off first, then running
// calls are cancelled and waited for, and only after that are references and server locks given
// up. Releasing earlier would let a running member export objects after the clean-up.
void CVnObjectServer::Stop()
{
    StopListening();
    // The names are copied because DropPeer locks peersMutex_ itself and erases from the map.
    std::vector<std::string> peers;
    {
        std::lock_guard lock(peersMutex_);
        for (const auto& [client, peer] : peers_)
            peers.push_back(client);
    }
    for (const std::string& client : peers)
        DropPeer(client, true);
    if (filterId_ != 0) {
        g_dbus_connection_remove_filter(connection_.get(), filterId_);
        // Removing the filter does not wait for a call already in it. The exclusive lock does,
        // since OnFilter and OnPeerFilter hold the gate shared for as long as they use the server.
        std::unique_lock lock(filterGate_->mutex);
        filterGate_->server = nullptr;
    }
    filterId_ = 0;
    UnregisterObjects(connection_.get(), objectIds_, subtreeIds_);
    if (nameOwnerSubscription_ != 0)
        g_dbus_connection_signal_unsubscribe(connection_.get(), nameOwnerSubscription_);
    nameOwnerSubscription_ = 0;
    // Cancelling comes before WaitIdle so that members which wait can give up, and Hurry keeps the
    // reaper's task from sitting out its linger on the pool.
    calls_.CancelAll();
    reaper_.Hurry();
    pool_.WaitIdle();
    CVnIncomingCall::WaitForRepliesSent();
    CVnObjectRegistry::Dropped dropped;
    registry_.ReleaseAll(dropped);
    // Destroyed right here and not through the reaper, which would need another task on the pool
    // that has just been drained.
    Discard(dropped);
    std::map<std::string, std::uint32_t> locks;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock, so that the hooks below run without it and a second Stop
        // finds no locks left.
        locks.swap(serverLocks_);
    }
    // One unlock for each lock a client still held: a count of 2 calls the hook twice, matching
    // the two calls made in HandleClassFactory.
    for (const auto& [client, count] : locks)
        for (std::uint32_t i = 0; i < count; ++i)
            if (hooks_.unlock)
                hooks_.unlock();
}

bool CVnObjectServer::IsServerCall(GDBusMessage* message, gboolean incoming)
{
    // False leaves the message to GDBus: replies, signals, outgoing messages, and calls without an
    // interface or under another prefix, such as the standard introspection interface.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return false;
    const gchar* iface = g_dbus_message_get_interface(message);
    const gchar* path = g_dbus_message_get_path(message);
    return iface != nullptr && path != nullptr && g_str_has_prefix(iface, VN_INTERFACE_PREFIX) &&
           g_str_has_prefix(path, VN_ROOT_PATH);
}

GDBusMessage* CVnObjectServer::OnFilter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                        gpointer data)
{
    if (!IsServerCall(message, incoming))
        return message;
    auto* gate = static_cast<FilterGate*>(data);
    // Held until the call has been passed on, so that Stop, which wants the gate exclusively,
    // cannot clear the server pointer in the middle.
    std::shared_lock lock(gate->mutex);
    if (gate->server == nullptr)
        return message;
    const VnGObjectPtr<GDBusMessage> consumed(message);  // the filter owns what it consumes
    auto call = std::make_shared<CVnIncomingCall>(connection, message);
    gate->server->callers_.Pass(call);  // only the server's own user gets further
    // Null tells GDBus that the message was consumed, so it neither dispatches nor answers it; the
    // reply now has to come from the call object.
    return nullptr;
}

// The peer's user was checked when it authenticated: its calls go straight to dispatch.
GDBusMessage* CVnObjectServer::OnPeerFilter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                            gpointer data)
{
    if (!IsServerCall(message, incoming))
        return message;
    const auto* peer = static_cast<PeerFilter*>(data);
    std::shared_lock lock(peer->gate->mutex);
    if (peer->gate->server == nullptr)
        return message;
    const VnGObjectPtr<GDBusMessage> consumed(message);
    // The name AddPeer chose goes with the call, as a direct message has no bus name under which
    // references and calls could be kept.
    peer->gate->server->Dispatch(std::make_shared<CVnIncomingCall>(connection, message, peer->client));
    return nullptr;
}

// Never reached while the filter runs; GDBus itself answers Introspect, Peer and Properties.
void CVnObjectServer::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer)
{
    g_dbus_method_invocation_return_dbus_error(invocation, VnErrorNameFor(E_UNEXPECTED).c_str(),
                                               VnErrorMessageFor(E_UNEXPECTED).c_str());
}

// The checks run from general to specific: the member must be in the catalog and the path known,
// the signature must match, and, except for the class factory, the client must hold a reference to
// the object. Each failed check sends its own error and ends the call.
void CVnObjectServer::Dispatch(const CallPtr& call)
{
    const std::string client = call->Sender();
    const std::string iface = call->Interface();
    const std::string method = call->Member();
    const std::string objectPath = call->Path();
    GDBusInterfaceInfo* info = CVnInterfaceCatalog::Instance().Find(iface);
    GDBusMethodInfo* methodInfo = info ? g_dbus_interface_info_lookup_method(info, method.c_str()) : nullptr;
    // The root path passes even before it has an entry, because the first CreateInstance is what
    // creates the access object there.
    if (methodInfo == nullptr || (!registry_.Exists(objectPath) && objectPath != VN_ROOT_PATH)) {
        call->ReturnError("org.freedesktop.DBus.Error.UnknownMethod",
                          "No such object or member: " + objectPath + " " + iface + "." + method);
        return;
    }
    // The expected signature is the input types joined together: arguments "i", "u" and "av" give
    // "iuav". The exact comparison below is what lets the handlers unpack their parameters with
    // fixed format strings and no type checks of their own.
    std::string expected;
    for (GDBusArgInfo** arg = methodInfo->in_args; arg != nullptr && *arg != nullptr; ++arg)
        expected += (*arg)->signature;
    if (call->Signature() != expected) {
        call->ReturnError("org.freedesktop.DBus.Error.InvalidArgs",
                          "Type of message, '(" + call->Signature() + ")', does not match expected type '(" + expected + ")'");
        return;
    }
    GVariant* parameters = call->Parameters();
    // Handled before the reference check: a client that asks for its first object holds nothing
    // yet.
    if (iface == VN_IFACE_CLASS_FACTORY) {
        if (objectPath == VN_ROOT_PATH)
            HandleClassFactory(client, method, parameters, call);
        else
            ReturnFailure(call, E_NOINTERFACE);
        return;
    }
    // The shared pointer keeps the object alive for the rest of the call, even if another call
    // drops the client's last reference meanwhile.
    std::shared_ptr<IVnUnknown> object = registry_.ObjectFor(objectPath, client);
    if (!object) {
        ReturnFailure(call, E_ACCESSDENIED);  // only holders of a reference are answered
        return;
    }
    if (iface == VN_IFACE_UNKNOWN) {
        HandleUnknown(client, objectPath, method, parameters, call);
    } else if (iface == VN_IFACE_DISPATCH) {
        // The catalog has already confirmed the member name, so the last branch takes whatever is
        // left of the interface as Invoke. A further member would need a branch of its own before
        // it.
        if (method == "GetTypeInfoCount")
            call->ReturnValue(Reply(g_variant_new("(iu)", S_OK, 0u)));
        else if (method == "GetIDsOfNames")
            HandleGetIDsOfNames(objectPath, parameters, call);
        else
            ServeInvoke(object, client, objectPath, parameters, call);
    } else if (iface == VN_IFACE_DIRECT_CONNECTION && objectPath == VN_ROOT_PATH) {
        // With no listener the address is empty, and the reply says so with S_FALSE instead of an
        // error.
        const std::string address = DirectAddress();
        call->ReturnValue(Reply(g_variant_new("(is)", address.empty() ? S_FALSE : S_OK, address.c_str())));
    } else if (const CVnInterfaceAdapter* adapter = CVnAdapterSet::Instance().Find(iface);
               adapter != nullptr && registry_.InterfacesOf(objectPath).contains(iface)) {
        // An adapter alone is not enough to get here: the registry must also list the interface
        // for this path, so one that exists elsewhere in the server is refused with E_NOINTERFACE.
        ServeMember(object, *adapter, client, method, call);
    } else {
        ReturnFailure(call, E_NOINTERFACE);
    }
}

void CVnObjectServer::HandleClassFactory(const std::string& sender, const std::string& method, GVariant* parameters,
                                         const CallPtr& call)
{
    if (method == "CreateInstance") {
        ServeCreateInstance(sender, call);
        return;
    }
    gboolean lock = FALSE;
    g_variant_get(parameters, "(b)", &lock);
    {
        std::lock_guard guard(mutex_);
        auto& count = serverLocks_[sender];
        // An unlock without a matching lock from the same client is refused; otherwise one client
        // could give back a lock that another one holds.
        if (!lock && count == 0) {
            ReturnFailure(call, E_UNEXPECTED);
            return;
        }
        // The count is unsigned, and adding -1 wraps round to one less: 2 becomes 1. The check
        // above has ruled out 0, where the result would be a huge number.
        count += lock ? 1 : -1;
        if (count == 0)
            serverLocks_.erase(sender);
    }
    // The hooks run after the guarded block, so a hook that comes back to the server does not meet
    // a locked mutex_.
    if (lock && hooks_.lock)
        hooks_.lock();
    if (!lock && hooks_.unlock)
        hooks_.unlock();
    call->ReturnValue(Reply(g_variant_new("(i)", S_OK)));
    // If the client left the bus before its lock was counted, ClientLeft had nothing to give back.
    // Checking again afterwards catches that; it goes to a worker because it may wait for the bus.
    if (lock)
        pool_.Submit([this, sender] { ConfirmClient(sender); });
}

void CVnObjectServer::ServeCreateInstance(const std::string& sender, const CallPtr& call)
{
    pool_.Submit([this, sender, call] {
        try {
            // Parallel first calls wait here for the one that creates the object. If the creation
            // throws, the flag stays unset and the next CreateInstance tries again; a null result
            // counts as done and is not retried.
            std::call_once(accessObjectCreated_, [this] {
                std::shared_ptr<IVnConduva> access = hooks_.createAccessObject();
                if (access) {
                    registry_.SetAccessObject(access, VN_IFACE_CONDUVA);
                    // Has to follow SetAccessObject, since AddInterface does nothing for a path
                    // without an entry.
                    registry_.AddInterface(VN_ROOT_PATH, VN_IFACE_DIRECT_CONNECTION);
                }
            });
        } catch (const std::exception& error) {
            LogMessage(VN_LOG_ERROR, "CVnObjectServer::CreateInstance", error.what());
        }
        std::shared_ptr<IVnUnknown> access = registry_.AccessObject();
        if (!access) {
            ReturnFailure(call, E_FAIL);
            return;
        }
        // The access object is registered already, so Export finds it by pointer and returns the
        // root path; the kind "Object" would matter only for an object without an entry.
        const std::string path = registry_.Export(access, VN_IFACE_CONDUVA, "Object", sender);
        call->ReturnValue(Reply(g_variant_new("(io)", S_OK, path.c_str())));
        // Comes after the reply, so the client does not wait for the round trip to the bus.
        ConfirmClient(sender);
    });
}

void CVnObjectServer::HandleUnknown(const std::string& sender, const std::string& path, const std::string& method,
                                    GVariant* parameters, const CallPtr& call)
{
    if (method == "AddRef") {
        const auto count = registry_.AddRef(path, sender);
        // Dispatch saw a reference a moment ago, but another call may have released it since; the
        // client then gets 0.
        call->ReturnValue(Reply(g_variant_new("(u)", count.value_or(0))));
    } else if (method == "Release") {
        CVnObjectRegistry::Dropped dropped;
        const auto count = registry_.Release(path, sender, dropped);
        call->ReturnValue(Reply(g_variant_new("(u)", count.value_or(0))));
        // An empty optional is not equal to 0, so calls are cancelled only by the Release that
        // took the client's last reference. The reply has gone out by then and is not held up by
        // the clean-up.
        if (count == 0u)  // the caller let go of the object: its calls on it are given up
            calls_.CancelCallsOn(sender, path);
        LetGo(std::move(dropped));
    } else {
        const gchar* wanted = nullptr;
        g_variant_get(parameters, "(&s)", &wanted);
        // A name without a dot is taken as short and gets the prefix: "IVnStream" becomes
        // VN_INTERFACE_PREFIX followed by "IVnStream". A name with a dot is used as it is.
        const std::string name = std::string(wanted).find('.') == std::string::npos
                                     ? std::string(VN_INTERFACE_PREFIX) + wanted
                                     : std::string(wanted);
        std::set<std::string> interfaces = registry_.InterfacesOf(path);
        // The two base interfaces are accepted without being listed, because Dispatch answers them
        // for whatever object the client holds.
        if (!interfaces.contains(name) && name != VN_IFACE_UNKNOWN && name != VN_IFACE_DISPATCH) {
            ReturnFailure(call, E_NOINTERFACE);
            return;
        }
        // A successful query gives the client one more reference on the same path, which it has to
        // give back with a Release of its own.
        registry_.AddRef(path, sender);
        call->ReturnValue(Reply(g_variant_new("(io)", S_OK, path.c_str())));
    }
}

void CVnObjectServer::HandleGetIDsOfNames(const std::string& path, GVariant* parameters,
                                          const CallPtr& call)
{
    g_autoptr(GVariantIter) names = nullptr;
    g_variant_get(parameters, "(as)", &names);
    g_auto(GVariantBuilder) ids = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("ai"));
    const std::vector<const CVnInterfaceAdapter*> adapters = AdaptersOf(path);
    const CVnInterfaceAdapter* found = nullptr;
    std::string member;
    bool unknown = false;
    const gchar* name = nullptr;
    // The first name is a member, the following ones are parameters of that member. One unknown
    // name fails the whole call, though the loop still runs to the end.
    for (int index = 0; g_variant_iter_next(names, "&s", &name); ++index) {
        if (index == 0) {
            std::optional<std::int32_t> id;
            for (const CVnInterfaceAdapter* adapter : adapters)
                if ((id = adapter->DispIdForName(name))) {
                    found = adapter;
                    // The optional is dereferenced unchecked: the id came from this same adapter a
                    // line earlier, so the adapter is expected to know the member for it.
                    member = *adapter->MemberForDispId(*id, 0);
                    break;
                }
            unknown = unknown || !id;
            g_variant_builder_add(&ids, "i", id.value_or(-1));
            continue;
        }
        // Further names are the member's parameters: their positions.
        std::int32_t position = -1;
        // Without a known member there are no arguments to search, so the position stays -1.
        GDBusMethodInfo* info = found ? g_dbus_interface_info_lookup_method(found->Info(), member.c_str()) : nullptr;
        // Names are compared without regard to case, and the result is the index among the input
        // arguments: for inputs (url, flags) the name "FLAGS" gives 1.
        for (GDBusArgInfo** arg = info ? info->in_args : nullptr; arg != nullptr && *arg != nullptr; ++arg)
            if (strcasecmp((*arg)->name, name) == 0)
                position = static_cast<std::int32_t>(arg - info->in_args);
        unknown = unknown || position < 0;
        g_variant_builder_add(&ids, "i", position);
    }
    if (unknown) {
        ReturnFailure(call, DISP_E_UNKNOWNNAME);
        return;
    }
    call->ReturnValue(Reply(g_variant_new("(i@ai)", S_OK, g_variant_builder_end(&ids))));
}

std::vector<const CVnInterfaceAdapter*> CVnObjectServer::AdaptersOf(const std::string& path) const
{
    std::vector<const CVnInterfaceAdapter*> adapters;
    // InterfacesOf returns a sorted set, so adapters come in the order of their interface names.
    // Both callers take the first adapter that knows a name or id, so this order decides if two of
    // them do. Interfaces without an adapter are left out.
    for (const std::string& iface : registry_.InterfacesOf(path))
        if (const CVnInterfaceAdapter* adapter = CVnAdapterSet::Instance().Find(iface))
            adapters.push_back(adapter);
    return adapters;
}

void CVnObjectServer::ServeMember(const std::shared_ptr<IVnUnknown>& object, const CVnInterfaceAdapter& adapter,
                                  const std::string& sender, const std::string& member, const CallPtr& call)
{
    const CVnInterfaceAdapter::Member* entry = adapter.Find(member);
    // The catalog and the registry go by names; this asks whether the C++ object really implements
    // the interface before a handler runs on it.
    if (entry == nullptr || !adapter.IsImplementedBy(*object)) {
        ReturnFailure(call, DISP_E_MEMBERNOTFOUND);
        return;
    }
    // The job takes its own share of the parameters, because it may run on a worker after this
    // function has returned.
    Serve({object, adapter.Name(), *entry, sender, member, VnShareVariant(call->Parameters()), ReplyForm::Member},
          call);
}

void CVnObjectServer::ServeInvoke(const std::shared_ptr<IVnUnknown>& object, const std::string& sender,
                                  const std::string& path, GVariant* parameters, const CallPtr& call)
{
    gint32 dispId = 0;
    guint32 flags = 0;
    // The third field is skipped here and fetched as a child below, which puts it under an owning
    // pointer.
    g_variant_get(parameters, "(iu@av)", &dispId, &flags, nullptr);
    const VnGVariantPtr arguments = VnChildOf(parameters, 2);
    const CVnInterfaceAdapter* adapter = nullptr;
    std::optional<std::string> member;
    for (const CVnInterfaceAdapter* candidate : AdaptersOf(path))
        if ((member = candidate->MemberForDispId(dispId, flags))) {
            adapter = candidate;
            break;
        }
    // The D-Bus description of the member supplies the number and types of its inputs; the adapter
    // supplies the code to run.
    GDBusMethodInfo* info = adapter ? g_dbus_interface_info_lookup_method(adapter->Info(), member->c_str()) : nullptr;
    const CVnInterfaceAdapter::Member* entry = info != nullptr ? adapter->Find(*member) : nullptr;
    if (entry == nullptr) {
        ReturnFailure(call, DISP_E_MEMBERNOTFOUND);
        return;
    }
    std::size_t expected = 0;
    // in_args ends with a null pointer and is itself null for a member without inputs, which
    // leaves expected at 0.
    while (info->in_args != nullptr && info->in_args[expected] != nullptr)
        ++expected;
    // The count has to match exactly: a member with two inputs called with one argument is
    // refused, and nothing is filled in for the missing one.
    if (g_variant_n_children(arguments.get()) != expected) {
        ReturnFailure(call, DISP_E_BADPARAMCOUNT);
        return;
    }
    // converted owns the values while values holds the bare pointers g_variant_new_tuple wants.
    // The tuple takes references of its own, so converted must last until it is built.
    std::vector<VnGVariantPtr> converted;
    std::vector<GVariant*> values;
    for (std::size_t i = 0; i < expected; ++i) {
        VnGVariantPtr value = CoerceArgument(VnChildOf(arguments.get(), i).get(), info->in_args[i]->signature);
        if (!value) {
            ReturnFailure(call, DISP_E_TYPEMISMATCH);
            return;
        }
        values.push_back(value.get());
        converted.push_back(std::move(value));
    }
    // From here on an Invoke runs like a direct call, with its arguments packed into the tuple the
    // handler expects; just the reply form differs.
    Serve({object, adapter->Name(), *entry, sender, *member,
           VnTakeVariant(g_variant_new_tuple(values.data(), values.size())), ReplyForm::Invoke},
          call);
}

// A member that never waits (or whose quick path can answer) is answered here, on the thread that
// took the call; any other goes to a worker, counted among its client's calls so that it can be
// given up.
void CVnObjectServer::Serve(Job job, const CallPtr& call)
{
    if (job.entry.quick && AnswerAtOnce(job, call))
        return;
    // A null ticket means that Admit has already sent the refusal, so a second reply must not
    // follow.
    std::shared_ptr<CVnClientCalls::Ticket> ticket = Admit(call, job.interfaceName, job.member);
    if (!ticket)
        return;
    // The job is held by shared pointer because the task becomes a std::function, which must be
    // copyable. The ticket is captured so that it lasts as long as the task.
    pool_.Submit([this, job = std::make_shared<Job>(std::move(job)), call, ticket] {
        reaper_.LetGoNow();  // objects the client released before this call go first
        CVnCallStopScope stopScope(ticket->Token());
        CVnErrorInfoScope errorInfo;
        CVnCallContext context(registry_, job->sender, call->Descriptors());
        const VnCallOutcome outcome =
            RunGuarded(job->entry.run, *job->object, job->arguments.get(), context, job->member);
        // Has to stay within the scope of errorInfo, as a failure reply picks up the error
        // information the member left on this thread.
        Finish(*job, outcome, context, Thread::Worker, call);
    });
}

bool CVnObjectServer::AnswerAtOnce(const Job& job, const CallPtr& call)
{
    CVnErrorInfoScope errorInfo;
    CVnCallContext context(registry_, job.sender, call->Descriptors());
    const std::optional<VnCallOutcome> outcome =
        RunGuarded(job.entry.quick, *job.object, job.arguments.get(), context, job.member);
    // An empty outcome means that the quick path could not answer. Nothing has been sent yet, and
    // Serve goes on to queue the same job for a worker.
    if (!outcome)
        return false;
    Finish(job, *outcome, context, Thread::Connection, call);
    return true;
}

// On the connection's thread nothing may wait: objects the failed call handed out are let go on a
// worker, and a client that still has to be confirmed is confirmed there.
void CVnObjectServer::Finish(const Job& job, const VnCallOutcome& outcome, CVnCallContext& context, Thread thread,
                             const CallPtr& call)
{
    if (FAILED(outcome.hr)) {
        CVnObjectRegistry::Dropped dropped;
        // Takes back the references handed out before the member failed; the client never learns
        // of those paths and so could not release them itself.
        context.Rollback(dropped);
        if (thread == Thread::Worker)
            Discard(dropped);
        else
            LetGo(std::move(dropped));
        ReturnOutcome(call, outcome);
        return;
    }
    // A direct call returns the results side by side after the status, while Invoke returns
    // exactly one variant: a member giving 'a' yields (0, <'a'>).
    if (job.form == ReplyForm::Invoke) {
        const VnGVariantPtr result = InvokeResult(outcome.results.get());
        call->ReturnValue(Reply(g_variant_new("(i@v)", outcome.hr, result.get())));
    } else {
        ReturnOutcome(call, outcome, context.OutgoingDescriptors());
    }
    // A reply without new objects adds no reference that a departed client could leave behind, so
    // nothing needs confirming.
    if (!context.HandedOutAny())
        return;
    if (thread == Thread::Worker)
        ConfirmClient(job.sender);
    else if (!IsConfirmed(job.sender))
        pool_.Submit([this, sender = job.sender] { ConfirmClient(sender); });
}

// A client that left before its first reference was recorded would otherwise keep its objects.
void CVnObjectServer::ConfirmClient(const std::string& client)
{
    // Confirmed once is enough: from then on the bus signal or the closed connection reports the
    // departure, and ClientLeft withdraws the confirmation.
    if (IsConfirmed(client))
        return;
    if (client.starts_with("direct/")) {
        // A peer's connection that closed was dropped before its client was let go.
        if (IsPeer(client)) {
            std::lock_guard lock(mutex_);
            confirmedClients_.insert(client);
        } else {
            ClientLeft(client);
        }
        return;
    }
    // Blocks until the bus answers, so ConfirmClient belongs on a worker.
    const VnGVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus",
                                                          "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                          "NameHasOwner", g_variant_new("(s)", client.c_str()),
                                                          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                          nullptr));
    // Stays false if the call fails, so a client whose presence cannot be established is treated
    // as gone.
    gboolean present = FALSE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &present);
    // The question is asked after the references were recorded. If the client is still there, its
    // later departure finds them through the signal; if not, that signal may have passed already,
    // and they are released here.
    if (present) {
        std::lock_guard lock(mutex_);
        confirmedClients_.insert(client);
    } else {
        ClientLeft(client);
    }
}

bool CVnObjectServer::IsConfirmed(const std::string& client)
{
    std::lock_guard lock(mutex_);
    return confirmedClients_.contains(client);
}

void CVnObjectServer::OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                         GVariant* parameters, gpointer data)
{
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // Unique names start with a colon, and an empty new owner means that the connection is gone:
    // (":1.42", ":1.42", "") releases that client. New connections and changes of well-known names
    // are ignored.
    if (name[0] == ':' && newOwner[0] == '\0')
        static_cast<CVnObjectServer*>(data)->ClientLeft(name);
}

// Reached from the bus signal, a closed peer connection or ConfirmClient, possibly more than once
// for a client. Each part takes its record out as it goes, so a later run finds nothing left to
// release.
void CVnObjectServer::ClientLeft(const std::string& client)
{
    callers_.Forget(client);
    std::uint32_t locks = 0;
    {
        std::lock_guard lock(mutex_);
        confirmedClients_.erase(client);
        const auto held = serverLocks_.find(client);
        if (held != serverLocks_.end()) {
            locks = held->second;
            serverLocks_.erase(held);
        }
    }
    // The client's running calls are told to stop before its references go, so that they do not
    // keep working for someone who is no longer there.
    calls_.CancelCallsOf(client);
    CVnObjectRegistry::Dropped dropped;
    registry_.ReleaseClient(client, dropped);
    LetGo(std::move(dropped));
    // Runs after mutex_ is free and balances the locks the client took through the class factory
    // and did not give back.
    for (std::uint32_t i = 0; i < locks; ++i)
        if (hooks_.unlock)
            hooks_.unlock();
}

// Destructors may join threads; they never run on the bus thread. The objects learn at once that
// no client holds them, so that what they stop is stopped before the client's next call is served;
// they go a few milliseconds later, with the others let go meanwhile.
void CVnObjectServer::LetGo(CVnObjectRegistry::Dropped dropped)
{
    if (dropped.empty())
        return;
    CVnObjectRegistry::NotifyReleased(dropped);
    reaper_.Add(std::move(dropped));
}

// Destroys the objects on the calling thread, so it is meant for workers and for Stop; the
// connection's thread uses LetGo instead.
void CVnObjectServer::Discard(CVnObjectRegistry::Dropped& dropped)
{
    CVnObjectRegistry::NotifyReleased(dropped);
    dropped.clear();
}

std::shared_ptr<CVnClientCalls::Ticket> CVnObjectServer::Admit(const CallPtr& call, const std::string& interfaceName,
                                                               const std::string& member)
{
    // The catalog decides what counts as blocking: a member whose callers wait for the reply
    // without a timeout. Begin uses this to limit how many such calls one client may have open.
    const bool blocking = CVnInterfaceCatalog::Instance().HasNoReplyTimeout(interfaceName, member);
    std::shared_ptr<CVnClientCalls::Ticket> ticket = calls_.Begin(call->Sender(), call->Path(), blocking);
    if (!ticket) {
        const std::string message = "Client " + call->Sender() + " has " +
                                    std::to_string(CVnClientCalls::kMaxBlockingCalls) +
                                    " calls waiting already; " + interfaceName + "." + member + " refused.";
        LogMessage(VN_LOG_ERROR, "CVnObjectServer::Admit", message.c_str());
        ReturnFailure(call, VN_E_SERVER_BUSY);
    }
    return ticket;
}

gchar** CVnObjectServer::OnEnumerate(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                                     gpointer data)
{
    auto* self = static_cast<CVnObjectServer*>(data);
    // Introspection shows a client only the nodes it holds itself; other clients' objects do not
    // appear in the list.
    const std::vector<std::string> nodes = self->registry_.NodesHeldBy(objectPath, self->ClientOf(connection, sender));
    // The extra zeroed slot is the null terminator GDBus expects; GDBus frees the array and its
    // strings.
    gchar** result = g_new0(gchar*, nodes.size() + 1);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        result[i] = g_strdup(nodes[i].c_str());
    return result;
}

GDBusInterfaceInfo** CVnObjectServer::OnIntrospect(GDBusConnection*, const gchar*, const gchar* objectPath,
                                                   const gchar* node, gpointer data)
{
    auto* self = static_cast<CVnObjectServer*>(data);
    // Without a node the question is about the subtree's own path, which carries no interfaces.
    if (node == nullptr)
        return nullptr;
    // GDBus hands over either the subtree's path or the node's full path; both name one object.
    std::string path = objectPath;
    // A path ending in /Stream with node 7 becomes /Stream/7, while one that already ends in /7
    // stays as it is.
    if (!path.ends_with(std::string("/") + node))
        path += std::string("/") + node;
    std::set<std::string> interfaces = self->registry_.InterfacesOf(path);
    // InterfacesOf gives an empty set for an unknown path, and null tells GDBus that there is no
    // such object.
    if (interfaces.empty())
        return nullptr;
    interfaces.insert(VN_IFACE_UNKNOWN);
    interfaces.insert(VN_IFACE_DISPATCH);
    // Sized for the full set plus the terminator. The index moves on only when the catalog knows
    // an interface, so an unknown one leaves no gap that would end the list early.
    GDBusInterfaceInfo** result = g_new0(GDBusInterfaceInfo*, interfaces.size() + 1);
    std::size_t i = 0;
    for (const std::string& iface : interfaces)
        if (GDBusInterfaceInfo* info = CVnInterfaceCatalog::Instance().Find(iface))
            result[i++] = g_dbus_interface_info_ref(info);
    return result;
}

const GDBusInterfaceVTable* CVnObjectServer::OnDispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                        const gchar*, gpointer* outUserData, gpointer data)
{
    *outUserData = data;
    // The one table serves every node, and as a member of the server it stays valid for as long as
    // the subtrees are registered.
    return &static_cast<CVnObjectServer*>(data)->vtable_;
}
