/*
 * Tests dialing, hanging up and listing of connection profiles against a private D-Bus daemon on
 * which python-dbusmock plays NetworkManager. A test builds a NetworkManagerMock, which puts its
 * bus address into DBUS_SYSTEM_BUS_ADDRESS, then fills it with profiles and calls the connection
 * functions while the mock is alive. Results are checked through return codes, the state the mock
 * reports, the dialup memory and the log file. That memory belongs to the process, not to a test,
 * so the fixture hangs up and resets before each test and gives it a configuration folder of its
 * own.
 */
#include "server/settings/VnConduvaConnectionManager.h"
#include "server/settings/VnSessionConnection.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. Children get the current environment through it,
// and the mock needs that to find DBUS_SYSTEM_BUS_ADDRESS.
extern char** environ;

namespace {

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
// Interface for steering the mock itself, as opposed to kNm, which serves as both the bus name and
// the interface NetworkManager is known by.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// Starts args[0], looked up in PATH, and returns its process id or -1. A negative stdoutFd leaves
// the child with the test's own standard output.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    // The helpers' chatter goes nowhere, and a helper that outlives a crashed test holds no pipe
    // of the test runner open.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers lead into the strings of args, which outlive the spawn call; the const_cast is
    // needed only because posix_spawnp takes char* const[].
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int status = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno, and child holds a valid id
    // only when that number is 0.
    return status == 0 ? child : -1;
}

void Stop(pid_t child)
{
    // The test for a positive id matters: kill with -1 would signal every process the user may
    // signal, and 0 the test's own process group. Waiting reaps the child, so no zombie remains.
    if (child > 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
}

// A private bus standing in for the system bus, with NetworkManager mocked by python-dbusmock.
class NetworkManagerMock {
public:
    // The order is fixed: the daemon must print its address before the variable can be set, and
    // the variable must be set before the mock is spawned, as the mock inherits it. With false,
    // the bus runs but nobody owns NetworkManager's name.
    explicit NetworkManagerMock(bool withNetworkManager)
    {
        // mkdtemp writes the final name into this array, so it can't be a string literal.
        char pattern[] = "/tmp/vnnmtest.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        const std::string addressFile = folder_ + "/address";
        FILE* out = std::fopen(addressFile.c_str(), "w");
        daemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, ::fileno(out));
        // The daemon has its own copy of the descriptor, so closing this one doesn't disturb its
        // output.
        std::fclose(out);
        // The file stays empty until the daemon has printed its address, so it is opened anew each
        // round, 200 times 20 ms, or about 4 seconds at most.
        for (int i = 0; i < 200 && address_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream in(addressFile);
            std::getline(in, address_);
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        // A connection of its own rather than GLib's shared one, which is kept per process, while
        // each mock has a new bus with a new address.
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!withNetworkManager)
            return;
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "networkmanager"}, quiet);
        ::close(quiet);
        // Waits up to 250 times 20 ms, about 5 seconds plus the calls, because a method call sent
        // before the mock owns the name would have no receiver.
        for (int i = 0; i < 250 && !HasOwner(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Call(kNmPath, kMock, "AddEthernetDevice", g_variant_new("(ssu)", "mock_Ethernet1", "eth0", 100u));
    }
    ~NetworkManagerMock()
    {
        if (bus_)
            g_object_unref(bus_);
        // The mock goes before the daemon it is connected to, and the folder last. Without
        // NetworkManager mock_ is still -1, which Stop ignores.
        Stop(mock_);
        Stop(daemon_);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::filesystem::remove_all(folder_);
    }

    // Asks the bus daemon, not NetworkManager, so it gets an answer even when the name has no
    // owner. A failed call counts as not owned.
    bool HasOwner()
    {
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kNm),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        // Must be gboolean: g_variant_get writes an int-sized value for "b", more than a bool
        // holds.
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    // Calls a method on the mock's bus name and returns its first result if that is a string or an
    // object path, otherwise an empty string. An error marks the test as failed but lets it run
    // on. A floating args is consumed by the call.
    std::string Call(const char* path, const char* interface, const char* method, GVariant* args)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kNm, path, interface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        std::string first;
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        } else {
            if (g_variant_n_children(reply) > 0) {
                // The child is a reference of its own and is released separately, after its text
                // has been copied into first.
                GVariant* child = g_variant_get_child_value(reply, 0);
                if (g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH) || g_variant_is_of_type(child, G_VARIANT_TYPE_STRING))
                    first = g_variant_get_string(child, nullptr);
                g_variant_unref(child);
            }
            g_variant_unref(reply);
        }
        return first;
    }

    // Returns the object path of the new profile, the form ActivateByHand expects.
    std::string AddProfile(const char* id, const char* type = "vpn")
    {
        GVariantBuilder connection;
        g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&connection, "{sv}", "id", g_variant_new_string(id));
        g_variant_builder_add(&connection, "{sv}", "type", g_variant_new_string(type));
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
        // Adding a builder by pointer also ends it, so neither builder needs clearing. The result
        // is nested: "connection" maps to a dictionary with "id" and "type".
        g_variant_builder_add(&all, "{sa{sv}}", "connection", &connection);
        return Call("/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings", "AddConnection",
                    g_variant_new("(a{sa{sv}})", &all));
    }

    void SetOnline(bool online) { Call(kNmPath, kMock, "SetGlobalConnectionState", g_variant_new("(u)", online ? 70u : 20u)); }

    void ActivateByHand(const std::string& profile)
    {
        // Goes straight to the bus, past the connection manager, so the connection looks like
        // another program's. The two "/" name no particular device or object.
        Call(kNmPath, kNm, "ActivateConnection", g_variant_new("(ooo)", profile.c_str(), "/", "/"));
    }

    // Makes every activation fail as NetworkManager reports a missing secret.
    void FailActivations()
    {
        // Replaces the mock's ActivateConnection by a Python line, with "ooo" as input and "o" as
        // output signature. The exception's name and text become the D-Bus error, and its text is
        // what FailedDialWithAndWithoutUserInterface looks for in the log.
        Call(kNmPath, "org.freedesktop.DBus.Mock", "AddMethod",
             g_variant_new("(sssss)", kNm, "ActivateConnection", "ooo", "o",
                           "raise dbus.exceptions.DBusException('No secrets were provided', "
                           "name='org.freedesktop.NetworkManager.AgentManager.NoSecrets')"));
    }

    std::size_t ActiveCount() { return FindAll().size(); }

private:
    std::vector<std::string> FindAll()
    {
        std::vector<std::string> names;
        for (const auto& entry : GetPhonebookEntries())
            if (FindConnectionHandle(entry))
                names.push_back(entry);
        return names;
    }

    std::string folder_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    GDBusConnection* bus_ = nullptr;
};

// Sets just the fields that matter for dialing; interactive becomes the value 1 in m_SessionFlags.
CConfigData Settings(std::int32_t mode, const std::string& name, bool interactive = false)
{
    CConfigData data;
    data.m_DialMode = mode;
    data.m_DefaultConnection = name;
    data.m_SessionFlags = interactive ? 1 : 0;
    return data;
}

class DialupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vndialhome.XXXXXX";
        home_ = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        HangUpRememberedConnection();
        // Drops a dialog set by an earlier test, whose callback may refer to local variables of
        // that test.
        CVnConduvaConnectionManager::SetPhonebookDialog(nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Reads the whole log at the time of the call; a log that doesn't exist yet gives an empty
    // string, so a search in it finds nothing.
    std::string Log()
    {
        std::ifstream in(home_ + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string home_;
};

TEST_F(DialupTest, DialModesOnlineAndOffline)
{
    struct Case {
        const char* what;
        std::int32_t mode;
        bool online;
        const char* name;
        HRESULT expected;
        // Whether the call itself must bring up "VPN Office". S_OK alone doesn't tell: "required,
        // online" succeeds without dialing, "always, online" succeeds by dialing.
        bool dials;
    };
    const Case cases[] = {
        {"never, offline", DialNever, false, "VPN Office", VN_E_NO_NETWORK, false},
        {"never, online", DialNever, true, "VPN Office", S_OK, false},
        {"required, online", DialRequired, true, "VPN Office", S_OK, false},
        {"required, offline", DialRequired, false, "VPN Office", S_OK, true},
        {"required, offline, no name", DialRequired, false, "", VN_E_NO_NETWORK, false},
        {"required, offline, name in other case", DialRequired, false, "vpn office", VN_E_NO_NETWORK, false},
        {"always, online", DialAlways, true, "VPN Office", S_OK, true},
        {"always, no name, offline", DialAlways, false, "", VN_E_NO_NETWORK, false},
    };
    for (const Case& c : cases) {
        // A new mock for each case, so no profile, online state or active connection carries over
        // to the next row.
        NetworkManagerMock nm(true);
        nm.AddProfile("Wired connection 1", "802-3-ethernet");
        nm.AddProfile("VPN Office");
        nm.SetOnline(c.online);
        EXPECT_EQ(EnsureConnection(Settings(c.mode, c.name), 0), c.expected) << c.what;
        EXPECT_EQ(IsEntryConnected("VPN Office"), c.dials) << c.what;
        EXPECT_EQ(GetDialupMemory().connectionMade, c.dials) << c.what;
        // Has to happen while nm is alive, since the following check asks the same mock whether
        // the entry is gone.
        HangUpRememberedConnection();
        EXPECT_FALSE(IsEntryConnected("VPN Office")) << c.what << ": not hung up at teardown";
    }
}

TEST_F(DialupTest, AnEntryAlreadyConnectedIsRecordedButNeverHungUp)
{
    NetworkManagerMock nm(true);
    const std::string profile = nm.AddProfile("VPN Office");
    nm.ActivateByHand(profile);
    ASSERT_TRUE(IsEntryConnected("VPN Office"));
    EXPECT_EQ(EnsureConnection(Settings(DialAlways, "VPN Office"), 0), S_OK);
    // connectionMade is also true for an entry that was already up, so this flag alone doesn't say
    // who dialed. Hanging up clears it but leaves the foreign connection active.
    EXPECT_TRUE(GetDialupMemory().connectionMade);
    HangUpRememberedConnection();
    EXPECT_TRUE(IsEntryConnected("VPN Office"));
    EXPECT_NE(Log().find("Connection was created by another process."), std::string::npos);
    EXPECT_FALSE(GetDialupMemory().connectionMade);
}

TEST_F(DialupTest, FailedDialWithAndWithoutUserInterface)
{
    NetworkManagerMock nm(true);
    nm.AddProfile("VPN Office");
    nm.SetOnline(false);
    nm.FailActivations();
    // The last argument decides how the same failure is reported: false gives the silent error
    // code, true gives a cancellation, here without any dialog set.
    EXPECT_EQ(CVnConduvaConnectionManager::Connect("VPN Office", 0, false), VN_E_DIAL_FAILED_SILENT);
    EXPECT_NE(Log().find("No secrets were provided"), std::string::npos);
    EXPECT_EQ(CVnConduvaConnectionManager::Connect("VPN Office", 0, true), VN_E_DIAL_CANCELLED);
    EXPECT_NE(Log().find("User pressed \"Cancel\"."), std::string::npos);

    std::vector<std::string> offered;
    CVnConduvaConnectionManager::SetPhonebookDialog([&](const std::vector<std::string>& entries, OLE_HANDLE) {
        offered = entries;
        // An empty optional means that no entry was picked, which EnsureConnection reports as
        // cancelled.
        return std::optional<std::string>();
    });
    EXPECT_EQ(EnsureConnection(Settings(DialRequired, "VPN Office", true), 42), VN_E_DIAL_CANCELLED);
    EXPECT_EQ(offered, std::vector<std::string> {"VPN Office"});
}

TEST_F(DialupTest, UnknownNamesAndMissingHandles)
{
    NetworkManagerMock nm(true);
    nm.AddProfile("VPN Office");
    // Names are compared with case, so this spelling is unknown and gives 1 along with a log
    // entry.
    EXPECT_EQ(CVnConduvaConnectionManager::Connect("VPN OFFICE", 0, false), 1);
    EXPECT_NE(Log().find("Connection name not fîund."), std::string::npos);
    // The profile exists but was never activated; a handle is found only for an active connection.
    EXPECT_FALSE(FindConnectionHandle("VPN Office"));
}

TEST_F(DialupTest, WithoutNetworkManagerTheLibraryCountsAsMissing)
{
    // The bus answers but NetworkManager's name has no owner. That is reported as a missing
    // library, and EnsureConnection passes the same code on, while the phonebook is simply empty.
    NetworkManagerMock bus(false);
    EXPECT_EQ(CheckNetworkAlive(), VN_E_LIBRARY_MISSING);
    EXPECT_EQ(CVnConduvaConnectionManager::Connect("VPN Office", 0, false), VN_E_LIBRARY_MISSING);
    EXPECT_NE(Log().find("Faile to load RAS dll."), std::string::npos);
    EXPECT_TRUE(GetPhonebookEntries().empty());
    EXPECT_EQ(EnsureConnection(Settings(DialRequired, "VPN Office"), 0), VN_E_LIBRARY_MISSING);
}

TEST_F(DialupTest, PhonebookListsProfilesInOrder)
{
    NetworkManagerMock nm(true);
    // Twelve entries, because sorting by text would put "Profile 10" before "Profile 2"; fewer
    // than eleven would not show the difference from the order of adding.
    for (int i = 0; i < 12; ++i)
        nm.AddProfile(("Profile " + std::to_string(i)).c_str());
    const auto entries = GetPhonebookEntries();
    ASSERT_EQ(entries.size(), 12u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(entries[static_cast<std::size_t>(i)], "Profile " + std::to_string(i));
}

}  // namespace

namespace {

TEST_F(DialupTest, DefaultEntryIsTakenOnlyWhenTheProfileExists)
{
    NetworkManagerMock nm(true);
    nm.AddProfile("VPN Office");
    std::filesystem::create_directories(home_ + "/Varnel");
    for (const std::string name : {"VPN Office", "vpn office"}) {
        // Each round overwrites the file, and the temporary stream closes at the end of this
        // statement, so the text is on disk before GetRASDefault runs.
        std::ofstream(home_ + "/Varnel/registry.reg") << "Windows Registry Editor Version 5.00\n\n"
                                                      << "[HKEY_CURRENT_USER\\Software\\Varnel\\AutoDial]\n"
                                                      << "\"DefaultInternet\"=\"" << name << "\"\n";
        // A new record each round, otherwise the name accepted in the first round would still be
        // there when the second expects an empty one.
        CConfigData work;
        CVnSessionConnection connection(work);
        // S_OK in both rounds: a default entry without a matching profile is only logged and
        // leaves m_DefaultConnection empty.
        EXPECT_EQ(connection.GetRASDefault(), S_OK);
        EXPECT_EQ(work.m_DefaultConnection, name == "VPN Office" ? name : "") << name;
    }
    EXPECT_NE(Log().find("IE Settings [Ras DefaultConnection]: vpn office, May be you don't have such connection"),
              std::string::npos);
}

}  // namespace
