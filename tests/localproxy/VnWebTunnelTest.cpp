#include "server/localproxy/VnConduvaTunnelManager.h"
#include "server/localproxy/VnWebTunnel.h"
#include "tests/credentials/VnTestSquid.h"
#include "tests/localproxy/VnEchoServer.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace {

using vntest::ClosedByPeer;
using vntest::EchoServer;

// Bytes that show a lost, doubled or reordered piece.
std::string Payload(std::size_t size)
{
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    return payload;
}

void SendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// While it lives, the process can open no new descriptor: the open-file limit sits at the lowest
// free number.
class NoNewDescriptors {
public:
    NoNewDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit none = saved_;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

private:
    rlimit saved_ {};
};

// Reads with a pause after each piece, so what the tunnel sends waits in full buffers; stops at
// the end of the stream or after count bytes.
std::string ReadSlowly(int fd, std::size_t count)
{
    std::string got;
    char buffer[16384];
    for (pollfd wait {fd, POLLIN, 0}; got.size() < count && ::poll(&wait, 1, 20000) > 0;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
}

// A remote host that takes one connection and hands it to a test-given conversation.
class OneShotOrigin {
public:
    explicit OneShotOrigin(std::function<void(int)> talk) : listener_(CSocketServer::Blocking)
    {
        thread_ = std::thread([this, talk = std::move(talk)] {
            const int fd = ::accept(listener_.GetHandle(), nullptr, nullptr);
            if (fd >= 0) {
                talk(fd);
                ::close(fd);
            }
        });
    }
    ~OneShotOrigin()
    {
        ::shutdown(listener_.GetHandle(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listener_.GetPort(); }

private:
    CSocketServer listener_;
    std::thread thread_;
};

CConfigData Direct()
{
    CConfigData data = CConfigData::Defaults();
    data.m_UseSystemProxy = false;
    data.m_ProxyMode = ProxyNone;
    return data;
}

CConfigData ThroughProxy(int port)
{
    CConfigData data = Direct();
    data.m_ProxyMode = ProxyManual;
    data.m_ProxyAddress = "127.0.0.1";
    data.m_ProxyPort = port;
    return data;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vntunneltest.XXXXXX";
        home_ = ::mkdtemp(pattern);
        ::chmod(home_.c_str(), 0777);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    void TearDown() override
    {
        // The manager's threads log their end once the last tunnel is gone.
        for (int i = 0; i < 500 && CVnConduvaTunnelManager::GetInstance().ThreadsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::filesystem::remove_all(home_);
    }

    std::string Log() const
    {
        std::ifstream in(home_ + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<CVnWebTunnel> Open(int remotePort, const CConfigData& settings = Direct())
    {
        auto tunnel = CVnWebTunnel::Create();
        EXPECT_TRUE(tunnel);
        EXPECT_EQ(tunnel->Start("127.0.0.1", remotePort, settings, 0), S_OK);
        return tunnel;
    }
    static int LocalPort(CVnWebTunnel& tunnel)
    {
        std::int32_t port = 0;
        tunnel.get_LocalPort(port);
        return port;
    }

    std::string home_;
};

TEST_F(TunnelTest, PropertiesBeforeAndAfterStart)
{
    EchoServer echo;
    auto tunnel = CVnWebTunnel::Create();
    std::string host;
    std::int32_t port = 0;
    tunnel->get_LocalHost(host);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_GT(LocalPort(*tunnel), 0);
    tunnel->get_remotePort(port);
    EXPECT_EQ(port, -1);
    ASSERT_EQ(tunnel->Start("127.0.0.1", echo.port(), Direct(), 0), S_OK);
    tunnel->get_remoteHost(host);
    tunnel->get_remotePort(port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, echo.port());
}

// Every local client gets a remote connection of its own: the one opened at the start serves the
// first, later ones get new ones, and no client sees another's bytes.
TEST_F(TunnelTest, EveryClientGetsARemoteConnectionOfItsOwn)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    const int first = VnConnectLoopback(LocalPort(*tunnel));
    const int second = VnConnectLoopback(LocalPort(*tunnel));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ::send(first, "secret-of-client-1", 18, 0);
    EXPECT_EQ(VnReadAtLeast(first, 24), "conn1:secret-of-client-1");
    EXPECT_EQ(VnReadAtLeast(second, 6, 500), "conn2:") << "the second client got only its own greeting";
    ::send(second, "two", 3, 0);
    EXPECT_EQ(VnReadAtLeast(second, 3), "two");
    ::close(first);
    ::close(second);
    EXPECT_EQ(echo.connections(), 2);
}

// A client that shuts its writing side still gets the answer; the remote side sees the end of data.
TEST_F(TunnelTest, AHalfCloseIsPassedOnAndTheAnswerStillComes)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    const int client = VnConnectLoopback(LocalPort(*tunnel));
    ASSERT_GE(client, 0);
    ::send(client, "until the end", 13, 0);
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(VnReadAtLeast(client, 100), "conn1:until the end");  // the echo server closes after the end
    EXPECT_TRUE(ClosedByPeer(client));
    ::close(client);
}

TEST_F(TunnelTest, TwoTunnelsRelayAtOnceWithoutMixingBytes)
{
    EchoServer first, second;
    auto a = Open(first.port());
    auto b = Open(second.port());
    const int ca = VnConnectLoopback(LocalPort(*a));
    const int cb = VnConnectLoopback(LocalPort(*b));
    ::send(ca, "AAAA", 4, 0);
    ::send(cb, "BBBB", 4, 0);
    EXPECT_EQ(VnReadAtLeast(ca, 10), "conn1:AAAA");
    EXPECT_EQ(VnReadAtLeast(cb, 10), "conn1:BBBB");
    ::close(ca);
    ::close(cb);
}

// Links are not bounded by a wait call's 32 or 64 handles.
TEST_F(TunnelTest, FiftyLinksRelayAtOnce)
{
    EchoServer echo;
    std::vector<std::shared_ptr<CVnWebTunnel>> tunnels;
    std::vector<int> clients;
    for (int i = 0; i < 50; ++i) {
        tunnels.push_back(Open(echo.port()));
        clients.push_back(VnConnectLoopback(LocalPort(*tunnels.back())));
        ASSERT_GE(clients.back(), 0);
    }
    for (int i = 0; i < 500 && CVnConduvaTunnelManager::GetInstance().LinkCount() < clients.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CVnConduvaTunnelManager::GetInstance().LinkCount(), clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string message = "link" + std::to_string(i) + ";";
        ::send(clients[i], message.data(), message.size(), MSG_NOSIGNAL);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Tunnels connected their remote side in the order they started.
        const std::string expected = "conn" + std::to_string(i + 1) + ":link" + std::to_string(i) + ";";
        EXPECT_EQ(VnReadAtLeast(clients[i], expected.size()), expected);
        ::close(clients[i]);
    }
}

// Bytes wait in a pipe between the two sides; when no descriptor is left for one, in memory.
TEST_F(TunnelTest, LargeTransferArrivesWhole)
{
    for (const bool descriptorsLeft : {true, false}) {
        SCOPED_TRACE(descriptorsLeft ? "pipes" : "no descriptor left for pipes");
        EchoServer echo;
        auto tunnel = Open(echo.port());
        const int client = VnConnectLoopback(LocalPort(*tunnel));
        for (int i = 0; i < 500 && CVnConduvaTunnelManager::GetInstance().LinkCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::optional<NoNewDescriptors> exhausted;
        if (!descriptorsLeft)
            exhausted.emplace();
        const std::string payload = Payload(8 << 20);
        std::thread writer([&] { SendAll(client, payload); });
        const std::string got = VnReadAtLeast(client, payload.size() + 6, 20000);
        writer.join();
        exhausted.reset();
        ASSERT_EQ(got.size(), payload.size() + 6);
        EXPECT_TRUE(got.compare(6, std::string::npos, payload) == 0);
        ::close(client);
    }
}

// The side that closes first may leave bytes the tunnel has read but its peer has not yet taken:
// they are delivered before the link ends.
TEST_F(TunnelTest, ARemoteThatSendsAndClosesReachesASlowClientWhole)
{
    const std::string payload = Payload(16 << 20);
    OneShotOrigin origin([&](int fd) { SendAll(fd, payload); });
    auto tunnel = Open(origin.port());
    const int client = VnConnectLoopback(LocalPort(*tunnel), 4096);
    ASSERT_GE(client, 0);
    const std::string got = ReadSlowly(client, payload.size() + 1);
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(ClosedByPeer(client)) << "the link ends once the bytes are delivered";
    ::close(client);
}

TEST_F(TunnelTest, AClientThatSendsAndClosesReachesASlowRemoteWhole)
{
    const std::string payload = Payload(16 << 20);
    std::string received;
    auto origin = std::make_unique<OneShotOrigin>([&](int fd) { received = ReadSlowly(fd, payload.size()); });
    auto tunnel = Open(origin->port());
    const int client = VnConnectLoopback(LocalPort(*tunnel));
    SendAll(client, payload);
    ::close(client);
    origin.reset();
    ASSERT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

TEST_F(TunnelTest, ARemoteSideThatClosedIsReopenedForTheNextClient)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    const int first = VnConnectLoopback(LocalPort(*tunnel));
    ::send(first, "a", 1, 0);
    ASSERT_EQ(VnReadAtLeast(first, 7), "conn1:a");
    echo.DropConnections();
    EXPECT_TRUE(ClosedByPeer(first));
    ::close(first);
    const int second = VnConnectLoopback(LocalPort(*tunnel));
    ::send(second, "b", 1, 0);
    EXPECT_EQ(VnReadAtLeast(second, 7), "conn2:b");
    ::close(second);
}

// A server closes the connection opened at Start before any client came (nginx does after 60 s
// idle): the first client gets a new connection, not the dead one.
TEST_F(TunnelTest, TheFirstClientAfterTheRemoteClosedTheStartConnectionGetsANewOne)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    for (int waited = 0; echo.connections() < 1 && waited < 500; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(echo.connections(), 1);
    echo.DropConnections();
    const int client = VnConnectLoopback(LocalPort(*tunnel));
    ASSERT_GE(client, 0);
    ::send(client, "b", 1, 0);
    EXPECT_EQ(VnReadAtLeast(client, 7), "conn2:b") << Log();
    ::close(client);
}

TEST_F(TunnelTest, ReleasingATunnelEndsItsLinkFirst)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    const int port = LocalPort(*tunnel);
    const int client = VnConnectLoopback(port);
    ::send(client, "z", 1, 0);
    ASSERT_EQ(VnReadAtLeast(client, 7), "conn1:z");
    tunnel.reset();
    EXPECT_TRUE(ClosedByPeer(client));
    ::close(client);
    EXPECT_EQ(VnConnectLoopback(port), -1);
}

TEST_F(TunnelTest, UnreachableRemoteLeavesTheTunnelUnconnected)
{
    int closedPort = 0;
    {
        CSocketServer gone(CSocketServer::Blocking);
        closedPort = gone.GetPort();
    }
    auto tunnel = Open(closedPort);
    std::int32_t port = 0;
    tunnel->get_remotePort(port);
    EXPECT_EQ(port, -1);
    EXPECT_NE(Log().find("Connect failed. Start tunnel aborted."), std::string::npos);
    const int client = VnConnectLoopback(LocalPort(*tunnel));
    EXPECT_TRUE(ClosedByPeer(client));
    ::close(client);
}

// A tunnel to a tunnel of this process would have every client open a connection to it again.
TEST_F(TunnelTest, ARemoteThatIsATunnelOfThisProcessIsRefused)
{
    EchoServer echo;
    auto first = Open(echo.port());
    auto second = Open(LocalPort(*first));
    std::int32_t port = 0;
    second->get_remotePort(port);
    EXPECT_EQ(port, -1);
    EXPECT_NE(Log().find("the remote side is a tunnel of this process"), std::string::npos);
}

TEST_F(TunnelTest, ThroughSquidConnectAcceptedAndRefused)
{
    if (::access("/usr/sbin/squid", X_OK) != 0)
        GTEST_SKIP() << "squid is not installed";
    // squid carries the tunnels; CONNECT to port 9 is forbidden.
    vntest::TestSquid::Options options;
    options.deniedConnectPort = 9;
    const std::string folder = home_ + "/squid";
    std::filesystem::create_directory(folder);
    vntest::TestSquid squid(folder, options);
    ASSERT_TRUE(squid.Ready());
    EchoServer echo;
    auto tunnel = Open(echo.port(), ThroughProxy(squid.Port()));
    const int client = VnConnectLoopback(LocalPort(*tunnel));
    ::send(client, "via", 3, 0);
    EXPECT_EQ(VnReadAtLeast(client, 9), "conn1:via");
    ::close(client);

    auto refused = Open(9, ThroughProxy(squid.Port()));
    std::int32_t port = 0;
    refused->get_remotePort(port);
    EXPECT_EQ(port, -1);
    EXPECT_NE(Log().find("Status code not equal to 200."), std::string::npos);
}

}  // namespace
