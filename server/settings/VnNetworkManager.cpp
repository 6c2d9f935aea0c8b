#include "server/settings/VnNetworkManager.h"

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kProfileInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr int kCallTimeoutMs = 10000;

struct VariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

GDBusConnection* ConnectSystemBus()
{
    // A private connection: tests point $DBUS_SYSTEM_BUS_ADDRESS at a bus of their own, and a
    // shared singleton would outlive it.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address)
        return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

std::string StringIn(GVariant* dictionary, const char* key)
{
    const gchar* text = nullptr;
    return dictionary && g_variant_lookup(dictionary, key, "&s", &text) ? std::string(text) : std::string();
}

}  // namespace

CVnNetworkManager::CVnNetworkManager() : m_bus(ConnectSystemBus())
{
    if (!m_bus)
        return;
    Variant owner(Call("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                       "(b)", nullptr));
    gboolean present = FALSE;
    if (owner)
        g_variant_get(owner.get(), "(b)", &present);
    m_available = present;
}

GVariant* CVnNetworkManager::Call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                  const char* replyType, std::string* error)
{
    if (!m_bus) {
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    const bool toBus = g_str_equal(interface, "org.freedesktop.DBus");
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_bus.get(), toBus ? "org.freedesktop.DBus" : kService, path, interface,
                                                  method, parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &failure);
    if (failure) {
        if (error) {
            gchar* remote = g_dbus_error_get_remote_error(failure);
            g_dbus_error_strip_remote_error(failure);
            *error = failure->message;
            g_free(remote);
        }
        g_error_free(failure);
    }
    return reply;
}

GVariant* CVnNetworkManager::Property(const char* path, const char* interface, const char* name)
{
    Variant reply(Call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)",
                       nullptr));
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return value;
}

std::optional<std::uint32_t> CVnNetworkManager::State()
{
    Variant value(Property(kManagerPath, kManagerInterface, "State"));
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
        return std::nullopt;
    return g_variant_get_uint32(value.get());
}

std::vector<CVnNetworkManager::Profile> CVnNetworkManager::Profiles()
{
    std::vector<Profile> profiles;
    Variant list(Call(kSettingsPath, kSettingsInterface, "ListConnections", nullptr, "(ao)", nullptr));
    if (!list)
        return profiles;
    GVariantIter* paths = nullptr;
    const gchar* path = nullptr;
    g_variant_get(list.get(), "(ao)", &paths);
    while (g_variant_iter_next(paths, "&o", &path)) {
        Variant settings(Call(path, kProfileInterface, "GetSettings", nullptr, "(a{sa{sv}})", nullptr));
        if (!settings)
            continue;
        Variant all(g_variant_get_child_value(settings.get(), 0));
        Variant connection(g_variant_lookup_value(all.get(), "connection", G_VARIANT_TYPE("a{sv}")));
        profiles.push_back(Profile {path, StringIn(connection.get(), "id")});
    }
    g_variant_iter_free(paths);
    return profiles;
}

std::vector<CVnNetworkManager::ActiveConnection> CVnNetworkManager::ActiveConnections()
{
    std::vector<ActiveConnection> active;
    Variant list(Property(kManagerPath, kManagerInterface, "ActiveConnections"));
    if (!list || !g_variant_is_of_type(list.get(), G_VARIANT_TYPE("ao")))
        return active;
    GVariantIter paths;
    const gchar* path = nullptr;
    g_variant_iter_init(&paths, list.get());
    while (g_variant_iter_next(&paths, "&o", &path)) {
        Variant id(Property(path, kActiveInterface, "Id"));
        Variant state(Property(path, kActiveInterface, "State"));
        if (!id || !state || !g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING) ||
            !g_variant_is_of_type(state.get(), G_VARIANT_TYPE_UINT32))
            continue;
        active.push_back(ActiveConnection {path, g_variant_get_string(id.get(), nullptr), g_variant_get_uint32(state.get())});
    }
    return active;
}

std::optional<std::uint32_t> CVnNetworkManager::ActiveConnectionState(const std::string& activePath)
{
    for (const ActiveConnection& connection : ActiveConnections())
        if (connection.path == activePath)
            return connection.state;
    return std::nullopt;  // gone: NetworkManager forgets deactivated connections
}

bool CVnNetworkManager::Activate(const std::string& profilePath, std::string& activePath, std::string& error)
{
    Variant reply(Call(kManagerPath, kManagerInterface, "ActivateConnection",
                       g_variant_new("(ooo)", profilePath.c_str(), "/", "/"), "(o)", &error));
    if (!reply)
        return false;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    activePath = path;
    return true;
}

bool CVnNetworkManager::Deactivate(const std::string& activePath, std::string& error)
{
    Variant reply(Call(kManagerPath, kManagerInterface, "DeactivateConnection", g_variant_new("(o)", activePath.c_str()),
                       "()", &error));
    return reply != nullptr;
}
