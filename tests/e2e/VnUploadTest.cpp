// Request bodies through the real server process: a body read from a descriptor that never ends
// stops at the announced length or at the bound of a collected body (the server's size and its log
// stay bounded); an answer that arrives before the upload has ended reaches the caller, through
// squid with Basic, Digest and NTLM, in both session modes, collected and streamed; a 307 or 308
// that comes before the origin read the body takes the body to the new location, or (a streamed
// body, which can't be sent again) reaches the caller as it is.
#include "server/credentials/LSACredentialsManager.h"
#include "tests/e2e/VnEndToEndSupport.h"

#include "client/VnCallFailure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace {

using namespace vne2e;
using vntest::TestSquid;

// The bound of a collected body in the server processes of this test; set before any bus starts,
// so every server started by activation inherits it.
constexpr std::int64_t kCollectedBound = 24 << 20;
const bool g_uploadEnvironment = [] {
    ::setenv("VN_HTTP_COLLECTED_BODY_LIMIT", std::to_string(kCollectedBound).c_str(), 1);
    return true;
}();

// A body the server must collect went past its bound (ERROR_FILE_TOO_LARGE).
constexpr HRESULT VN_E_BODY_TOO_LARGE = VnHrFromWin32(223);
constexpr std::int32_t kInteractive = 1;
constexpr std::int32_t kBackground = 0;
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Proxy-Pw-5b0e";
const std::string kEarlyBody = "answered before the body";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSizeMeans = false;  // quarantine and shadow memory: the size says nothing
#else
constexpr bool kSizeMeans = true;
#endif

std::string PatternBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(i * 31 % 251);
    return body;
}

// A socket whose peer sends bytes for as long as anybody reads them: a source that never ends.
class EndlessSocket {
public:
    EndlessSocket()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_readEnd = ends[0];
        m_writer = std::thread([fd = ends[1]] {
            const std::string block(64 * 1024, 's');
            while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
            }
            ::close(fd);
        });
    }
    ~EndlessSocket()
    {
        ::shutdown(m_readEnd, SHUT_RDWR);
        ::close(m_readEnd);
        m_writer.join();
    }
    EndlessSocket(const EndlessSocket&) = delete;
    EndlessSocket& operator=(const EndlessSocket&) = delete;
    int ReadEnd() const { return m_readEnd; }

private:
    int m_readEnd = -1;
    std::thread m_writer;
};

// An origin that keeps what PUT and POST bring to /store and answers "got <length>" once it has
// read the whole body.
class StoringOrigin {
public:
    StoringOrigin()
    {
        const auto store = [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard guard(m_lock);
                m_stored = request.body;
                ++m_requests;
            }
            response.status = 201;
            response.set_content("got " + std::to_string(request.body.size()), "text/plain");
        };
        m_server.Put("/store", store);
        m_server.Post("/store", store);
        m_server.set_keep_alive_max_count(1);
        m_server.set_payload_max_length(64 << 20);
        m_port = m_runner.Start(m_server);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/store"; }
    std::string Stored() const
    {
        std::lock_guard guard(m_lock);
        return m_stored;
    }
    int Requests() const
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }
    void Forget()
    {
        std::lock_guard guard(m_lock);
        m_stored.clear();
        m_requests = 0;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::string m_stored;
    int m_requests = 0;
    vntest::HttplibRunner m_runner;
};

// An origin that answers as soon as the request's headers are in, before it reads any of the body:
// then it ends its side of the connection and lingers a while, dropping what still comes (a server
// that refuses an upload, as nginx closes), or reads the rest and drops it, keeping its side open
// (a server that answers from its configuration).
class EarlyOrigin {
public:
    enum class After { Closes, Drains };

    EarlyOrigin(std::string response, After after) : m_response(std::move(response)), m_after(after)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = ListenOnLoopback(m_listener, 16);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~EarlyOrigin()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        {
            std::lock_guard guard(m_lock);
            for (const int client : m_clients)
                ::shutdown(client, SHUT_RDWR);
        }
        for (std::thread& connection : m_connections)
            connection.join();
        ::close(m_listener);
    }
    EarlyOrigin(const EarlyOrigin&) = delete;
    EarlyOrigin& operator=(const EarlyOrigin&) = delete;

    std::string Url(const std::string& path = "/early") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    static std::string Answer(const std::string& statusLine, const std::string& extraHeaders, const std::string& body)
    {
        return "HTTP/1.1 " + statusLine + "\r\n" + extraHeaders +
               "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void Accept()
    {
        while (!m_stopping) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::lock_guard guard(m_lock);
            m_clients.push_back(client);
            m_connections.emplace_back([this, client] { Serve(client); });
        }
    }

    void Serve(int client)
    {
        std::string request;
        char buffer[16 * 1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(client, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // A HEAD probe gets its answer without a body, as any server would send it.
        std::string answer = m_response;
        if (request.rfind("HEAD ", 0) == 0)
            answer = answer.substr(0, answer.find("\r\n\r\n") + 4);
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Closing with unread bytes would reset the connection, and a proxy would lose the answer
        // with it: a server lingers instead.
        if (m_after == After::Closes)
            ::shutdown(client, SHUT_WR);
        pollfd wait{client, POLLIN, 0};
        const int lingerMs = m_after == After::Closes ? 2000 : 20000;
        while (::poll(&wait, 1, lingerMs) > 0 && ::read(client, buffer, sizeof(buffer)) > 0) {
        }
        std::lock_guard guard(m_lock);
        m_clients.remove(client);
        ::close(client);
    }

    std::string m_response;
    After m_after;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::list<int> m_clients;
    std::list<std::thread> m_connections;
};

// What a client met when it sent a body: the stream's write, Execute, the answer.
struct Sent {
    HRESULT wrote = E_FAIL;
    VnCallFailure writeFailure;  // what the client library kept of a failed write
    std::int64_t written = 0;
    Fetched answer;
};

class UploadTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        const std::optional<pid_t> pid = m_bus.ServerPid();
        ASSERT_TRUE(pid);
        m_server = *pid;
    }

    CVnWebSessionClient Session(std::int32_t flags)
    {
        CVnWebSessionClient session;
        EXPECT_EQ(m_access.CreateSession(0, 0, flags, session), S_OK);
        return session;
    }

    // Sends the body from the descriptor (through WriteFromDescriptor); with a length announced it
    // streams to the origin, without one the server collects it first.
    static Sent SendFrom(const CVnWebSessionClient& session, const std::string& url, const std::string& method,
                         int source, std::optional<std::int64_t> announced)
    {
        Sent sent;
        CVnWebRequestClient request;
        EXPECT_EQ(session.CreateWebRequest(url, method, request), S_OK);
        if (announced) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(*announced)), S_OK);
        }
        EXPECT_EQ(request.AddHeader("Content-Type", "application/octet-stream"), S_OK);
        CVnStreamClient upload;
        const HRESULT opened = request.get_DataStream(upload);
        EXPECT_EQ(opened, S_OK);
        if (opened != S_OK)
            return sent;
        sent.wrote = upload.WriteAllFrom(source, sent.written);
        sent.writeFailure = VnLastCallFailure();
        sent.answer = ExecuteAndRead(request, "Location");
        return sent;
    }

    static Sent Send(const CVnWebSessionClient& session, const std::string& url, const std::string& method,
                     const std::string& body, bool streamed)
    {
        const FedPipe pipe(body);
        return SendFrom(session, url, method, pipe.ReadEnd(),
                        streamed ? std::optional<std::int64_t>(body.size()) : std::nullopt);
    }

    std::string ServerLog() const
    {
        return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    }
    std::uint64_t Resident() const
    {
        return static_cast<std::uint64_t>(vntest::ResidentKiB(std::to_string(m_server))) * 1024;
    }

    pid_t m_server = 0;
};

// ---- a descriptor that never ends ----------------------------------------------------------

struct EndlessCase {
    const char* name;
    bool fromSocket;                     // a socket that keeps sending, else /dev/zero
    std::optional<std::int64_t> length;  // the announced length
};
void PrintTo(const EndlessCase& c, std::ostream* out) { *out << c.name; }

class EndlessSource : public UploadTest, public ::testing::WithParamInterface<EndlessCase> {};

// The server reads an announced length and stops there, the rest left in the source; without a
// length it collects up to its bound and then refuses the body with one log record. Its size stays
// bounded, and its log grows by a few records, not by a record per block.
TEST_P(EndlessSource, StopsAtTheLengthOrTheBound)
{
    const EndlessCase& c = GetParam();
    const StoringOrigin origin;
    Fetch(NewSession(), m_origin.Url("/hello"));  // what every exchange makes once is made before the figures
    const std::uint64_t before = Resident();
    const std::size_t logBefore = ServerLog().size();

    std::optional<EndlessSocket> socket;
    int source = -1;
    if (c.fromSocket) {
        socket.emplace();
        source = socket->ReadEnd();
    } else {
        source = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(source, 0);
    }
    const Sent sent = SendFrom(NewSession(), origin.Url(), "POST", source, c.length);
    if (!c.fromSocket)
        ::close(source);
    const std::uint64_t after = Resident();

    if (c.length) {
        EXPECT_EQ(sent.wrote, S_OK);
        EXPECT_EQ(sent.written, *c.length);
        EXPECT_EQ(sent.answer.executed, S_OK);
        EXPECT_EQ(sent.answer.code, 201);
        EXPECT_EQ(origin.Stored(), std::string(static_cast<std::size_t>(*c.length), c.fromSocket ? 's' : '\0'));
    } else {
        EXPECT_EQ(sent.wrote, VN_E_BODY_TOO_LARGE);
        EXPECT_EQ(sent.writeFailure.hr, VN_E_BODY_TOO_LARGE);
        EXPECT_EQ(sent.writeFailure.text, "Request body above the bound of a collected body");
        // What was taken is not the whole body: nothing goes out.
        EXPECT_EQ(sent.answer.executed, VN_E_BODY_TOO_LARGE);
        EXPECT_EQ(origin.Requests(), 0);
        EXPECT_LE(sent.written, kCollectedBound);
    }
    const std::string log = ServerLog().substr(logBefore);
    // The request's own steps, and for the refused body its refusal: no record per block.
    std::size_t errors = 0;
    for (std::size_t at = 0; (at = log.find("Error in method", at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_LE(errors, 6u) << log.substr(0, 4000);  // a session's dial-up lookups write two
    EXPECT_LE(log.size(), 8u * 1024);
    if (!c.length) {
        const std::size_t refusal = log.find("Request body above the bound of a collected body");
        EXPECT_NE(refusal, std::string::npos) << log.substr(0, 4000);
        EXPECT_EQ(log.find("Request body above the bound", refusal + 1), std::string::npos) << "one record only";
    }
    std::cout << "server resident size: " << (before >> 10) << " KiB before, " << (after >> 10) << " KiB after\n";
    if (kSizeMeans) {
        EXPECT_LE(after, before + (64ull << 20));
    }
    ExpectServerStillServes();
}

INSTANTIATE_TEST_SUITE_P(Sources, EndlessSource,
                         ::testing::Values(EndlessCase{"DevZeroWithLength", false, 100},
                                           EndlessCase{"DevZeroCollected", false, std::nullopt},
                                           EndlessCase{"SocketWithLength", true, 300000},
                                           EndlessCase{"SocketCollected", true, std::nullopt}),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) { return info.param.name; });

// The collected body up to the bound still goes out whole; one byte more is refused.
TEST_F(UploadTest, CollectedBodyUpToTheBoundGoesOut)
{
    StoringOrigin origin;
    const std::string atBound = PatternBody(static_cast<std::size_t>(kCollectedBound));
    const Sent whole = Send(NewSession(), origin.Url(), "PUT", atBound, false);
    EXPECT_EQ(whole.wrote, S_OK);
    EXPECT_EQ(whole.answer.code, 201);
    EXPECT_TRUE(origin.Stored() == atBound);

    origin.Forget();
    const Sent over = Send(NewSession(), origin.Url(), "PUT", atBound + "x", false);
    EXPECT_EQ(over.wrote, VN_E_BODY_TOO_LARGE);
    EXPECT_EQ(over.answer.executed, VN_E_BODY_TOO_LARGE);
    EXPECT_EQ(origin.Requests(), 0);
}

// ---- answers that come before the upload has ended -------------------------------------------

const char* Name(TestSquid::Scheme scheme)
{
    switch (scheme) {
    case TestSquid::Scheme::Basic: return "Basic";
    case TestSquid::Scheme::Digest: return "Digest";
    case TestSquid::Scheme::Ntlm: return "Ntlm";
    default: return "Other";
    }
}

class EarlyAnswerThroughSquid : public UploadTest, public ::testing::WithParamInterface<TestSquid::Scheme> {
protected:
    std::unique_ptr<TestSquid> StartSquid(TestSquid::Scheme scheme)
    {
        ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
        TestSquid::Options options;
        options.scheme = scheme;
        options.user = kProxyUser;
        options.password = kProxyPassword;
        options.realm = "VnE2E";
        auto squid = std::make_unique<TestSquid>(m_folder.Sub(std::string("squid-") + Name(scheme)), options);
        EXPECT_TRUE(squid->Ready());
        if (squid->Ready()) {
            Configure(
                {{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid->Port())}});
            VnCredentialsManagers::LSACredentialsManager store;
            EXPECT_TRUE(store.WriteCredentials(squid->Key(), kProxyUser, kProxyPassword));
        }
        return squid;
    }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::size_t kSizes[] = {1000, 64 * 1024, 1 << 20,
                              4 << 20};  // the sanitizers' server moves bytes several times slower
#else
const std::size_t kSizes[] = {1000, 64 * 1024, 1 << 20, 16 << 20};
#endif

// Every combination of session mode, collected or streamed body, size and origin: the origin that
// reads the body first gets it whole; the answer of one that answers before reading reaches the
// caller whole, and so does its cut upload's write.
TEST_P(EarlyAnswerThroughSquid, AnswerReachesTheCaller)
{
    const std::unique_ptr<TestSquid> squid = StartSquid(GetParam());
    ASSERT_TRUE(squid->Ready());
    StoringOrigin reads;
    const EarlyOrigin refuses(EarlyOrigin::Answer("413 Payload Too Large", "", kEarlyBody), EarlyOrigin::After::Closes);
    const EarlyOrigin drains(EarlyOrigin::Answer("200 OK", "", kEarlyBody), EarlyOrigin::After::Drains);
    struct OriginCase {
        const char* name;
        std::string url;
        bool early;
        int code;
    };
    const OriginCase origins[] = {{"reads first", reads.Url(), false, 201},
                                  {"refuses early and ends its side", refuses.Url(), true, 413},
                                  {"answers early and drains", drains.Url(), true, 200}};
    int exchanges = 0;
    for (const std::int32_t mode : {kInteractive, kBackground}) {
        const CVnWebSessionClient session = Session(mode);
        for (const bool streamed : {false, true}) {
            for (const std::size_t size : kSizes) {
                const std::string body = PatternBody(size);
                for (const OriginCase& origin : origins) {
                    SCOPED_TRACE(std::string(mode == kInteractive ? "interactive, " : "background, ") +
                                 (streamed ? "streamed, " : "collected, ") + std::to_string(size) + " bytes, origin " +
                                 origin.name);
                    reads.Forget();
                    const Sent sent = Send(session, origin.url, "POST", body, streamed);
                    ++exchanges;
                    EXPECT_EQ(sent.wrote, S_OK);
                    EXPECT_EQ(sent.answer.executed, S_OK);
                    if (origin.early) {
                        EXPECT_EQ(sent.answer.code, origin.code);
                        EXPECT_EQ(sent.answer.body, kEarlyBody);
                    } else {
                        EXPECT_EQ(sent.answer.code, 201);
                        EXPECT_EQ(sent.answer.body, "got " + std::to_string(size));
                        EXPECT_TRUE(reads.Stored() == body) << reads.Stored().size() << " bytes arrived";
                    }
                    if (HasFailure()) {
                        const std::string log = ServerLog();
                        std::cerr << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
                        return;
                    }
                }
            }
        }
    }
    std::cout << exchanges << " uploads through squid\n";
}

INSTANTIATE_TEST_SUITE_P(Schemes, EarlyAnswerThroughSquid,
                         ::testing::Values(TestSquid::Scheme::Basic, TestSquid::Scheme::Digest,
                                           TestSquid::Scheme::Ntlm),
                         [](const ::testing::TestParamInfo<TestSquid::Scheme>& info) { return Name(info.param); });

// ---- 307 and 308 before the body was read ------------------------------------------------------

// A collected body goes to the new location every time; a streamed one, which the server can't
// send again, brings the redirect back to the caller every time instead of failing now and then.
TEST_F(UploadTest, RedirectThatKeepsTheMethodTakesTheBodyAlong)
{
    constexpr int kTries = 20;
    StoringOrigin target;
    const std::string body = PatternBody(256 * 1024);
    for (const char* status : {"307 Temporary Redirect", "308 Permanent Redirect"}) {
        // It reads the body only after it has answered, as a server that redirects by its
        // configuration does.
        const EarlyOrigin redirects(EarlyOrigin::Answer(status, "Location: " + target.Url() + "\r\n", "moved"),
                                    EarlyOrigin::After::Drains);
        for (const char* method : {"POST", "PUT"}) {
            for (const bool streamed : {false, true}) {
                SCOPED_TRACE(std::string(status) + ", " + method + (streamed ? ", streamed" : ", collected"));
                for (int attempt = 0; attempt < kTries; ++attempt) {
                    target.Forget();
                    const Sent sent = Send(NewSession(), redirects.Url(), method, body, streamed);
                    EXPECT_EQ(sent.wrote, S_OK);
                    ASSERT_EQ(sent.answer.executed, S_OK) << "try " << attempt;
                    if (streamed) {
                        EXPECT_EQ(sent.answer.code, std::atoi(status)) << "try " << attempt;
                        EXPECT_EQ(sent.answer.header, target.Url());
                        EXPECT_EQ(sent.answer.body, "moved");
                    } else {
                        EXPECT_EQ(sent.answer.code, 201) << "try " << attempt;
                        EXPECT_EQ(target.Requests(), 1);
                        EXPECT_TRUE(target.Stored() == body) << target.Stored().size() << " bytes arrived";
                    }
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

}  // namespace
