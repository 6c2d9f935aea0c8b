/*
 * Builds the listener in steps: create the folder, let an object own it, open the socket, connect
 * the signal, start. Once the object owns the folder, a failure returns through the destructor,
 * which clears up. A peer must pass the mechanism check and then the user check before its
 * connection reaches accept_.
 */
#include "server/platform/VnDirectListener.h"

#include "platform/VnLog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
constexpr const char* kSocketName = "bus";
}  // namespace

std::unique_ptr<CVnDirectListener> CVnDirectListener::Start(const std::string& runtimeFolder, Accept accept,
                                                            std::string& failure)
{
    if (runtimeFolder.empty()) {
        failure = "no runtime folder ($XDG_RUNTIME_DIR is not set)";
        return nullptr;
    }
    // A new folder of this process's own, so that no other process (or user) chose its name or mode.
    std::string pattern = runtimeFolder + "/vnconduva-XXXXXX";
    // g_mkdtemp_full replaces the X's in the string itself, so from here on pattern holds the real
    // folder name.
    if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
        failure = "can't create a folder in " + runtimeFolder + ": " + std::strerror(errno);
        return nullptr;
    }
    // The constructor is private: this is the object's factory.
    std::unique_ptr<CVnDirectListener> listener(
        new CVnDirectListener(pattern, std::move(accept)));  // NOLINT(cppcoreguidelines-owning-memory)
    // A D-Bus address separates its parts with commas and semicolons, so the path has to be
    // escaped: a folder "a,b" becomes "a%2Cb".
    const VnGCharsPtr escaped(g_dbus_address_escape_value(listener->socketPath_.c_str()));
    listener->address_ = std::string("unix:path=") + escaped.get();
    const VnGCharsPtr guid(g_dbus_generate_guid());
    VnGErrorPtr error;
    listener->server_.reset(g_dbus_server_new_sync(listener->address_.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid.get(),
                                                   listener->observer_.get(), nullptr, VnOut(error)));
    if (!listener->server_) {
        failure = error ? error->message : "the socket can't be opened";
        return nullptr;  // the destructor removes the folder
    }
    g_signal_connect(listener->server_.get(), "new-connection", G_CALLBACK(&CVnDirectListener::OnNewConnection),
                     listener.get());
    g_dbus_server_start(listener->server_.get());
    return listener;
}

CVnDirectListener::CVnDirectListener(std::string folder, Accept accept)
    : folder_(std::move(folder)),
      socketPath_(folder_ + "/" + kSocketName),
      accept_(std::move(accept)),
      observer_(g_dbus_auth_observer_new())
{
    // Both handlers get no data, so the observer doesn't depend on this object's lifetime. Without
    // the second one GDBus would accept every authenticated peer.
    g_signal_connect(observer_.get(), "allow-mechanism", G_CALLBACK(&CVnDirectListener::OnAllowMechanism), nullptr);
    g_signal_connect(observer_.get(), "authorize-authenticated-peer", G_CALLBACK(&CVnDirectListener::OnAuthorizePeer),
                     nullptr);
}

CVnDirectListener::~CVnDirectListener()
{
    if (server_) {
        g_dbus_server_stop(server_.get());
        // A server that something else still references could otherwise call back into a destroyed
        // listener.
        g_signal_handlers_disconnect_by_data(server_.get(), this);
        server_.reset();
    }
    // GDBus removes the socket file when it stops; a server that never started leaves none.
    if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT)
        LogMessage(VN_LOG_WARNING, "CVnDirectListener::~CVnDirectListener", std::strerror(errno));
    // rmdir removes only an empty folder, so the socket file has to go first.
    if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT)
        LogMessage(VN_LOG_WARNING, "CVnDirectListener::~CVnDirectListener", std::strerror(errno));
}

// Only EXTERNAL: the kernel vouches for the peer's user. DBUS_COOKIE_SHA1 would trust files in
// the home folder, ANONYMOUS nobody.
gboolean CVnDirectListener::OnAllowMechanism(GDBusAuthObserver*, const gchar* mechanism, gpointer)
{
    return std::strcmp(mechanism, "EXTERNAL") == 0 ? TRUE : FALSE;
}

gboolean CVnDirectListener::OnAuthorizePeer(GDBusAuthObserver*, GIOStream*, GCredentials* credentials, gpointer)
{
    const uid_t own = ::getuid();
    // A user that can't be read comes back as -1, which equals no real user; as an unsigned 32-bit
    // uid_t it shows in the log as 4294967295.
    const uid_t peer =
        credentials != nullptr ? g_credentials_get_unix_user(credentials, nullptr) : static_cast<uid_t>(-1);
    if (credentials != nullptr && peer == own)
        return TRUE;
    const std::string message =
        credentials != nullptr ? "Connection on the direct socket refused: the peer belongs to user " +
                                     std::to_string(peer) + ", not to the server's user."
                               : std::string("Connection on the direct socket refused: the peer's user is not known.");
    LogMessage(VN_LOG_WARNING, "CVnDirectListener::Authorize", message.c_str());
    return FALSE;
}

gboolean CVnDirectListener::OnNewConnection(GDBusServer*, GDBusConnection* connection, gpointer self)
{
    // With exit-on-close set, GDBus raises SIGTERM when the peer hangs up; one client leaving must
    // not end the server.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    static_cast<CVnDirectListener*>(self)->accept_(connection);
    // TRUE claims the connection; accept_ has to take its own reference to keep it.
    return TRUE;
}
