// Automatic discovery through the DHCP lease NetworkManager reports, on a private system bus
// with python-dbusmock's NetworkManager, and the whole automatic mode against an origin.
// Its own executable: the process's system-bus connection is set up once.
#include "server/settings/VnAutoProxyHelper.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "tests/proxy/VnProxyTestSupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace {

using vntest::Origin;
using vntest::ScratchFolder;

// Both the wait for the bus name and the calls to the mock use this name, so the fixture talks to
// the same owner it waited for.
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";

// A child process this test started; stopped and reaped with the object.
class Child {
public:
    Child() = default;
    // Copying is off because two objects holding one pid would both signal and wait for the same
    // process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts the command; with firstLine, the first line it prints is read into it.
    bool Start(std::vector<std::string> args, std::string* firstLine = nullptr)
    {
        // The pointers in this array refer into `args`. It is taken by value, so the strings are
        // writable and stay alive until the spawn has returned.
        std::vector<gchar*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // The spawn call finds the end of the argument list by this null entry.
        argv.push_back(nullptr);
        gint out = -1;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself and the waitpid in
        // Stop would have nothing to collect. Output is discarded unless a first line is wanted;
        // then stdout comes through a pipe and stderr stays that of the test.
        const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                       (firstLine ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL));
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, nullptr, nullptr,
                                      &pid_, nullptr, firstLine ? &out : nullptr, nullptr, nullptr))
            return false;
        if (firstLine) {
            // Reading one byte at a time stops exactly at the newline, which is not stored. End of
            // file also ends the loop, so a command that exits without printing leaves an empty
            // string, and SetUp checks for that.
            char c = 0;
            while (::read(out, &c, 1) == 1 && c != '\n')
                *firstLine += c;
            ::close(out);
        }
        return true;
    }

    void Stop()
    {
        // The guard matters beyond skipping work: kill with pid 0 would signal the whole process
        // group of the test.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Clearing the pid makes a second Stop harmless, such as the one from the destructor, when
        // the number may already belong to another process.
        pid_ = 0;
    }

private:
    GPid pid_ = 0;
};

// Lets a unique_ptr own a GObject by giving back its one reference instead of calling delete.
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Builds the private bus in a fixed order: the daemon, its address in the environment, the mock
// that inherits that environment, then the fixture's own connection for steering the mock. A
// failed assertion in SetUp keeps the test body from running.
class DhcpDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string address;
        // With --nofork the daemon stays the direct child, so the stored pid is the one Stop has
        // to signal. Its first output line is the address.
        ASSERT_TRUE(bus_.Start({"dbus-daemon", "--session", "--nofork", "--print-address"}, &address));
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(nm_.Start({"/usr/bin/python3", "-m", "dbusmock", "--template", "networkmanager", "--system"}));
        // This is a separate connection, not GLib's shared system-bus one, so the fixture's calls
        // don't set that one up ahead of the code under test.
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        ASSERT_TRUE(connection_);
        ASSERT_TRUE(WaitForNetworkManager());
    }

    // The mock claims its name once its template is loaded; give it up to a minute.
    bool WaitForNetworkManager()
    {
        // 600 attempts with 100 ms between them make the minute. A call without a reply counts as
        // "not owned yet" and is tried again.
        for (int attempt = 0; attempt < 600; ++attempt) {
            GVariant* reply = g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kNm),
                                                          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The parameters arrive as a floating value, which the call consumes. ASSERT_TRUE leaves only
    // this method, so a caller such as AddLease goes on with its next step after a failure.
    void Call(const char* path, const char* interface, const char* method, GVariant* parameters)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), kNm, path, interface, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_TRUE(reply) << method << ": " << (error ? error->message : "");
        g_variant_unref(reply);
    }

    // An active connection whose DHCPv4 lease carries the given options.
    void AddLease(GVariant* options)
    {
        const char* lease = "/org/freedesktop/NetworkManager/DHCP4Config/1";
        const char* active = "/org/freedesktop/NetworkManager/ActiveConnection/1";
        // The lease object comes first, then the active connection that points to it, and last the
        // manager's property that lists the connection. At each step the path referred to already
        // exists.
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "Options", options);
        // The null for `a(ssss)` gives an empty method list. g_variant_new also uses up the
        // builder, so it has to be initialised again before the second object.
        Call(kNmPath, "org.freedesktop.DBus.Mock", "AddObject",
             g_variant_new("(ssa{sv}a(ssss))", lease, "org.freedesktop.NetworkManager.DHCP4Config", &props, nullptr));
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "Dhcp4Config", g_variant_new_object_path(lease));
        Call(kNmPath, "org.freedesktop.DBus.Mock", "AddObject",
             g_variant_new("(ssa{sv}a(ssss))", active, "org.freedesktop.NetworkManager.Connection.Active", &props,
                           nullptr));
        const char* paths[] = {active};
        // Set replaces the whole property, so afterwards the list holds just this one connection.
        Call(kNmPath, "org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", kNm, "ActiveConnections", g_variant_new_objv(paths, 1)));
    }

    // Returns a floating dictionary that AddLease takes over when it adds it to its builder.
    GVariant* WpadOption(const std::string& url)
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "wpad", g_variant_new_string(url.c_str()));
        g_variant_builder_add(&options, "{sv}", "ip_address", g_variant_new_string("10.0.0.5"));
        return g_variant_builder_end(&options);
    }

    // Members are destroyed in reverse order: the connection goes first, then the mock, then the
    // bus both were using, and the origin and folder last.
    ScratchFolder folder_;
    Origin origin_;
    Child bus_;
    Child nm_;
    std::unique_ptr<GDBusConnection, GObjectDeleter> connection_;
};

TEST_F(DhcpDiscovery, AutomaticModeFindsDownloadsOnceAndEvaluates)
{
    // A host without a dot goes direct and any other gets the proxy, so the test can tell from the
    // answer that the script really ran with the right host.
    origin_.Serve("/wpad.dat", "function FindProxyForURL(url, host) {"
                               "  return isPlainHostName(host) ? 'DIRECT' : 'PROXY wpad-proxy:3128'; }");
    AddLease(WpadOption(origin_.Url("/wpad.dat")));

    std::string url;
    ASSERT_TRUE(CVnAutoProxyHelper::DetectAutoProxyUrl(url));
    EXPECT_EQ(url, origin_.Url("/wpad.dat"));

    CConfigData config = CConfigData::Defaults();
    config.m_ProxyMode = ProxyAuto;
    for (int round = 0; round < 3; ++round) {
        std::string proxy;
        // The old text proves that the call clears the bypass list and doesn't just leave it
        // untouched.
        std::string bypass = "stale";
        EXPECT_EQ(CVnProxyConfigHelper::GetProxyAddress(config, "http://www.example.com/", proxy, bypass), S_OK);
        EXPECT_EQ(proxy, "wpad-proxy:3128");
        EXPECT_EQ(bypass, "");
        // "intranet" has no dot, so the script says DIRECT, which is reported as S_FALSE and not
        // as a proxy.
        EXPECT_EQ(CVnProxyConfigHelper::GetProxyAddress(config, "http://intranet/", proxy, bypass), S_FALSE);
        EXPECT_EQ(folder_.TempFileCount(), 0u);
    }
    // Overlapping resolutions share the one download and each work on their own copy.
    const auto resolve = [&](int& matches) {
        // Each thread counts in its own integer, so no lock is needed; the sums are read only
        // after both joins.
        for (int i = 0; i < 5; ++i) {
            std::string proxy;
            std::string bypass;
            CVnProxyConfigHelper::GetProxyAddress(config, "http://www.example.com/", proxy, bypass);
            matches += proxy == "wpad-proxy:3128";
        }
    };
    int first = 0;
    int second = 0;
    std::thread a(resolve, std::ref(first));
    std::thread b(resolve, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first + second, 10);
    EXPECT_EQ(folder_.TempFileCount(), 0u);
    // Discovery runs every time; the script itself was fetched once for the process.
    EXPECT_EQ(origin_.Hits("/wpad.dat"), 1);
    EXPECT_NE(folder_.Log().find("GetProxyAuto failed. Error code: 1."), std::string::npos);
}

}  // namespace
