/*
 * Tests the socket classes over real loopback connections, then the lookup of the user who owns
 * the far end of one. In most tests a CSocketServer listens on a port it reports through GetPort,
 * a CSocketClient connects to it, and Accept returns the server's end. One thread can do this in
 * that order because the kernel completes the connection in the listen queue before Accept is
 * called.
 */
#include "server/localproxy/Socket.h"
#include "server/localproxy/VnPeerOwner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

TEST(SocketTest, TwoServersListenOnDifferentLoopbackPorts)
{
    CSocketServer first(CSocketServer::Blocking);
    CSocketServer second(CSocketServer::Blocking);
    EXPECT_NE(first.GetPort(), 0);
    EXPECT_NE(second.GetPort(), 0);
    EXPECT_NE(first.GetPort(), second.GetPort());
    CSocketClient client("127.0.0.1", first.GetPort());
    EXPECT_TRUE(first.Accept().has_value());
}

TEST(SocketTest, ReceiveBytesTakesWhatIsWaitingWithoutBlocking)
{
    CSocketServer server(CSocketServer::Blocking);
    CSocketClient client("127.0.0.1", server.GetPort());
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->ReceiveBytes().empty());

    ASSERT_TRUE(client.SendAll("0123456789", 10));
    std::vector<std::uint8_t> got;
    // TCP may deliver the ten bytes in pieces, and an empty result here only means that nothing
    // has come yet. The loop therefore gathers them, giving up after 1000 tries of about 1 ms.
    for (int tries = 0; got.size() < 10 && tries < 1000; ++tries) {
        auto more = accepted->ReceiveBytes();
        got.insert(got.end(), more.begin(), more.end());
        if (got.size() < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "0123456789");
}

TEST(SocketTest, NonBlockingAcceptWithNothingPendingReturnsNone)
{
    CSocketServer server(CSocketServer::NonBlocking);
    EXPECT_FALSE(server.Accept().has_value());
}

TEST(SocketTest, CopiesShareTheDescriptorAndTheLastOneClosesIt)
{
    const unsigned before = CSocket::LiveCount();
    int fd = -1;
    {
        CSocketServer server(CSocketServer::Blocking);
        fd = server.GetHandle();
        CSocket copy = server;
        EXPECT_EQ(copy.GetHandle(), fd);
        // Two objects hold one descriptor, so the count has risen by one, not two.
        EXPECT_EQ(CSocket::LiveCount(), before + 1);
    }
    EXPECT_EQ(CSocket::LiveCount(), before);
    // Cleared so that EBADF can only come from the fcntl call below.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketTest, ClientFailuresCarryErrorNumbers)
{
    struct Case {
        const char* host;
        bool refused;
    };
    // A port nobody listens on: take one from a server, then close it.
    int closedPort = 0;
    {
        CSocketServer server(CSocketServer::Blocking);
        closedPort = server.GetPort();
    }
    // Names under .invalid never resolve, so that case fails at lookup, before the port matters;
    // it need only carry some error number.
    for (const Case& c : {Case {"127.0.0.1", true}, Case {"no-such-host.invalid", false}}) {
        try {
            CSocketClient client(c.host, closedPort);
            ADD_FAILURE() << c.host << " connected";
        } catch (const CSocketException& failure) {
            EXPECT_TRUE(failure.hasCode()) << c.host;
            if (c.refused) {
                EXPECT_EQ(failure.code(), ECONNREFUSED);
            }
        }
    }
}

TEST(SocketTest, SendAllDeliversEveryByteToASlowReader)
{
    CSocketServer server(CSocketServer::Blocking);
    CSocketClient client("127.0.0.1", server.GetPort());
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    ::fcntl(accepted->GetHandle(), F_SETFL, O_NONBLOCK);
    // 4 << 20 is 4,194,304 bytes. On the non-blocking socket one send may take only part of them,
    // or none while the buffers are full, and SendAll has to carry on as the reader makes room.
    const std::string payload(4 << 20, 'z');
    std::thread reader([&] {
        std::size_t total = 0;
        char buffer[65536];
        while (total < payload.size()) {
            const ssize_t got = ::recv(client.GetHandle(), buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            total += static_cast<std::size_t>(got);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_EQ(total, payload.size());
    });
    EXPECT_TRUE(accepted->SendAll(payload.data(), payload.size()));
    // Must be reached even when sending fails, since destroying a joinable thread ends the
    // process; hence the EXPECT above, which goes on after a failure where ASSERT would return.
    reader.join();
}

TEST(PeerOwnerTest, OwnConnectionsAreRecognised)
{
    CSocketServer server(CSocketServer::Blocking);
    CSocketClient client("127.0.0.1", server.GetPort());
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    const auto owner = VnLoopbackPeerUid(accepted->GetHandle());
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, ::geteuid());
    EXPECT_TRUE(VnIsOwnUsersConnection(accepted->GetHandle()));
}

TEST(PeerOwnerTest, ConnectionsOfAnotherUserAreRecognised)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    CSocketServer server(CSocketServer::Blocking);
    // The sleep keeps the client's end open while the server side looks up its owner.
    const std::string script = "import socket,time; s=socket.create_connection(('127.0.0.1'," +
                               std::to_string(server.GetPort()) + ")); time.sleep(3)";
    const char* argv[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/usr/bin/python3", "-c", script.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    const auto owner = VnLoopbackPeerUid(accepted->GetHandle());
    const bool own = VnIsOwnUsersConnection(accepted->GetHandle());
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child is killed and reaped, because a failing ASSERT returns at once
    // and would leave it running.
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, 65534u);
    EXPECT_FALSE(own);
}

}  // namespace
