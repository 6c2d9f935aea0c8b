// What the server lets through from its callers: only its own Unix user, and no header line of
// the caller's making.
#include "tests/e2e/VnEndToEndSupport.h"

#include "tests/credentials/VnCredentialsTestSupport.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using vne2e::EndToEndTest;

// Reads the log under the bus's own config home, so a test sees what its own server wrote and not
// the log of the user who runs the tests.
std::string ServerLog(const CVnTestBus& bus)
{
    return vntest::ReadFile(bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
}

// The case of the report: a value with CR LF reached the origin as a header line of its own.
TEST_F(EndToEndTest, HeaderWithALineBreakIsRefusedAndNeverSent)
{
    CVnWebRequestClient request;
    ASSERT_EQ(NewSession().CreateWebRequest(m_origin.Url("/hello"), "GET", request), S_OK);
    // The first call has the line break in the value, the second in the name. A refused AddHeader
    // leaves the request usable: the Execute below still succeeds, just without these headers.
    EXPECT_EQ(request.AddHeader("X-A", "v\r\nInjected: 1"), E_INVALIDARG);
    EXPECT_EQ(request.AddHeader("X-B\nInjected", "1"), E_INVALIDARG);
    CVnWebResultClient result;
    ASSERT_EQ(request.Execute(result), S_OK);
    const httplib::Headers seen = m_origin.LastHeaders();
    EXPECT_FALSE(seen.contains("X-A"));
    EXPECT_FALSE(seen.contains("X-B"));
    EXPECT_FALSE(seen.contains("Injected"));
    EXPECT_NE(ServerLog(m_bus).find("[CVnWebRequest::AddHeader]. Message: Header name or value holds CR, LF or NUL"),
              std::string::npos);
}

// A bus that every user of the machine may reach; calls are made with dbus-send, as the user given.
class CallerUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests below can rely on
        // setpriv being able to switch users.
        if (::getuid() != 0)
            GTEST_SKIP() << "calling as another user needs root to switch users";
    }

    // Runs dbus-send in a process of its own, since the bus reports the user of the connecting
    // process. With --print-reply an error reply goes to stderr and gives a non-zero exit code,
    // which is what the tests look at.
    VnProcessResult Call(bool asOtherUser, const std::string& path, const std::string& member,
                         const std::vector<std::string>& arguments = {}) const
    {
        std::vector<std::string> argv;
        // setpriv changes user and group, drops the supplementary groups and then runs the command
        // that follows it, so the dbus-send parts must come after this prefix.
        if (asOtherUser)
            argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        for (const std::string& part : {std::string("dbus-send"), "--bus=" + m_bus.Address(), std::string("--print-reply"),
                                        std::string("--dest=de.varnel.VnConduva"), path, member})
            argv.push_back(part);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return VnRunProcess(argv);
    }

    CVnTestBus m_bus{{"--embedding"}, true};
};

struct MemberCase {
    const char* name;
    const char* member;
    // Written as dbus-send takes them, with the type in front: "string:proxy/address".
    std::vector<std::string> arguments;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const MemberCase& c, std::ostream* out) { *out << c.name; }

// Every case gets a new fixture and with it a new m_bus, so the log searched below holds no
// refusal from another case.
class CallerUserCases : public CallerUserTest, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(CallerUserCases, AnotherUserIsRefusedAndLoggedTheServersUserIsServed)
{
    const MemberCase& c = GetParam();
    const VnProcessResult other = Call(true, "/de/varnel/VnConduva", c.member, c.arguments);
    EXPECT_NE(other.exitCode, 0) << other.out;
    EXPECT_NE(other.err.find("de.varnel.VnConduva.Error.AccessDenied"), std::string::npos) << other.err;
    // 0x80070005 is the HRESULT E_ACCESSDENIED, carried in the error's text beside the D-Bus error
    // name.
    EXPECT_NE(other.err.find("0x80070005"), std::string::npos) << other.err;
    const std::string log = ServerLog(m_bus);
    // 65534 is the number the name nobody has to resolve to; on a system that numbers it
    // differently this check fails.
    EXPECT_NE(log.find("refused: the caller belongs to user 65534, not to the server's user."), std::string::npos)
        << log;

    // The server goes on, and its own user is served.
    const VnProcessResult own = Call(false, "/de/varnel/VnConduva", "de.varnel.VnConduva.IClassFactory.CreateInstance");
    EXPECT_EQ(own.exitCode, 0) << own.err;
    CVnConduvaClient access;
    ASSERT_EQ(CVnConduvaClient::Create(access), S_OK);
    std::string address;
    EXPECT_EQ(access.GetConfigurationValue("proxy/address", address), S_OK);
    // Reads back the setting that the Setting case tries to change: an error reply alone would not
    // show that the value was left as it was.
    EXPECT_NE(address, "attacker.example");
}

// A Read whose bytes are there is answered on the connection's thread; a caller of another user
// still gets nothing of it, and the owner then reads the whole body.
TEST_F(CallerUserTest, AnotherUsersReadOfAStreamWithItsBytesThereIsRefused)
{
    const vne2e::Origin origin;
    std::shared_ptr<CVnClientConnection> connection;
    ASSERT_EQ(CVnClientConnection::Open(m_bus.Address(), connection), S_OK);
    CVnConduvaClient access;
    ASSERT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
    ASSERT_EQ(access.SetConfigurationValue("proxy/useSystemProxy", "false"), S_OK);
    ASSERT_EQ(access.SetConfigurationValue("proxy/mode", "0"), S_OK);
    CVnWebSessionClient session;
    CVnWebRequestClient request;
    CVnWebResultClient result;
    CVnStreamClient stream;
    ASSERT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
    ASSERT_EQ(session.CreateWebRequest(origin.Url("/hello"), "GET", request), S_OK);
    ASSERT_EQ(request.Execute(result), S_OK);
    ASSERT_EQ(result.get_DataStream(stream), S_OK);
    std::int32_t available = 0;
    // Waits at least 5 seconds (1000 times 5 ms) before giving up, and stops early when the call
    // fails. The assertion after it catches both, because without bytes there the Read below would
    // not take the path this test is about.
    for (int i = 0; i < 1000 && stream.get_AvailableBytes(available) == S_OK && available <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(available, 0);

    // The path is that of the owner's live stream, so the refusal comes from the caller's user and
    // not from an unknown object.
    const VnProcessResult other = Call(true, stream.Path(), "de.varnel.VnConduva.IVnStream.Read", {"int32:0"});
    EXPECT_NE(other.exitCode, 0) << other.out;
    EXPECT_NE(other.err.find("de.varnel.VnConduva.Error.AccessDenied"), std::string::npos) << other.err;
    // dbus-send prints a reply's content to stdout, so body text handed out would show up here.
    EXPECT_EQ(other.out.find("hello"), std::string::npos) << other.out;
    EXPECT_NE(ServerLog(m_bus).find("IVnStream.Read from"), std::string::npos);
    // The whole body still arrives, so the refused Read took no bytes out of the stream.
    EXPECT_EQ(vne2e::ReadAll(stream), vne2e::kHelloBody);
}

// The cases call different interfaces on the same object, down to a bare AddRef. The names become
// part of the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, CallerUserCases,
    ::testing::Values(MemberCase{"Activation", "de.varnel.VnConduva.IClassFactory.CreateInstance", {}},
                      MemberCase{"Member", "de.varnel.VnConduva.IVnConduva.GetInfo", {"variant:string:Version"}},
                      MemberCase{"Setting", "de.varnel.VnConduva.IVnConduva.SetConfigurationValue",
                                 {"string:proxy/address", "string:attacker.example"}},
                      MemberCase{"Reference", "de.varnel.VnConduva.IUnknown.AddRef", {}}),
    [](const ::testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.name); });

}  // namespace
