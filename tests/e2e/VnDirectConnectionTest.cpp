// The server's direct socket as clients meet it: the client library moves there after activation
// while clients of the bus alone go on as before; the socket is private to the server's user and
// goes with the server; and a client that loses the server meets the same errors on both ways.
#include "tests/e2e/VnEndToEndSupport.h"

#include "client/VnCallFailure.h"
#include "platform/VnDBusProtocol.h"

#include <poll.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <tuple>

namespace {

using vne2e::EndToEndTest;

// The folders the server made for its socket in the runtime folder.
std::vector<std::filesystem::path> SocketFolders(const CVnTestBus& bus)
{
    std::vector<std::filesystem::path> folders;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(bus.RuntimeDir(), ignored))
        if (entry.path().filename().string().starts_with("vnconduva-"))
            folders.push_back(entry.path());
    return folders;
}

std::string ServerLog(const CVnTestBus& bus)
{
    return vntest::ReadFile(bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
}

enum class Transport { Bus, Direct };

const char* TransportName(Transport transport) { return transport == Transport::Bus ? "the bus" : "the direct socket"; }

// The access object over a bus connection of its own, or moved to the direct socket.
CVnConduvaClient AccessOver(const CVnTestBus& bus, Transport transport)
{
    CVnConduvaClient access;
    if (transport == Transport::Bus) {
        std::shared_ptr<CVnClientConnection> connection;
        EXPECT_EQ(CVnClientConnection::Open(bus.Address(), connection), S_OK);
        EXPECT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
    } else {
        EXPECT_EQ(CVnConduvaClient::Create(access), S_OK);
    }
    EXPECT_EQ(access.IsDirect(), transport == Transport::Direct);
    return access;
}

class DirectSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!CVnClientConnection::DirectAllowed())
            GTEST_SKIP() << "VN_CLIENT_DIRECT=0 keeps the library on the bus";
    }
};

// The library's client ends up on the socket, in a folder of mode 0700 of the server's user;
// a client of the bus alone (Python) is served as before, finds the new member by introspection
// and gets the socket's address.
TEST_F(EndToEndTest, TheLibraryTakesTheDirectSocketAndTheBusServesOthersUnchanged)
{
    if (!CVnClientConnection::DirectAllowed())
        GTEST_SKIP() << "VN_CLIENT_DIRECT=0 keeps the library on the bus";
    EXPECT_TRUE(m_access.IsDirect());
    const std::vector<std::filesystem::path> folders = SocketFolders(m_bus);
    ASSERT_EQ(folders.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    ASSERT_EQ(::stat((folders[0] / "bus").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    // Python's dbus module on the bus: activation, the member found by introspection, its answer.
    const std::string script = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
root = bus.get_object("de.varnel.VnConduva", "/de/varnel/VnConduva")
status, path = root.CreateInstance(dbus_interface="de.varnel.VnConduva.IClassFactory")
xml = root.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
print("introspected" if 'name="GetDirectAddress"' in xml else "not introspected")
status, address = root.GetDirectAddress(dbus_interface="de.varnel.VnConduva.IVnDirectConnection")
print(int(status), str(address))
)";
    const VnProcessResult python = VnRunProcess({"/usr/bin/python3", "-c", script, m_bus.Address()});
    EXPECT_EQ(python.exitCode, 0) << python.err;
    EXPECT_EQ(python.out, "introspected\n0 unix:path=" + (folders[0] / "bus").string() + "\n");

    // Objects made over the socket: a request from start to end.
    ExpectServerStillServes();
}

// CheckShutdown and the last release end the server over either transport; the socket and its
// folder go with it.
TEST_F(DirectSocketTest, CheckShutdownAndTheLastReleaseEndTheServerAndItsSocketGoes)
{
    for (const Transport transport : {Transport::Bus, Transport::Direct}) {
        SCOPED_TRACE(TransportName(transport));
        CVnTestBus bus;
        CVnConduvaClient access = AccessOver(bus, transport);
        const std::optional<pid_t> server = bus.ServerPid();
        ASSERT_TRUE(server);
        EXPECT_EQ(SocketFolders(bus).size(), 1u);
        std::int8_t last = 0;
        EXPECT_EQ(access.CheckShutdown(last), S_OK);
        access.Release();
        EXPECT_TRUE(CVnTestBus::WaitForExit(*server, 30000));
        EXPECT_TRUE(SocketFolders(bus).empty());
    }
}

// A listener on loopback that takes connections and never answers: a request to it waits in Execute.
class SilentOrigin {
public:
    SilentOrigin()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentOrigin()
    {
        if (accepted_ >= 0)
            ::close(accepted_);
        ::close(listener_);
    }
    SilentOrigin(const SilentOrigin&) = delete;
    SilentOrigin& operator=(const SilentOrigin&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Whether a connection came within 20 s.
    bool Accept()
    {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1)
            return false;
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_ >= 0;
    }

private:
    int listener_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

// What a client meets when the server process dies under it: the call that waited, the failure
// the library kept for it, and the next call.
struct LostServer {
    HRESULT waiting = S_OK;
    HRESULT waitingFailure = S_OK;
    HRESULT next = S_OK;
    bool operator==(const LostServer&) const = default;
};

void PrintTo(const LostServer& lost, std::ostream* out)
{
    *out << std::hex << "{waiting 0x" << static_cast<std::uint32_t>(lost.waiting) << ", failure 0x"
         << static_cast<std::uint32_t>(lost.waitingFailure) << ", next 0x" << static_cast<std::uint32_t>(lost.next)
         << "}";
}

TEST_F(DirectSocketTest, AClientThatLosesTheServerMeetsTheSameErrorsOverBothTransports)
{
    std::map<Transport, LostServer> met;
    for (const Transport transport : {Transport::Bus, Transport::Direct}) {
        SCOPED_TRACE(TransportName(transport));
        CVnTestBus bus;
        SilentOrigin origin;
        const CVnConduvaClient access = AccessOver(bus, transport);
        ASSERT_EQ(access.SetConfigurationValue("proxy/useSystemProxy", "false"), S_OK);
        ASSERT_EQ(access.SetConfigurationValue("proxy/mode", "0"), S_OK);
        CVnWebSessionClient session;
        CVnWebRequestClient request;
        ASSERT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
        ASSERT_EQ(session.CreateWebRequest(origin.Url(), "GET", request), S_OK);
        auto executing = std::async(std::launch::async, [&] {
            CVnWebResultClient result;
            const HRESULT hr = request.Execute(result);
            return std::make_pair(hr, VnLastCallFailure().hr);
        });
        ASSERT_TRUE(origin.Accept());
        const std::optional<pid_t> server = bus.ServerPid();
        ASSERT_TRUE(server);
        ::kill(*server, SIGKILL);
        ASSERT_TRUE(CVnTestBus::WaitForExit(*server));
        // The bus notices on its own time; until then the name still points at the dead process.
        for (int i = 0; i < 1000 && bus.ServerPid(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        LostServer& lost = met[transport];
        std::tie(lost.waiting, lost.waitingFailure) = executing.get();
        std::uint32_t handle = 0;
        lost.next = session.get_ProcessHandle(handle);
    }
    const LostServer expected{VN_E_CALL_TIMEOUT, VN_E_CALL_TIMEOUT, VN_E_SERVER_UNAVAILABLE};
    EXPECT_EQ(met[Transport::Bus], expected);
    EXPECT_EQ(met[Transport::Direct], met[Transport::Bus]);
}

// A peer of another user gets nothing on the socket: the folder keeps it out, and with the folder
// opened to everyone the server still refuses it at authentication (and logs it). The server's
// own user is served throughout.
TEST_F(DirectSocketTest, APeerOfAnotherUserIsRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "calling as another user needs root to switch users";
    CVnTestBus bus({"--embedding"}, true);
    const CVnConduvaClient access = AccessOver(bus, Transport::Direct);
    const std::vector<std::filesystem::path> folders = SocketFolders(bus);
    ASSERT_EQ(folders.size(), 1u);
    const std::string socket = (folders[0] / "bus").string();
    const auto createInstance = [&](bool asOtherUser) {
        std::vector<std::string> argv;
        if (asOtherUser)
            argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        for (const std::string& part :
             {std::string("dbus-send"), "--peer=unix:path=" + socket, std::string("--print-reply"),
              std::string("/de/varnel/VnConduva"), std::string("de.varnel.VnConduva.IClassFactory.CreateInstance")})
            argv.push_back(part);
        return VnRunProcess(argv);
    };
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "the folder opened to everyone" : "the folder as the server made it");
        if (opened) {
            ::chmod(bus.RuntimeDir().c_str(), 0711);
            ::chmod(folders[0].c_str(), 0711);
            ::chmod(socket.c_str(), 0777);
        }
        const VnProcessResult other = createInstance(true);
        EXPECT_NE(other.exitCode, 0) << other.out;
        EXPECT_EQ(other.out.find("object path"), std::string::npos) << other.out;
        const VnProcessResult own = createInstance(false);
        EXPECT_EQ(own.exitCode, 0) << own.err;
        EXPECT_NE(own.out.find("object path \"/de/varnel/VnConduva\""), std::string::npos) << own.out;
    }
    EXPECT_NE(ServerLog(bus).find("Connection on the direct socket refused: the peer belongs to user 65534, not to the "
                                  "server's user."),
              std::string::npos);
    VnVariant version;
    EXPECT_EQ(access.GetInfo(std::string("Version"), version), S_OK);
}

}  // namespace
