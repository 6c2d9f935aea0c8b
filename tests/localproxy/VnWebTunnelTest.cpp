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
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace {

using vntest::ClosedByPeer;
using vntest::EchoServer;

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

TEST_F(TunnelTest, BytesTravelBothWaysAndTheTunnelServesTheNextClient)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    for (int round = 0; round < 2; ++round) {
        const int client = VnConnectLoopback(LocalPort(*tunnel));
        ASSERT_GE(client, 0);
        const std::string message = "ping" + std::to_string(round);
        ::send(client, message.data(), message.size(), 0);
        const std::string expected = round == 0 ? "conn1:" + message : message;
        EXPECT_EQ(VnReadAtLeast(client, expected.size()), expected) << "round " << round;
        ::close(client);
        for (int i = 0; i < 100 && CVnConduvaTunnelManager::GetInstance().LinkCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(echo.connections(), 1) << "successive local clients share one remote connection";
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

TEST_F(TunnelTest, LargeTransferArrivesWhole)
{
    EchoServer echo;
    auto tunnel = Open(echo.port());
    const int client = VnConnectLoopback(LocalPort(*tunnel));
    std::string payload(8 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < payload.size();) {
            const ssize_t n = ::send(client, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    });
    const std::string got = VnReadAtLeast(client, payload.size() + 6, 20000);
    writer.join();
    ASSERT_EQ(got.size(), payload.size() + 6);
    EXPECT_TRUE(got.compare(6, std::string::npos, payload) == 0);
    ::close(client);
}

TEST_F(TunnelTest, ASecondClientOfABusyTunnelIsRefusedAndOthersGoOn)
{
    EchoServer echo, other;
    auto busy = Open(echo.port());
    auto free = Open(other.port());
    const int first = VnConnectLoopback(LocalPort(*busy));
    ::send(first, "x", 1, 0);
    ASSERT_EQ(VnReadAtLeast(first, 7), "conn1:x");
    const int second = VnConnectLoopback(LocalPort(*busy));
    EXPECT_TRUE(ClosedByPeer(second));
    EXPECT_NE(Log().find("The tunnel is busy"), std::string::npos);
    const int third = VnConnectLoopback(LocalPort(*free));
    ::send(third, "y", 1, 0);
    EXPECT_EQ(VnReadAtLeast(third, 7), "conn1:y");
    for (int fd : {first, second, third})
        ::close(fd);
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
