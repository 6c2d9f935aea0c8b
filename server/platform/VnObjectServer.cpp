#include "server/platform/VnObjectServer.h"

#include "server/host/VnLog.h"
#include "server/idl/VnInterfaceCatalog.h"
#include "server/platform/VnCallContext.h"
#include "server/platform/VnDBusProtocol.h"
#include "server/platform/VnInterfaceAdapter.h"

#include <new>
#include <strings.h>

namespace {

// (i status, results...) for a success.
GVariant* SuccessReply(HRESULT hr, GVariant* results)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add_value(&builder, g_variant_new_int32(hr));
    if (results != nullptr) {
        g_variant_ref_sink(results);
        const gsize count = g_variant_n_children(results);
        for (gsize i = 0; i < count; ++i)
            g_variant_builder_add_value(&builder, g_variant_get_child_value(results, i));
        g_variant_unref(results);
    }
    return g_variant_builder_end(&builder);
}

void ReturnFailure(GDBusMethodInvocation* invocation, HRESULT hr)
{
    g_dbus_method_invocation_return_dbus_error(invocation, VnErrorNameFor(hr).c_str(), VnErrorMessageFor(hr).c_str());
}

void ReturnOutcome(GDBusMethodInvocation* invocation, const VnCallOutcome& outcome)
{
    if (FAILED(outcome.hr)) {
        if (outcome.results != nullptr)
            g_variant_unref(g_variant_ref_sink(outcome.results));
        ReturnFailure(invocation, outcome.hr);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, SuccessReply(outcome.hr, outcome.results));
}

// Runs a member; an exception escaping an object becomes a failure, never a crash of the server.
VnCallOutcome RunGuarded(const CVnInterfaceAdapter::Handler& handler, IVnUnknown& object, GVariant* arguments,
                         CVnCallContext& context, const std::string& member)
{
    try {
        return handler(object, arguments, context);
    } catch (const std::bad_alloc&) {
        return {E_OUTOFMEMORY, nullptr};
    } catch (const std::exception& error) {
        const std::string method = "CVnObjectServer::" + member;
        LogMessage(VN_LOG_ERROR, method.c_str(), error.what());
        return {E_FAIL, nullptr};
    }
}

// An argument of IDispatch::Invoke, converted to the type the member declares.
GVariant* CoerceArgument(GVariant* boxed, const char* signature)
{
    if (std::string(signature) == "v")
        return g_variant_ref(boxed);
    GVariant* inner = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE(signature)))
        return inner;
    VnVariant value;
    const bool readable = VnVariantFromGVariant(inner, value);
    g_variant_unref(inner);
    if (!readable)
        return nullptr;
    const std::string type = signature;
    const auto asInteger = [&](gint64& out) {
        if (const auto* v = std::get_if<std::int32_t>(&value)) out = *v;
        else if (const auto* u = std::get_if<std::uint32_t>(&value)) out = *u;
        else if (const auto* x = std::get_if<std::int64_t>(&value)) out = *x;
        else if (const auto* b = std::get_if<bool>(&value)) out = *b ? 1 : 0;
        else return false;
        return true;
    };
    gint64 number = 0;
    if (type == "i" && asInteger(number) && number >= G_MININT32 && number <= G_MAXINT32)
        return g_variant_ref_sink(g_variant_new_int32(static_cast<gint32>(number)));
    if (type == "u" && asInteger(number) && number >= 0 && number <= G_MAXUINT32)
        return g_variant_ref_sink(g_variant_new_uint32(static_cast<guint32>(number)));
    if (type == "b" && asInteger(number))
        return g_variant_ref_sink(g_variant_new_boolean(number != 0));
    if (type == "s") {
        if (const auto* text = std::get_if<std::string>(&value))
            return g_variant_ref_sink(g_variant_new_string(text->c_str()));
    }
    return nullptr;
}

// The one result of a member as IDispatch::Invoke hands it back: a VARIANT (VT_EMPTY for none).
GVariant* InvokeResult(GVariant* results)
{
    if (results == nullptr || g_variant_n_children(results) == 0)
        return VnVariantToGVariant(VnVariant{});
    GVariant* first = g_variant_get_child_value(results, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_VARIANT))
        return first;
    GVariant* boxed = g_variant_new_variant(first);
    g_variant_unref(first);
    return boxed;
}

}  // namespace

CVnObjectServer::CVnObjectServer(GDBusConnection* connection, Hooks hooks)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      hooks_(std::move(hooks)),
      registry_({hooks_.lock, hooks_.unlock})
{
    vtable_.method_call = &CVnObjectServer::OnMethodCall;
    subtreeVtable_.enumerate = &CVnObjectServer::OnEnumerate;
    subtreeVtable_.introspect = &CVnObjectServer::OnIntrospect;
    subtreeVtable_.dispatch = &CVnObjectServer::OnDispatch;
}

CVnObjectServer::~CVnObjectServer()
{
    Stop();
    g_object_unref(connection_);
}

bool CVnObjectServer::Start(GError** error)
{
    const CVnInterfaceCatalog& catalog = CVnInterfaceCatalog::Instance();
    (void)CVnAdapterSet::Instance();
    for (const char* iface : {VN_IFACE_CLASS_FACTORY, VN_IFACE_CONDUVA, VN_IFACE_UNKNOWN, VN_IFACE_DISPATCH}) {
        const guint id = g_dbus_connection_register_object(connection_, VN_ROOT_PATH, catalog.Find(iface), &vtable_,
                                                           this, nullptr, error);
        if (id == 0)
            return false;
        objectIds_.push_back(id);
    }
    for (const char* kind : VN_OBJECT_KINDS) {
        const std::string path = std::string(VN_ROOT_PATH) + "/" + kind;
        const guint id = g_dbus_connection_register_subtree(connection_, path.c_str(), &subtreeVtable_,
                                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                            this, nullptr, error);
        if (id == 0)
            return false;
        subtreeIds_.push_back(id);
    }
    nameOwnerSubscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CVnObjectServer::OnNameOwnerChanged, this, nullptr);
    return true;
}

void CVnObjectServer::Stop()
{
    for (guint id : objectIds_)
        g_dbus_connection_unregister_object(connection_, id);
    for (guint id : subtreeIds_)
        g_dbus_connection_unregister_subtree(connection_, id);
    objectIds_.clear();
    subtreeIds_.clear();
    if (nameOwnerSubscription_ != 0)
        g_dbus_connection_signal_unsubscribe(connection_, nameOwnerSubscription_);
    nameOwnerSubscription_ = 0;
    pool_.WaitIdle();
    CVnObjectRegistry::Dropped dropped;
    registry_.ReleaseAll(dropped);
    dropped.clear();
    std::map<std::string, std::uint32_t> locks;
    {
        std::lock_guard lock(mutex_);
        locks.swap(serverLocks_);
    }
    for (const auto& [client, count] : locks)
        for (std::uint32_t i = 0; i < count; ++i)
            if (hooks_.unlock)
                hooks_.unlock();
}

void CVnObjectServer::OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* objectPath,
                                   const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data)
{
    auto* self = static_cast<CVnObjectServer*>(data);
    const std::string client = sender != nullptr ? sender : "";
    const std::string iface = interfaceName;
    const std::string method = methodName;
    if (iface == VN_IFACE_CLASS_FACTORY) {
        self->HandleClassFactory(client, method, parameters, invocation);
        return;
    }
    std::shared_ptr<IVnUnknown> object = self->registry_.ObjectFor(objectPath, client);
    if (!object) {
        ReturnFailure(invocation, E_ACCESSDENIED);  // only holders of a reference are answered
        return;
    }
    if (iface == VN_IFACE_UNKNOWN) {
        self->HandleUnknown(client, objectPath, method, parameters, invocation);
    } else if (iface == VN_IFACE_DISPATCH) {
        if (method == "GetTypeInfoCount")
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(iu)", S_OK, 0u));
        else if (method == "GetIDsOfNames")
            self->HandleGetIDsOfNames(objectPath, parameters, invocation);
        else
            self->ServeInvoke(object, client, objectPath, parameters, invocation);
    } else if (const CVnInterfaceAdapter* adapter = CVnAdapterSet::Instance().Find(iface);
               adapter != nullptr && self->registry_.InterfacesOf(objectPath).contains(iface)) {
        self->ServeMember(object, *adapter, client, method, invocation);
    } else {
        ReturnFailure(invocation, E_NOINTERFACE);
    }
}

void CVnObjectServer::HandleClassFactory(const std::string& sender, const std::string& method, GVariant* parameters,
                                         GDBusMethodInvocation* invocation)
{
    if (method == "CreateInstance") {
        ServeCreateInstance(sender, invocation);
        return;
    }
    gboolean lock = FALSE;
    g_variant_get(parameters, "(b)", &lock);
    {
        std::lock_guard guard(mutex_);
        auto& count = serverLocks_[sender];
        if (!lock && count == 0) {
            ReturnFailure(invocation, E_UNEXPECTED);
            return;
        }
        count += lock ? 1 : -1;
        if (count == 0)
            serverLocks_.erase(sender);
    }
    if (lock && hooks_.lock)
        hooks_.lock();
    if (!lock && hooks_.unlock)
        hooks_.unlock();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", S_OK));
    if (lock)
        pool_.Submit([this, sender] { ConfirmClient(sender); });
}

void CVnObjectServer::ServeCreateInstance(const std::string& sender, GDBusMethodInvocation* invocation)
{
    pool_.Submit([this, sender, invocation] {
        try {
            std::call_once(accessObjectCreated_, [this] {
                std::shared_ptr<IVnConduva> access = hooks_.createAccessObject();
                if (access)
                    registry_.SetAccessObject(access, VN_IFACE_CONDUVA);
            });
        } catch (const std::exception& error) {
            LogMessage(VN_LOG_ERROR, "CVnObjectServer::CreateInstance", error.what());
        }
        std::shared_ptr<IVnUnknown> access = registry_.AccessObject();
        if (!access) {
            ReturnFailure(invocation, E_FAIL);
            return;
        }
        const std::string path = registry_.Export(access, VN_IFACE_CONDUVA, "Object", sender);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(io)", S_OK, path.c_str()));
        ConfirmClient(sender);
    });
}

void CVnObjectServer::HandleUnknown(const std::string& sender, const std::string& path, const std::string& method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation)
{
    if (method == "AddRef") {
        const auto count = registry_.AddRef(path, sender);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", count.value_or(0)));
    } else if (method == "Release") {
        CVnObjectRegistry::Dropped dropped;
        const auto count = registry_.Release(path, sender, dropped);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", count.value_or(0)));
        LetGo(std::move(dropped));
    } else {
        const gchar* wanted = nullptr;
        g_variant_get(parameters, "(&s)", &wanted);
        const std::string name = std::string(wanted).find('.') == std::string::npos
                                     ? std::string(VN_INTERFACE_PREFIX) + wanted
                                     : std::string(wanted);
        std::set<std::string> interfaces = registry_.InterfacesOf(path);
        if (!interfaces.contains(name) && name != VN_IFACE_UNKNOWN && name != VN_IFACE_DISPATCH) {
            ReturnFailure(invocation, E_NOINTERFACE);
            return;
        }
        registry_.AddRef(path, sender);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(io)", S_OK, path.c_str()));
    }
}

void CVnObjectServer::HandleGetIDsOfNames(const std::string& path, GVariant* parameters,
                                          GDBusMethodInvocation* invocation)
{
    GVariantIter* names = nullptr;
    g_variant_get(parameters, "(as)", &names);
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    const std::vector<const CVnInterfaceAdapter*> adapters = AdaptersOf(path);
    const CVnInterfaceAdapter* found = nullptr;
    std::string member;
    bool unknown = false;
    const gchar* name = nullptr;
    for (int index = 0; g_variant_iter_next(names, "&s", &name); ++index) {
        if (index == 0) {
            std::optional<std::int32_t> id;
            for (const CVnInterfaceAdapter* adapter : adapters)
                if ((id = adapter->DispIdForName(name))) {
                    found = adapter;
                    member = *adapter->MemberForDispId(*id, 0);
                    break;
                }
            unknown = unknown || !id;
            g_variant_builder_add(&ids, "i", id.value_or(-1));
            continue;
        }
        // Further names are the member's parameters: their positions.
        std::int32_t position = -1;
        GDBusMethodInfo* info = found ? g_dbus_interface_info_lookup_method(found->Info(), member.c_str()) : nullptr;
        for (GDBusArgInfo** arg = info ? info->in_args : nullptr; arg != nullptr && *arg != nullptr; ++arg)
            if (strcasecmp((*arg)->name, name) == 0)
                position = static_cast<std::int32_t>(arg - info->in_args);
        unknown = unknown || position < 0;
        g_variant_builder_add(&ids, "i", position);
    }
    g_variant_iter_free(names);
    GVariant* result = g_variant_builder_end(&ids);
    if (unknown) {
        g_variant_unref(g_variant_ref_sink(result));
        ReturnFailure(invocation, DISP_E_UNKNOWNNAME);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i@ai)", S_OK, result));
}

std::vector<const CVnInterfaceAdapter*> CVnObjectServer::AdaptersOf(const std::string& path) const
{
    std::vector<const CVnInterfaceAdapter*> adapters;
    for (const std::string& iface : registry_.InterfacesOf(path))
        if (const CVnInterfaceAdapter* adapter = CVnAdapterSet::Instance().Find(iface))
            adapters.push_back(adapter);
    return adapters;
}

void CVnObjectServer::ServeMember(const std::shared_ptr<IVnUnknown>& object, const CVnInterfaceAdapter& adapter,
                                  const std::string& sender, const std::string& member,
                                  GDBusMethodInvocation* invocation)
{
    const CVnInterfaceAdapter::Handler* handler = adapter.Find(member);
    if (handler == nullptr || !adapter.IsImplementedBy(*object)) {
        ReturnFailure(invocation, DISP_E_MEMBERNOTFOUND);
        return;
    }
    pool_.Submit([this, object, handler, sender, member, invocation] {
        CVnCallContext context(registry_, sender);
        const VnCallOutcome outcome =
            RunGuarded(*handler, *object, g_dbus_method_invocation_get_parameters(invocation), context, member);
        if (FAILED(outcome.hr)) {
            CVnObjectRegistry::Dropped dropped;
            context.Rollback(dropped);
            dropped.clear();
        }
        const bool handedOut = context.HandedOutAny();
        ReturnOutcome(invocation, outcome);
        if (handedOut)
            ConfirmClient(sender);
    });
}

void CVnObjectServer::ServeInvoke(const std::shared_ptr<IVnUnknown>& object, const std::string& sender,
                                  const std::string& path, GVariant* parameters, GDBusMethodInvocation* invocation)
{
    gint32 dispId = 0;
    guint32 flags = 0;
    GVariant* arguments = nullptr;
    g_variant_get(parameters, "(iu@av)", &dispId, &flags, &arguments);
    const CVnInterfaceAdapter* adapter = nullptr;
    std::optional<std::string> member;
    for (const CVnInterfaceAdapter* candidate : AdaptersOf(path))
        if ((member = candidate->MemberForDispId(dispId, flags))) {
            adapter = candidate;
            break;
        }
    GDBusMethodInfo* info = adapter ? g_dbus_interface_info_lookup_method(adapter->Info(), member->c_str()) : nullptr;
    if (info == nullptr || adapter->Find(*member) == nullptr) {
        g_variant_unref(arguments);
        ReturnFailure(invocation, DISP_E_MEMBERNOTFOUND);
        return;
    }
    std::size_t expected = 0;
    while (info->in_args != nullptr && info->in_args[expected] != nullptr)
        ++expected;
    if (g_variant_n_children(arguments) != expected) {
        g_variant_unref(arguments);
        ReturnFailure(invocation, DISP_E_BADPARAMCOUNT);
        return;
    }
    std::vector<GVariant*> converted;
    bool mismatch = false;
    for (std::size_t i = 0; i < expected; ++i) {
        GVariant* boxed = g_variant_get_child_value(arguments, i);
        GVariant* value = CoerceArgument(boxed, info->in_args[i]->signature);
        g_variant_unref(boxed);
        if (value == nullptr) {
            mismatch = true;
            break;
        }
        converted.push_back(value);
    }
    g_variant_unref(arguments);
    if (mismatch) {
        for (GVariant* value : converted)
            g_variant_unref(value);
        ReturnFailure(invocation, DISP_E_TYPEMISMATCH);
        return;
    }
    GVariant* tuple = g_variant_ref_sink(g_variant_new_tuple(converted.data(), converted.size()));
    for (GVariant* value : converted)
        g_variant_unref(value);
    const CVnInterfaceAdapter::Handler* handler = adapter->Find(*member);
    pool_.Submit([this, object, handler, sender, name = *member, tuple, invocation] {
        CVnCallContext context(registry_, sender);
        VnCallOutcome outcome = RunGuarded(*handler, *object, tuple, context, name);
        g_variant_unref(tuple);
        if (FAILED(outcome.hr)) {
            CVnObjectRegistry::Dropped dropped;
            context.Rollback(dropped);
            ReturnOutcome(invocation, outcome);
            return;
        }
        if (outcome.results != nullptr)
            g_variant_ref_sink(outcome.results);
        GVariant* result = InvokeResult(outcome.results);
        if (outcome.results != nullptr)
            g_variant_unref(outcome.results);
        const bool handedOut = context.HandedOutAny();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i@v)", outcome.hr, result));
        if (handedOut)
            ConfirmClient(sender);
    });
}

// A client that left before its first reference was recorded would otherwise keep its objects.
void CVnObjectServer::ConfirmClient(const std::string& client)
{
    {
        std::lock_guard lock(mutex_);
        if (confirmedClients_.contains(client))
            return;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", client.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean present = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    if (present) {
        std::lock_guard lock(mutex_);
        confirmedClients_.insert(client);
    } else {
        ClientLeft(client);
    }
}

void CVnObjectServer::OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                         GVariant* parameters, gpointer data)
{
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (name[0] == ':' && newOwner[0] == '\0')
        static_cast<CVnObjectServer*>(data)->ClientLeft(name);
}

void CVnObjectServer::ClientLeft(const std::string& client)
{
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
    CVnObjectRegistry::Dropped dropped;
    registry_.ReleaseClient(client, dropped);
    LetGo(std::move(dropped));
    for (std::uint32_t i = 0; i < locks; ++i)
        if (hooks_.unlock)
            hooks_.unlock();
}

// Destructors may join threads; they never run on the bus thread.
void CVnObjectServer::LetGo(CVnObjectRegistry::Dropped dropped)
{
    if (dropped.empty())
        return;
    auto owned = std::make_shared<CVnObjectRegistry::Dropped>(std::move(dropped));
    pool_.Submit([owned] { owned->clear(); });
}

gchar** CVnObjectServer::OnEnumerate(GDBusConnection*, const gchar* sender, const gchar* objectPath, gpointer data)
{
    auto* self = static_cast<CVnObjectServer*>(data);
    const std::vector<std::string> nodes = self->registry_.NodesHeldBy(objectPath, sender ? sender : "");
    gchar** result = g_new0(gchar*, nodes.size() + 1);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        result[i] = g_strdup(nodes[i].c_str());
    return result;
}

GDBusInterfaceInfo** CVnObjectServer::OnIntrospect(GDBusConnection*, const gchar*, const gchar* objectPath,
                                                   const gchar* node, gpointer data)
{
    auto* self = static_cast<CVnObjectServer*>(data);
    if (node == nullptr)
        return nullptr;
    const std::string path = std::string(objectPath) + "/" + node;
    std::set<std::string> interfaces = self->registry_.InterfacesOf(path);
    if (interfaces.empty())
        return nullptr;
    interfaces.insert(VN_IFACE_UNKNOWN);
    interfaces.insert(VN_IFACE_DISPATCH);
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
    return &static_cast<CVnObjectServer*>(data)->vtable_;
}
