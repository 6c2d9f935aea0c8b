// The access object as clients reach it over a real bus: the client library, a raw D-Bus client,
// calls by dispatch id, and two servers on two private buses.
#include "client/VnConduvaClient.h"
#include "platform/VnDBusProtocol.h"
#include "tests/support/VnTestBus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keys of the ten stored fields, which the two-bus test reads back from both servers. A field
// missing here would be copied without a check. Keys match by exact case, so "Proxy/Port" would be
// refused.
const char* const kKeys[] = {
    "proxy/useSystemProxy", "proxy/mode",  "proxy/address", "proxy/port",
    "proxy/exclude",        "proxy/noLocal", "proxy/script", "dialup/useSystemConnection",
    "dialup/mode",          "dialup/dialConnectionName",
};

// Gives an empty string when the file doesn't exist, because the stream fails to open and the
// iterator is at its end at once. The tests use "" in this sense: nothing has been saved.
std::string ConfigFileOf(const CVnTestBus& bus)
{
    std::ifstream in(bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.xml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A function that returns a value can't use ASSERT, so a failed step is recorded and the object is
// returned all the same. Tests that would go wrong with an empty object check it with ASSERT_TRUE
// first.
CVnConduvaClient Connect(const CVnTestBus& bus)
{
    std::shared_ptr<CVnClientConnection> connection;
    EXPECT_EQ(CVnClientConnection::Open(bus.Address(), connection), S_OK);
    CVnConduvaClient access;
    EXPECT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
    return access;
}

std::string Value(const CVnConduvaClient& access, const std::string& key)
{
    // The start value tells a call that succeeds without writing its result from one that returns
    // an empty text.
    std::string value = "unset";
    EXPECT_EQ(access.GetConfigurationValue(key, value), S_OK) << key;
    return value;
}

class ConfigBusTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test has a bus of its own.
    // Tests that expect default values or no saved file depend on this.
    CVnTestBus bus_;
};

TEST_F(ConfigBusTest, ClientLibraryReachesEveryConfigurationMember)
{
    CVnConduvaClient access = Connect(bus_);
    ASSERT_TRUE(access);
    // Nothing has been set or saved yet, so this is the default.
    EXPECT_EQ(Value(access, "proxy/port"), "8080");

    // Holds XML markup and a two-byte UTF-8 letter. It must cross the bus unchanged both ways and
    // be escaped in the file alone.
    const std::string marked = "a<b&c \xC3\xBC";
    EXPECT_EQ(access.SetConfigurationValue("proxy/address", marked), S_OK);
    EXPECT_EQ(Value(access, "proxy/address"), marked);

    // The number fits into 32 bits and the set succeeds, yet reading it gives S_FALSE and an empty
    // text. The raw client test meets the same with "-123456789", which is also ten characters
    // long.
    EXPECT_EQ(access.SetConfigurationValue("proxy/port", "1234567890"), S_OK);
    std::string wide = "unset";
    EXPECT_EQ(access.GetConfigurationValue("proxy/port", wide), S_FALSE);
    EXPECT_EQ(wide, "");
    // Puts back a port that can be read, since the check after the load below expects 3128.
    EXPECT_EQ(access.SetConfigurationValue("proxy/port", "3128"), S_OK);

    std::string unknown;
    EXPECT_EQ(access.GetConfigurationValue("Proxy/Port", unknown), E_INVALIDARG);
    EXPECT_EQ(access.SetConfigurationValue("proxy/Port", "1"), E_INVALIDARG);

    EXPECT_EQ(access.SaveConfiguration(), S_OK);
    EXPECT_NE(ConfigFileOf(bus_).find("<Address>a&lt;b&amp;c \xC3\xBC</Address>"), std::string::npos)
        << ConfigFileOf(bus_);
    // Changes the value in memory after the save. The load must bring back the saved text, which
    // proves that it reads the file again and doesn't keep the current record.
    EXPECT_EQ(access.SetConfigurationValue("proxy/address", "unsaved"), S_OK);
    EXPECT_EQ(access.LoadConfiguration(), S_OK);
    EXPECT_EQ(Value(access, "proxy/address"), marked);
    EXPECT_EQ(Value(access, "proxy/port"), "3128");

    VnVariant version;
    EXPECT_EQ(access.GetInfo(std::string("Version"), version), S_OK);
    EXPECT_EQ(version, VnVariant(std::string("1.73.02.0125")));

    CVnClientObject extension;
    // An extension id that isn't known is no error: the call gives S_OK with a null object, so
    // callers must test IsNull() and not just the status.
    EXPECT_EQ(access.GetExtensionInterface("{5C1E0D63-8A7B-4E2F-9D41-3B6A2F7C9E15}", extension), S_OK);
    EXPECT_TRUE(extension.IsNull());
}

// The server of this build finds no dialogs module on its search path: the call fails clearly,
// and the server goes on serving with its settings unchanged.
TEST_F(ConfigBusTest, DialogWithoutItsModuleFailsAndTheServerGoesOn)
{
    CVnConduvaClient access = Connect(bus_);
    // The settings are still the defaults here, so a server that crashed and was started again
    // would show the same "_xmlconfig". Comparing the process id rules that out.
    const std::optional<pid_t> server = bus_.ServerPid();
    const std::string before = Value(access, "_xmlconfig");
    EXPECT_EQ(access.ShowConfigurationDialog(0), VN_E_LIBRARY_MISSING);
    EXPECT_EQ(Value(access, "_xmlconfig"), before);
    EXPECT_EQ(bus_.ServerPid(), server);
    EXPECT_EQ(ConfigFileOf(bus_), "");
}

TEST_F(ConfigBusTest, CheckShutdownEndsTheServerWithTheLastRelease)
{
    CVnConduvaClient access = Connect(bus_);
    // The id has to be fetched while the server runs; once it has left the bus there is nothing to
    // ask for.
    const std::optional<pid_t> server = bus_.ServerPid();
    ASSERT_TRUE(server);
    // Starts at 0 so that the 1 expected below can come from nowhere but the call.
    std::int8_t result = 0;
    EXPECT_EQ(access.CheckShutdown(result), S_OK);
    EXPECT_EQ(result, 1);
    // The server answers CheckShutdown first and ends when this reference, the last one, is given
    // up.
    access.Release();
    EXPECT_TRUE(CVnTestBus::WaitForExit(*server)) << "the server lingers after CheckShutdown";
}

// The status of a success travels as the first value of the reply, S_FALSE included.
TEST_F(ConfigBusTest, RawClientSeesTheStatusOfEveryValue)
{
    GDBusConnection* client = bus_.Connect();
    GError* error = nullptr;
    // All calls share one GError pointer. GLib wants it to be null at the start of a call, so it
    // is cleared at the end of each, after its message has been copied. The call takes over the
    // floating arguments, so they aren't freed here.
    auto call = [&](const char* iface, const char* member, GVariant* arguments) {
        GVariant* reply = g_dbus_connection_call_sync(client, VN_BUS_NAME, VN_ROOT_PATH, iface, member, arguments,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        std::string printed;
        if (reply) {
            // FALSE leaves out type annotations: a status prints as plain 0, and a reply of one
            // value as "(0,)" with the comma of a one-element tuple.
            gchar* text = g_variant_print(reply, FALSE);
            printed = text;
            g_free(text);
            g_variant_unref(reply);
        } else {
            printed = std::string("error: ") + error->message;
        }
        g_clear_error(&error);
        return printed;
    };
    EXPECT_EQ(call(VN_IFACE_CLASS_FACTORY, "CreateInstance", nullptr), "(0, '/de/varnel/VnConduva')");
    EXPECT_EQ(call(VN_IFACE_CONDUVA, "GetConfigurationValue", g_variant_new("(s)", "proxy/exclude")),
              "(0, 'localhost')");
    EXPECT_EQ(call(VN_IFACE_CONDUVA, "SetConfigurationValue", g_variant_new("(ss)", "dialup/mode", "-123456789")),
              "(0,)");
    // S_FALSE is a success, so it arrives as an ordinary reply with status 1 and an empty text,
    // not as a D-Bus error.
    EXPECT_EQ(call(VN_IFACE_CONDUVA, "GetConfigurationValue", g_variant_new("(s)", "dialup/mode")), "(1, '')");
    // A failing status has no reply value. It becomes a D-Bus error whose name gives the kind and
    // whose message starts with the code, here that of E_INVALIDARG.
    EXPECT_EQ(call(VN_IFACE_CONDUVA, "GetConfigurationValue", g_variant_new("(s)", "dialup/Mode")),
              "error: GDBus.Error:de.varnel.VnConduva.Error.InvalidArg: 0x80070057 One or more arguments are invalid");
    g_object_unref(client);
}

TEST_F(ConfigBusTest, InvokeByDispatchIdGivesTheNamedCallsResult)
{
    CVnConduvaClient access = Connect(bus_);
    std::vector<std::int32_t> ids;
    ASSERT_EQ(access.GetIDsOfNames({"GetConfigurationValue"}, ids), S_OK);
    // Clients may call by number without asking for the name first, so the ids used in this test
    // are part of the interface and must not move.
    EXPECT_EQ(ids, std::vector<std::int32_t> {0x60020001});

    VnVariant result;
    EXPECT_EQ(access.Invoke(0x60020002, VN_DISPATCH_METHOD, {std::string("proxy/exclude"), std::string("a;<b>")},
                            result),
              S_OK);
    // Read through the named call, to show that the id reached the setter and that its two
    // arguments arrived in the order key, value.
    EXPECT_EQ(Value(access, "proxy/exclude"), "a;<b>");

    struct Case {
        const char* key;
    } cases[] = {{"proxy/exclude"}, {"proxy/port"}, {"_xmlconfig"}};
    // The named call comes first and sets what the call by id must match, in status and value. The
    // variant is reused, but the three keys give different texts, so a result left over from the
    // round before would be noticed.
    for (const Case& c : cases) {
        std::string named;
        const HRESULT namedResult = access.GetConfigurationValue(c.key, named);
        EXPECT_EQ(access.Invoke(0x60020001, VN_DISPATCH_METHOD, {std::string(c.key)}, result), namedResult);
        EXPECT_EQ(result, VnVariant(named)) << c.key;
    }
    // An incomplete key: no particular status is demanded, just the same one from both ways of
    // calling.
    std::string ignored;
    EXPECT_EQ(access.Invoke(0x60020001, VN_DISPATCH_METHOD, {std::string("proxy")}, result),
              access.GetConfigurationValue("proxy", ignored));
    // The compiler may evaluate the two calls in either order. That does no harm, as both save the
    // same settings, and the loads on the next line then find a file.
    EXPECT_EQ(access.Invoke(0x60020007, VN_DISPATCH_METHOD, {}, result), access.SaveConfiguration());
    EXPECT_EQ(access.Invoke(0x60020008, VN_DISPATCH_METHOD, {}, result), access.LoadConfiguration());
}

// "_xmlconfig" read from one server and written to another copies every stored field.
TEST(ConfigTwoBusesTest, XmlConfigCopiesTheRecordToAnotherServer)
{
    CVnTestBus first;
    CVnTestBus second;
    CVnConduvaClient source = Connect(first);
    CVnConduvaClient target = Connect(second);
    // With one server behind both buses the copy would succeed without copying anything.
    ASSERT_NE(first.ServerPid(), second.ServerPid());

    // The values move the record away from its defaults, for example the port from 8080 to 3128.
    // Markup characters and a non-ASCII name make the copy depend on escaping and reading back
    // correctly.
    const std::pair<const char*, const char*> changes[] = {
        {"proxy/useSystemProxy", "false"}, {"proxy/mode", "2"},      {"proxy/address", "proxy.intra&co"},
        {"proxy/port", "3128"},            {"proxy/exclude", "<local>;*.intra"}, {"proxy/noLocal", "false"},
        {"proxy/script", "http://wpad/wpad.dat"}, {"dialup/useSystemConnection", "false"}, {"dialup/mode", "0"},
        {"dialup/dialConnectionName", "B\xC3\xBCro VPN"},
    };
    for (const auto& [key, value] : changes)
        ASSERT_EQ(source.SetConfigurationValue(key, value), S_OK) << key;

    EXPECT_EQ(target.SetConfigurationValue("_xmlconfig", Value(source, "_xmlconfig")), S_OK);
    for (const char* key : kKeys)
        EXPECT_EQ(Value(target, key), Value(source, key)) << key;

    EXPECT_EQ(target.SaveConfiguration(), S_OK);
    // The saved file equals the "_xmlconfig" text byte for byte, so a change to the written format
    // shows up in both places.
    EXPECT_EQ(ConfigFileOf(second), Value(source, "_xmlconfig"));
    EXPECT_EQ(ConfigFileOf(first), "") << "the source server saved nothing";
}

}  // namespace

namespace {

std::string DataFolderOf(const CVnTestBus& bus) { return bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration"; }

// The names in the folder that look like the configuration file's temporary files.
std::vector<std::string> TemporaryFilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so the folder must exist before this is
    // called.
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename();
        // The prefix has 14 characters, so a match is exactly 20 long. "VnConduva.xml.Stale1"
        // counts; "VnConduva.xml.keep" and "VnConduva.xml.Abc12" are too short.
        if (name.rfind("VnConduva.xml.", 0) == 0 && name.size() == std::string("VnConduva.xml.").size() + 6)
            names.push_back(name);
    }
    return names;
}

}  // namespace

// A configuration file kept with the user's dotfiles is a link; saving replaces the file it
// names, and the link stays.
TEST_F(ConfigBusTest, SavingThroughALinkKeepsTheLink)
{
    const std::string folder = DataFolderOf(bus_);
    std::filesystem::create_directories(folder);
    const std::string dotfiles = bus_.Root() + "/dotfiles";
    std::filesystem::create_directories(dotfiles + "/nested");
    // A relative link is resolved from the folder that holds it. Four steps up leave
    // Konfiguration, VnConduva, Varnel and the configuration home, so the second case needs that
    // home to lie directly under Root().
    struct Case {
        std::string linkText;  // what the link says
        std::string target;    // the file it finally names
        bool targetExists;
    } const cases[] = {
        {dotfiles + "/VnConduva.xml", dotfiles + "/VnConduva.xml", true},
        {"../../../../dotfiles/nested/new.xml", dotfiles + "/nested/new.xml", false},  // relative, not there yet
        {dotfiles + "/chain.xml", dotfiles + "/VnConduva.xml", true},                  // a link to a link
    };
    std::filesystem::create_symlink(dotfiles + "/VnConduva.xml", dotfiles + "/chain.xml");
    const std::string link = folder + "/VnConduva.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkText);
        if (c.targetExists)
            std::ofstream(c.target) << "<VnConduvaConfig/>";
        // Removes the link of the round before and not the file it names. In the first round there
        // is nothing to remove, which is no error.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(c.linkText, link);
        CVnConduvaClient access = Connect(bus_);
        // The index of the case makes the text differ in each round ("saved-0", "saved-1",
        // "saved-2"). The first and third cases share a target, so a leftover value must not pass
        // for a new one.
        const std::string address = "saved-" + std::to_string(&c - cases);
        ASSERT_EQ(access.SetConfigurationValue("proxy/address", address), S_OK);
        ASSERT_EQ(access.SaveConfiguration(), S_OK);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // The text of the link must be the same too: a relative link may not come back as an
        // absolute one.
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), c.linkText);
        std::ifstream in(c.target);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(saved.find("<Address>" + address + "</Address>"), std::string::npos) << saved;
        // A temporary file could be left beside the link or beside the file it names, so all three
        // folders are searched.
        EXPECT_TRUE(TemporaryFilesIn(folder).empty());
        EXPECT_TRUE(TemporaryFilesIn(dotfiles).empty());
        EXPECT_TRUE(TemporaryFilesIn(dotfiles + "/nested").empty());
    }
}

// Saves of a 2 MiB configuration killed part way leave temporary files; the next start and the
// next save remove them, but never one that a writer still holds, nor files of other names.
TEST_F(ConfigBusTest, InterruptedSavesLeaveNoTemporaryFilesBehind)
{
    const std::string folder = DataFolderOf(bus_);
    const std::string large(2 * 1024 * 1024, 'x');
    {
        // One complete save comes first. Each later server then loads this value, and the killed
        // saves write the same one, so the final check can demand it back whichever file survived.
        CVnConduvaClient access = Connect(bus_);
        ASSERT_EQ(access.SetConfigurationValue("proxy/exclude", large), S_OK);
        ASSERT_EQ(access.SaveConfiguration(), S_OK);
    }
    // Counted for the printed line and not asserted, because it depends on timing whether a kill
    // hits the middle of a write.
    int interrupted = 0;
    for (int round = 0; round < 12; ++round) {
        CVnConduvaClient access = Connect(bus_);
        ASSERT_TRUE(access);
        const std::optional<pid_t> server = bus_.ServerPid();
        ASSERT_TRUE(server);
        // The call blocks until a reply or an error comes, so it runs in a second thread while
        // this one kills the server. Its result is ignored, as either outcome is possible. The
        // thread borrows the access object and must be joined before the round ends.
        std::thread save([&access] { access.SaveConfiguration(); });
        // Waits 2 ms in the first round and 24 ms in the last, to spread the kills over different
        // stages of the save.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round * 2));
        ::kill(*server, SIGKILL);
        save.join();
        ASSERT_TRUE(CVnTestBus::WaitForExit(*server));
        // The bus notices the killed server's connection a moment after the process ended; a
        // call before that would go to the dead connection and come back as "no reply".
        for (int wait = 0; wait < 1000 && bus_.ServerPid(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(bus_.ServerPid());
        // The next round's server removes them when it starts.
        interrupted += static_cast<int>(TemporaryFilesIn(folder).size());
    }
    std::cout << interrupted << " of 12 killed saves left a temporary file\n";

    // One the test leaves itself, one a writer still holds, and names that are not ours.
    std::ofstream(folder + "/VnConduva.xml.Stale1") << "left by an interrupted save";
    // The test plays the writer by holding a lock on the file. O_CLOEXEC matters: a process
    // started from here would otherwise inherit the descriptor, and the lock could outlast the
    // close below.
    const int held = ::open((folder + "/VnConduva.xml.Held12").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Near misses: the first two have four and five characters after the prefix, the third has six
    // but begins with another name.
    for (const char* other : {"VnConduva.xml.keep", "VnConduva.xml.Abc12", "Other.xml.Abc123"})
        std::ofstream(folder + "/" + other) << "not ours";

    CVnConduvaClient access = Connect(bus_);  // the server starts and cleans up
    EXPECT_EQ(Value(access, "proxy/exclude"), large);
    EXPECT_EQ(TemporaryFilesIn(folder), std::vector<std::string> {"VnConduva.xml.Held12"});
    ::close(held);  // the writer is gone: what it held is stale now
    // The same server is still running, so here the save does the removing and not a start.
    EXPECT_EQ(access.SaveConfiguration(), S_OK);
    EXPECT_TRUE(TemporaryFilesIn(folder).empty());
    for (const char* other : {"VnConduva.xml.keep", "VnConduva.xml.Abc12", "Other.xml.Abc123"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + other)) << other;
}
