// Peers that stop answering, through the real server process: an origin or proxy that accepts and
// then says nothing, one that never accepts, one that sends its headers and then stalls the body.
// Transfers end with the timeout after the idle bound (shrunk here through the variables the
// server reads), a slow reader is not timed out, and a call that waits on such a peer ends when
// its request, result or stream is released, when its client leaves, and when the bus goes; the
// server's threads come back and the process ends as it should.
#include "tests/e2e/VnEndToEndSupport.h"

#include "client/VnCallFailure.h"
#include "platform/VnDBusProtocol.h"
#include "platform/VnFileSystem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <deque>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vne2e;
using namespace std::chrono_literals;

// Guards against a test that would otherwise wait for good; no call is expected to come near it.
constexpr std::chrono::milliseconds kHangGuard = 30s;

// The worker pool keeps a few idle threads and starts calls on them first, so thread counts are
// compared with this much slack.
constexpr std::size_t kIdleThreadSlack = 3;

// Bytes of the body a stalling peer announces and never sends.
constexpr int kStalledLength = 1000;

// A peer on a loopback port that stops answering. Silent: accepts and reads, never writes.
// HeadersThenStall: answers a HEAD, and a GET with headers announcing `announced` bytes
// (kStalledLength unless given) and the first `sent` of them, then sends nothing until Cut(). NeverAccepts: its accept queue is full, so connecting never completes.
class StallingPeer {
public:
    enum class Kind { Silent, HeadersThenStall, NeverAccepts };

    explicit StallingPeer(Kind kind, std::int64_t announced = kStalledLength, std::size_t sent = 0)
        : m_kind(kind), m_announced(announced), m_sent(sent), m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = ListenOnLoopback(m_listener, kind == Kind::NeverAccepts ? 0 : 64);
        if (m_port == 0)
            return;
        if (kind == Kind::NeverAccepts) {
            FillAcceptQueue();
            return;
        }
        m_acceptor = std::thread([this] { Accept(); });
    }

    ~StallingPeer()
    {
        Cut();
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread& connection : m_connections)
            connection.join();
        for (const int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
        ::close(m_wake);
    }

    int Port() const { return m_port; }
    std::string Url(const std::string& path = "/stalled") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Ends every connection from this side: a body still owed ends short.
    void Cut()
    {
        const std::uint64_t one = 1;
        if (!m_cut.exchange(true))
            (void)!::write(m_wake, &one, sizeof(one));
    }
    bool WaitUntilAccepted(int count) const { return WaitUntil(m_accepted, count); }
    // Connections that the other side (the server's transfer) closed.
    int ClosedByClient() const { return m_closedByClient; }
    bool WaitUntilClosedByClient(int count) const { return WaitUntil(m_closedByClient, count); }

private:
    static bool WaitUntil(const std::atomic<int>& counter, int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (counter < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return counter >= count;
    }

    // With a backlog of 0 one connection waits in the queue; connections beyond it are not answered.
    void FillAcceptQueue()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(fd);
        }
    }

    // Waits for the socket to be readable; false once the peer is cut.
    bool WaitReadable(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void Accept()
    {
        while (WaitReadable(m_listener)) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++m_accepted;
            m_connections.emplace_back([this, client] { Serve(client); });
        }
    }

    void Serve(int client)
    {
        std::string pending;
        char buffer[4096];
        while (WaitReadable(client)) {
            const ssize_t got = ::read(client, buffer, sizeof(buffer));
            if (got <= 0) {
                ++m_closedByClient;
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; m_kind == Kind::HeadersThenStall && (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                // A HEAD gets what a GET would get, without a body; the GET never gets its body.
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                         "Content-Length: " + std::to_string(m_announced) + "\r\n\r\n";
                (void)!::send(client, head.data(), head.size(), MSG_NOSIGNAL);
                const bool get = pending.rfind("GET ", 0) == 0;
                const std::string first(get ? m_sent : 0, 's');
                for (std::size_t put = 0; put < first.size();) {  // the server's buffers take it all
                    const ssize_t count = ::send(client, first.data() + put, first.size() - put, MSG_NOSIGNAL);
                    if (count <= 0)
                        break;
                    put += static_cast<std::size_t>(count);
                }
                pending.erase(0, end + 4);
            }
        }
        ::close(client);
    }

    Kind m_kind;
    std::int64_t m_announced;
    std::size_t m_sent;
    int m_wake;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_cut {false};
    std::atomic<int> m_accepted {0};
    std::atomic<int> m_closedByClient {0};
    std::vector<int> m_fillers;
    std::thread m_acceptor;
    std::list<std::thread> m_connections;  // touched by the acceptor only, joined after it
};

// Calls of members on a client's own connection that are answered later: many may wait at once.
class PendingCalls {
public:
    PendingCalls() : m_context(g_main_context_new()), m_cancel(g_cancellable_new()) {}
    ~PendingCalls()
    {
        g_cancellable_cancel(m_cancel);
        while (m_answered < m_started)
            g_main_context_iteration(m_context, TRUE);
        g_object_unref(m_cancel);
        g_main_context_unref(m_context);
    }

    void Start(GDBusConnection* connection, const CVnClientObject& target, const char* interfaceName,
               const char* member, GVariant* arguments)
    {
        g_main_context_push_thread_default(m_context);
        ++m_started;
        g_dbus_connection_call(connection, target.ServerName().c_str(), target.Path().c_str(), interfaceName, member,
                               arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, m_cancel,
                               &PendingCalls::OnReply, this);
        g_main_context_pop_thread_default(m_context);
    }

    // Waits (bounded) until this many calls have been answered.
    bool WaitForAnswers(std::size_t count, std::chrono::milliseconds limit = kHangGuard)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_answered < count && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(m_context, FALSE) || (std::this_thread::sleep_for(5ms), true);
        return m_answered >= count;
    }
    std::size_t Answered() const { return m_answered; }
    const std::vector<HRESULT>& Results() const { return m_results; }

private:
    static void OnReply(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* self = static_cast<PendingCalls*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        HRESULT hr = E_FAIL;
        if (reply != nullptr) {
            g_variant_get_child(reply, 0, "i", &hr);
            g_variant_unref(reply);
        } else {
            hr = VnHResultFromError(error);
            g_error_free(error);
        }
        self->m_results.push_back(hr);
        ++self->m_answered;
    }

    GMainContext* m_context;
    GCancellable* m_cancel;
    std::size_t m_started = 0;
    std::size_t m_answered = 0;
    std::vector<HRESULT> m_results;
};

// Calls sent one after another on a client's connection without waiting for any reply; each
// reply is kept in the place of its call.
class PipelinedCalls {
public:
    PipelinedCalls() : m_context(g_main_context_new()) {}
    ~PipelinedCalls()
    {
        WaitForAll();
        for (Slot& slot : m_slots)
            if (slot.reply != nullptr)
                g_variant_unref(slot.reply);
        g_main_context_unref(m_context);
    }

    void Send(GDBusConnection* connection, const CVnClientObject& target, const char* interfaceName,
              const char* member, GVariant* arguments = nullptr)
    {
        Slot& slot = m_slots.emplace_back();
        slot.owner = this;
        g_main_context_push_thread_default(m_context);
        g_dbus_connection_call(connection, target.ServerName().c_str(), target.Path().c_str(), interfaceName, member,
                               arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &PipelinedCalls::OnReply,
                               &slot);
        g_main_context_pop_thread_default(m_context);
    }

    // Waits (bounded) until every call sent has its answer.
    bool WaitForAll()
    {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (m_answered < m_slots.size() && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(m_context, FALSE) || (std::this_thread::sleep_for(1ms), true);
        return m_answered == m_slots.size();
    }
    // The reply of the index-th call; nullptr for an error.
    GVariant* Reply(std::size_t index) const { return m_slots.at(index).reply; }

private:
    struct Slot {
        PipelinedCalls* owner = nullptr;
        GVariant* reply = nullptr;
    };

    static void OnReply(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* slot = static_cast<Slot*>(data);
        slot->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        ++slot->owner->m_answered;
    }

    GMainContext* m_context;
    std::deque<Slot> m_slots;  // addresses stay put as calls are added
    std::size_t m_answered = 0;
};

GVariant* NoArguments() { return g_variant_new("()"); }
GVariant* ReadArguments() { return g_variant_new("(i)", 0); }

std::size_t ThreadCount(pid_t pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}


bool WaitForThreadsAtMost(pid_t pid, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (ThreadCount(pid) > count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return ThreadCount(pid) <= count;
}

bool WaitForThreadsAtLeast(pid_t pid, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (ThreadCount(pid) < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return ThreadCount(pid) >= count;
}

// Sets the server's transfer bounds before the fixture's bus (and so the server it activates) starts.
struct TransferBounds {
    TransferBounds(const char* idleMs, const char* connectMs)
    {
        ::setenv("VN_HTTP_IDLE_TIMEOUT_MS", idleMs, 1);
        ::setenv("VN_HTTP_CONNECT_TIMEOUT_MS", connectMs, 1);
    }
    ~TransferBounds()
    {
        ::unsetenv("VN_HTTP_IDLE_TIMEOUT_MS");
        ::unsetenv("VN_HTTP_CONNECT_TIMEOUT_MS");
    }
};

// A client of its own on the bus, with the objects of one exchange.
struct Client {
    explicit Client(const std::string& address)
    {
        EXPECT_EQ(CVnClientConnection::Open(address, connection), S_OK);
        EXPECT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
        EXPECT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
    }
    // A request whose Execute has returned, with its result and the result's stream.
    void Execute(const std::string& url)
    {
        ASSERT_EQ(session.CreateWebRequest(url, "GET", request), S_OK);
        ASSERT_EQ(request.Execute(result), S_OK);
        ASSERT_EQ(result.get_DataStream(stream), S_OK);
    }
    // Leaves the bus at once, with whatever it still holds.
    void Leave() { g_dbus_connection_close_sync(connection->Raw(), nullptr, nullptr); }
    GDBusConnection* Raw() const { return connection->Raw(); }

    std::shared_ptr<CVnClientConnection> connection;
    CVnConduvaClient access;
    CVnWebSessionClient session;
    CVnWebRequestClient request;
    CVnWebResultClient result;
    CVnStreamClient stream;
};

// The bounds come first, so that the bus (and the server it activates) sees them.
class HungPeerTest : private TransferBounds, public EndToEndTest {
protected:
    explicit HungPeerTest(const char* idleMs, const char* connectMs = "60000") : TransferBounds(idleMs, connectMs) {}

    pid_t ServerPid()
    {
        const std::optional<pid_t> pid = m_bus.ServerPid();
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(0);
    }
    std::string ServerLog() const
    {
        return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    }
};

// The idle and connect bounds shrunk to a second.
class ShortBoundsTest : public HungPeerTest {
protected:
    ShortBoundsTest() : HungPeerTest("1000", "1000") {}
};

struct TimeoutCase {
    const char* name;
    StallingPeer::Kind kind;
    bool asProxy;  // the peer is the configured proxy, the request goes to the real origin
};
void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class ExecuteTimeout : public ShortBoundsTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ExecuteTimeout, FailsWithTheTimeoutAndTheServerGoesOn)
{
    StallingPeer peer(GetParam().kind);
    if (GetParam().asProxy)
        Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(peer.Port())}});
    const std::string url = GetParam().asProxy ? m_origin.Url("/hello") : peer.Url();

    EXPECT_EQ(Fetch(NewSession(), url).executed, E_FAIL);
    EXPECT_NE(ServerLog().find("Error code: 12002."), std::string::npos) << ServerLog();
    EXPECT_EQ(m_origin.Requests(), 0);

    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ExecuteTimeout,
    ::testing::Values(TimeoutCase {"OriginAcceptsAndSaysNothing", StallingPeer::Kind::Silent, false},
                      TimeoutCase {"ProxyAcceptsAndSaysNothing", StallingPeer::Kind::Silent, true},
                      TimeoutCase {"OriginNeverAccepts", StallingPeer::Kind::NeverAccepts, false}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// How a client reads a body here: by Read calls, or through the pipe the server hands over (a
// body of announced length with more than a MiB to come moves from the socket into the pipe by
// splice; a shorter one through the server's receive).
struct BodyWay {
    const char* name;
    bool throughPipe;
    std::int64_t announced;  // what the stalling peer announces
    std::size_t sent;        // and sends before it stalls
};
void PrintTo(const BodyWay& c, std::ostream* out) { *out << c.name; }

const BodyWay kBodyWays[] = {{"ByReads", false, kStalledLength, 0},
                             {"ThroughThePipe", true, kStalledLength, 0},
                             {"ThroughThePipeBySplice", true, 64 << 20, 2 << 20}};

class StalledBody : public ShortBoundsTest, public ::testing::WithParamInterface<BodyWay> {};

// A body that stalls after its headers ends the last read with the short-body error, the
// timeout behind it.
TEST_P(StalledBody, EndsShortAfterTheIdleBound)
{
    StallingPeer peer(StallingPeer::Kind::HeadersThenStall, GetParam().announced, GetParam().sent);
    Client client(m_bus.Address());
    client.Execute(peer.Url());
    if (GetParam().throughPipe) {
        const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::int64_t received = -1;
        EXPECT_EQ(client.stream.ReadAllTo(output, received), VN_E_SHORT_BODY);
        ::close(output);
        EXPECT_EQ(received, static_cast<std::int64_t>(GetParam().sent));
        EXPECT_EQ(VnLastCallFailure().transferError, 12002u);
    } else {
        VnBytes data;
        EXPECT_EQ(client.stream.Read(0, data), VN_E_SHORT_BODY);
    }
    EXPECT_NE(ServerLog().find("Error code: 12002."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, StalledBody, ::testing::ValuesIn(kBodyWays),
                         [](const ::testing::TestParamInfo<BodyWay>& info) { return info.param.name; });

class SlowReader : public ShortBoundsTest, public ::testing::WithParamInterface<BodyWay> {};

// A reader that takes nothing for three times the idle bound still gets the whole body.
TEST_P(SlowReader, IsNotTimedOut)
{
    const std::string body = [] {
        std::string text(8 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>(i * 7 % 251);
        return text;
    }();
    httplib::Server origin;
    origin.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    origin.set_write_timeout(60, 0);
    vntest::HttplibRunner runner;
    const int port = runner.Start(origin);

    Client client(m_bus.Address());
    client.Execute("http://127.0.0.1:" + std::to_string(port) + "/big");
    std::string received;
    if (GetParam().throughPipe) {
        int pipe = -1;
        bool absent = true;
        ASSERT_EQ(client.stream.OpenReadDescriptor(pipe, absent), S_OK);
        const CVnFileDescriptor closer(pipe);
        std::vector<char> block(64 * 1024);
        for (bool first = true;; first = false) {
            const ssize_t got = ::read(pipe, block.data(), block.size());
            ASSERT_GE(got, 0);
            if (got == 0)
                break;
            received.append(block.data(), static_cast<std::size_t>(got));
            if (first)
                std::this_thread::sleep_for(3s);  // the pipe fills, the transfer waits for the reader
        }
        std::int64_t length = 0;
        EXPECT_EQ(client.stream.GetReadOutcome(length), S_OK);
    } else {
        VnBytes first;
        ASSERT_EQ(client.stream.Read(64 * 1024, first), S_OK);
        std::this_thread::sleep_for(3s);  // the server's buffers fill, the transfer waits for the reader
        received = std::string(first.begin(), first.end()) + ReadAll(client.stream);
    }
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
}

// The origin announces the body's length: through the pipe it goes by splice.
INSTANTIATE_TEST_SUITE_P(Ways, SlowReader,
                         ::testing::Values(BodyWay {"ByReads", false, 0, 0}, BodyWay {"ThroughThePipe", true, 0, 0}),
                         [](const ::testing::TestParamInfo<BodyWay>& info) { return info.param.name; });

// The local proxy's exchanges use the request engine and so get the same bounds.
TEST_F(ShortBoundsTest, LocalProxyAnswersBadGatewayForASilentOrigin)
{
    StallingPeer peer(StallingPeer::Kind::Silent);
    CVnWebProxyClient proxy;
    ASSERT_EQ(NewSession().CreateProxy(proxy), S_OK);
    std::int32_t proxyPort = 0;
    ASSERT_EQ(proxy.get_LocalPort(proxyPort), S_OK);
    EXPECT_EQ(FetchThroughProxy(proxyPort, peer.Url()).first, 502);
    EXPECT_EQ(FetchThroughProxy(proxyPort, m_origin.Url("/hello")).second, kHelloBody);
}

// Idle bound far beyond the test: a call that ends was ended by what the test did.
class LongBoundsTest : public HungPeerTest {
protected:
    LongBoundsTest() : HungPeerTest("600000") {}
};

enum class Blocked { ExecuteOnSilentOrigin, ReadOfStalledBody };
enum class GiveUp { ReleaseItsObject, ReleaseResultAndStream, LeaveTheBus };

struct CancelCase {
    const char* name;
    Blocked blocked;
    GiveUp giveUp;
    HRESULT answer;          // what the blocked call answers; 0: not looked at (the client left)
    bool transferEndsAtOnce;  // false: a client still holds the result, the body may still be read
};
void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class BlockedCallEnds : public LongBoundsTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(BlockedCallEnds, AndTheServerThreadsComeBack)
{
    const CancelCase& c = GetParam();
    StallingPeer peer(c.blocked == Blocked::ExecuteOnSilentOrigin ? StallingPeer::Kind::Silent
                                                                   : StallingPeer::Kind::HeadersThenStall);
    Client client(m_bus.Address());
    const pid_t server = ServerPid();
    const std::size_t baseline = ThreadCount(server);

    PendingCalls calls;
    if (c.blocked == Blocked::ExecuteOnSilentOrigin) {
        ASSERT_EQ(client.session.CreateWebRequest(peer.Url(), "GET", client.request), S_OK);
        calls.Start(client.Raw(), client.request, VN_IFACE_WEB_REQUEST, "Execute", NoArguments());
        ASSERT_TRUE(peer.WaitUntilAccepted(1));
    } else {
        client.Execute(peer.Url());
        std::int32_t available = -2;
        ASSERT_EQ(client.stream.get_AvailableBytes(available), S_OK);
        ASSERT_EQ(available, 0);  // nothing to read, the body is not done: the read waits
        calls.Start(client.Raw(), client.stream, VN_IFACE_STREAM, "Read", ReadArguments());
    }

    switch (c.giveUp) {
    case GiveUp::ReleaseItsObject:
        (c.blocked == Blocked::ExecuteOnSilentOrigin ? static_cast<CVnClientObject&>(client.request)
                                                     : static_cast<CVnClientObject&>(client.stream))
            .Release();
        break;
    case GiveUp::ReleaseResultAndStream:
        client.stream.Release();
        client.result.Release();
        break;
    case GiveUp::LeaveTheBus:
        client.Leave();
        break;
    }
    ASSERT_TRUE(calls.WaitForAnswers(1));
    if (c.answer != 0) {
        EXPECT_EQ(calls.Results()[0], c.answer);
    }
    if (c.transferEndsAtOnce) {
        EXPECT_TRUE(peer.WaitUntilClosedByClient(1));
    } else {
        EXPECT_EQ(peer.ClosedByClient(), 0);
    }

    if (c.giveUp != GiveUp::LeaveTheBus)
        client = Client(m_bus.Address());  // lets go of everything the first client held
    EXPECT_TRUE(peer.WaitUntilClosedByClient(1));
    EXPECT_TRUE(WaitForThreadsAtMost(server, baseline + kIdleThreadSlack)) << ThreadCount(server) << " of " << baseline;
    ExpectServerStillServes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedCallEnds,
    ::testing::Values(
        CancelCase {"ExecuteReleaseRequest", Blocked::ExecuteOnSilentOrigin, GiveUp::ReleaseItsObject, E_FAIL, true},
        CancelCase {"ExecuteClientLeaves", Blocked::ExecuteOnSilentOrigin, GiveUp::LeaveTheBus, 0, true},
        CancelCase {"ReadReleaseStream", Blocked::ReadOfStalledBody, GiveUp::ReleaseItsObject, E_ABORT, false},
        CancelCase {"ReadReleaseResultAndStream", Blocked::ReadOfStalledBody, GiveUp::ReleaseResultAndStream, E_ABORT,
                    true},
        CancelCase {"ReadClientLeaves", Blocked::ReadOfStalledBody, GiveUp::LeaveTheBus, 0, true}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// After CheckShutdown, the last release ends the process even while a call waits on a silent peer.
TEST_F(LongBoundsTest, CheckShutdownAndReleaseEndTheProcessWhileACallBlocks)
{
    StallingPeer peer(StallingPeer::Kind::Silent);
    const pid_t server = ServerPid();
    {
        Client client(m_bus.Address());
        ASSERT_EQ(client.session.CreateWebRequest(peer.Url(), "GET", client.request), S_OK);
        PendingCalls calls;
        calls.Start(client.Raw(), client.request, VN_IFACE_WEB_REQUEST, "Execute", NoArguments());
        std::int8_t alive = 0;
        ASSERT_EQ(client.access.CheckShutdown(alive), S_OK);
        m_access.Release();
        client.request.Release();
        ASSERT_TRUE(calls.WaitForAnswers(1));
        EXPECT_EQ(calls.Results()[0], E_FAIL);
    }
    EXPECT_TRUE(CVnTestBus::WaitForExit(server));
    EXPECT_TRUE(peer.WaitUntilClosedByClient(1));
}

// A client whose result's stream waits on a body that stalls after its headers.
class StalledBodyTest : public LongBoundsTest {
protected:
    void SetUp() override
    {
        LongBoundsTest::SetUp();
        m_client.emplace(m_bus.Address());  // after the fixture set the direct connection up
        m_client->Execute(m_peer.Url());
        m_server = ServerPid();
        m_baseline = ThreadCount(m_server);
    }
    // Reads that wait on the stream; a few may run on idle threads the pool already had.
    void StartReads(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            m_calls.Start(m_client->Raw(), m_client->stream, VN_IFACE_STREAM, "Read", ReadArguments());
    }
    bool ThreadsCameBack() const { return WaitForThreadsAtMost(m_server, m_baseline + kIdleThreadSlack); }

    StallingPeer m_peer {StallingPeer::Kind::HeadersThenStall};
    std::optional<Client> m_client;
    pid_t m_server = 0;
    std::size_t m_baseline = 0;
    PendingCalls m_calls;
};

// Twenty reads wait on one stream; when the body is cut, every one of them is answered.
TEST_F(StalledBodyTest, EveryWaiterWakesWhenTheBodyIsCut)
{
    constexpr std::size_t kWaiters = 20;
    StartReads(kWaiters);
    ASSERT_TRUE(WaitForThreadsAtLeast(m_server, m_baseline + kWaiters - kIdleThreadSlack));
    EXPECT_FALSE(m_calls.WaitForAnswers(1, 200ms));

    m_peer.Cut();
    ASSERT_TRUE(m_calls.WaitForAnswers(kWaiters)) << m_calls.Answered() << " of " << kWaiters << " answered";
    for (const HRESULT hr : m_calls.Results())
        EXPECT_EQ(hr, VN_E_SHORT_BODY);
    EXPECT_TRUE(ThreadsCameBack());
}

// One client can't take the server's threads: calls beyond the bound fail at once and are logged;
// when the client leaves, its waiting calls end and the threads come back.
TEST_F(StalledBodyTest, BlockingCallsOfOneClientAreBounded)
{
    constexpr std::size_t kBound = 256;
    StartReads(kBound + 1);
    ASSERT_TRUE(m_calls.WaitForAnswers(1));
    EXPECT_EQ(m_calls.Results()[0], VN_E_SERVER_BUSY);
    EXPECT_NE(ServerLog().find("calls waiting already; de.varnel.VnConduva.IVnStream.Read refused."), std::string::npos);
    EXPECT_TRUE(WaitForThreadsAtLeast(m_server, m_baseline + kBound - kIdleThreadSlack));
    EXPECT_FALSE(m_calls.WaitForAnswers(2, 200ms));
    ExpectServerStillServes();  // other clients are served meanwhile

    m_client->Leave();
    EXPECT_TRUE(m_peer.WaitUntilClosedByClient(1));
    EXPECT_TRUE(ThreadsCameBack()) << ThreadCount(m_server) << " of " << m_baseline;
    ExpectServerStillServes();
}

pid_t BusDaemonPid(const CVnTestBus& bus)
{
    GDBusConnection* connection = bus.Connect();
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", "org.freedesktop.DBus"), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(connection);
    guint32 pid = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    return static_cast<pid_t>(pid);
}

// The bus goes away while a call waits on a silent peer: the server ends by itself.
TEST_F(LongBoundsTest, ServerEndsWhenItsBusGoes)
{
    StallingPeer peer(StallingPeer::Kind::Silent);
    Client client(m_bus.Address());
    ASSERT_EQ(client.session.CreateWebRequest(peer.Url(), "GET", client.request), S_OK);
    PendingCalls calls;
    calls.Start(client.Raw(), client.request, VN_IFACE_WEB_REQUEST, "Execute", NoArguments());
    const pid_t server = ServerPid();
    const pid_t daemon = BusDaemonPid(m_bus);
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(peer.WaitUntilAccepted(1));

    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(CVnTestBus::WaitForExit(server));
    EXPECT_TRUE(peer.WaitUntilClosedByClient(1));
    EXPECT_TRUE(calls.WaitForAnswers(1));
}

// Calls that never wait are answered on the connection's thread; what a client meets: they go on
// while another of its calls (or another client's) waits, they keep the order the client sent them
// in, and their failures still carry the transfer error behind them.

// References counted up and down on the very stream a Read waits on, and a value put and read back
// on another request, all sent without waiting: every answer reflects the calls before it, and the
// waiting Read is neither given up nor answered until the body ends.
TEST_F(StalledBodyTest, CallsThatNeverWaitKeepTheirOrderBesideAWaitingCall)
{
    StartReads(1);
    CVnWebRequestClient other;
    ASSERT_EQ(m_client->session.CreateWebRequest(m_origin.Url("/hello"), "GET", other), S_OK);
    constexpr guint32 kRounds = 20;
    PipelinedCalls calls;
    for (guint32 i = 0; i < kRounds; ++i) {
        calls.Send(m_client->Raw(), m_client->stream, VN_IFACE_UNKNOWN, "AddRef");
        calls.Send(m_client->Raw(), other, VN_IFACE_WEB_REQUEST, "put_UserAgent",
                   g_variant_new("(s)", ("agent " + std::to_string(i)).c_str()));
        calls.Send(m_client->Raw(), other, VN_IFACE_WEB_REQUEST, "get_UserAgent");
    }
    for (guint32 i = 0; i < kRounds; ++i)
        calls.Send(m_client->Raw(), m_client->stream, VN_IFACE_UNKNOWN, "Release");
    ASSERT_TRUE(calls.WaitForAll());

    const auto count = [&](std::size_t index) {
        guint32 value = 0;
        if (GVariant* reply = calls.Reply(index))
            g_variant_get(reply, "(u)", &value);
        return value;
    };
    const guint32 held = count(0) - 1;  // the client's references before the first AddRef
    EXPECT_GE(held, 1u);
    for (guint32 i = 0; i < kRounds; ++i) {
        EXPECT_EQ(count(3 * i), held + i + 1);
        const gchar* agent = "";
        gint32 hr = E_FAIL;
        ASSERT_NE(calls.Reply(3 * i + 2), nullptr);
        g_variant_get(calls.Reply(3 * i + 2), "(i&s)", &hr, &agent);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(std::string(agent), "agent " + std::to_string(i));
        EXPECT_EQ(count(3 * kRounds + i), held + kRounds - 1 - i);
    }
    EXPECT_FALSE(m_calls.WaitForAnswers(1, 100ms));

    m_peer.Cut();
    ASSERT_TRUE(m_calls.WaitForAnswers(1));
    EXPECT_EQ(m_calls.Results()[0], VN_E_SHORT_BODY);
    CVnWebResultClient result;
    ASSERT_EQ(other.Execute(result), S_OK);  // the request the values were put on still works
    CVnStreamClient body;
    ASSERT_EQ(result.get_DataStream(body), S_OK);
    EXPECT_EQ(ReadAll(body), kHelloBody);
}

// Another client's Read whose bytes have arrived is answered while this client's Read waits.
TEST_F(StalledBodyTest, AReadWithItsBytesThereIsAnsweredWhileAnotherClientsReadWaits)
{
    StartReads(1);
    Client other(m_bus.Address());
    other.Execute(m_origin.Url("/hello"));
    std::int32_t available = 0;
    EXPECT_EQ(other.stream.get_AvailableBytes(available), S_OK);
    EXPECT_EQ(ReadAll(other.stream), kHelloBody);
    EXPECT_EQ(m_calls.Answered(), 0u);

    m_peer.Cut();
    ASSERT_TRUE(m_calls.WaitForAnswers(1));
    EXPECT_EQ(m_calls.Results()[0], VN_E_SHORT_BODY);
}

// A body cut short before the client reads: the stream says it is over without waiting, and the
// Read that is then answered at once fails with the transfer error and its words behind it.
TEST_F(StalledBodyTest, AReadOfABodyThatEndedShortCarriesTheTransferError)
{
    m_peer.Cut();
    std::int32_t available = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (m_client->stream.get_AvailableBytes(available) == S_OK && available != -1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(available, -1);

    VnBytes data;
    EXPECT_EQ(m_client->stream.Read(0, data), VN_E_SHORT_BODY);
    const VnCallFailure failure = VnLastCallFailure();
    EXPECT_EQ(failure.hr, VN_E_SHORT_BODY);
    EXPECT_EQ(failure.transferError, 12030u);
    EXPECT_EQ(failure.text, "the connection was aborted");
    EXPECT_TRUE(data.empty());
}

}  // namespace
