// Proxy (407) and server (401) authentication of web requests through the server process: squid
// with Basic, Digest and NTLM in front of the origin, credentials from the store, from the
// process's memory and from the user. The user is a stand-in dialogs module (VnTestDialogsModule)
// that the server loads instead of the real one; it answers from a file of the bus's runtime
// folder, or cancels.
#include "server/credentials/LSACredentialsManager.h"
#include "tests/e2e/VnEndToEndSupport.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace vne2e;
using vntest::TestSquid;
using VnCredentialsManagers::LSACredentialsManager;

// Set before any bus starts, so that every server process started by activation inherits it:
// the stand-in dialogs module comes first on the library path, and a display seems to exist.
const bool g_dialogsEnvironment = [] {
    std::string path = VN_TEST_DIALOGS_FOLDER;
    if (const char* previous = std::getenv("LD_LIBRARY_PATH"); previous != nullptr && *previous != '\0')
        path += std::string(":") + previous;
    ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}();

constexpr std::int32_t kInteractive = 1;  // bit 0 of the session flags
constexpr std::int32_t kBackground = 0;

const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Proxy-Pw-c41d";
const std::string kWrongPassword = "Wrong-Pw-99e2";

enum class Exchange { Get, PostCached, PostInstant };

const char* Name(Exchange exchange)
{
    switch (exchange) {
    case Exchange::Get: return "GET";
    case Exchange::PostCached: return "POST without length (mode 1)";
    case Exchange::PostInstant: return "POST with length (mode 2)";
    }
    return "";
}

const char* Name(TestSquid::Scheme scheme)
{
    switch (scheme) {
    case TestSquid::Scheme::None: return "None";
    case TestSquid::Scheme::Basic: return "Basic";
    case TestSquid::Scheme::Digest: return "Digest";
    case TestSquid::Scheme::Ntlm: return "Ntlm";
    }
    return "";
}

// A body large enough to need several blocks, with a pattern that shows lost or swapped pieces.
std::string PatternBody()
{
    std::string body(20000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return body;
}

class RequestAuthTest : public EndToEndTest {
protected:
    void TearDown() override { ExpectNoSecretWritten(); }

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
        if (squid->Ready())
            Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid->Port())}});
        return squid;
    }

    CVnWebSessionClient Session(std::int32_t flags)
    {
        CVnWebSessionClient session;
        EXPECT_EQ(m_access.CreateSession(0, 0, flags, session), S_OK);
        return session;
    }

    // Three writes: with a length, each goes to the network as it comes.
    static void WriteInPieces(const CVnWebRequestClient& request, const std::string& body)
    {
        CVnStreamClient upload;
        ASSERT_EQ(request.get_DataStream(upload), S_OK);
        for (std::size_t at = 0, piece = body.size() / 3 + 1; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            std::int32_t written = 0;
            EXPECT_EQ(upload.Write(VnBytes(part.begin(), part.end()), 0, static_cast<std::int32_t>(part.size()), written),
                      S_OK);
        }
    }

    // Runs the exchange; for a POST the origin must have received the body whole.
    Fetched Run(const CVnWebSessionClient& session, Exchange exchange)
    {
        if (exchange == Exchange::Get)
            return Fetch(session, m_origin.Url("/hello"), "GET", {}, "Proxy-Authenticate");
        const std::string body = PatternBody();
        Fetched fetched;
        CVnWebRequestClient request;
        if (session.CreateWebRequest(m_origin.Url("/echo"), "POST", request) != S_OK)
            return fetched;
        if (exchange == Exchange::PostInstant) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(body.size())), S_OK);
        }
        EXPECT_EQ(request.AddHeader("Content-Type", "text/plain"), S_OK);
        WriteInPieces(request, body);
        CVnWebResultClient result;
        fetched.executed = request.Execute(result);
        if (fetched.executed != S_OK)
            return fetched;
        EXPECT_EQ(result.get_ResultCode(fetched.code), S_OK);
        CVnStreamClient download;
        EXPECT_EQ(result.get_DataStream(download), S_OK);
        fetched.body = ReadAll(download);
        return fetched;
    }

    void ExpectThrough(const Fetched& fetched, Exchange exchange)
    {
        EXPECT_EQ(fetched.executed, S_OK);
        if (exchange == Exchange::Get) {
            EXPECT_EQ(fetched.code, 200);
            EXPECT_EQ(fetched.body, kHelloBody);
            return;
        }
        EXPECT_EQ(fetched.code, 201);
        EXPECT_EQ(fetched.body, "got " + std::to_string(PatternBody().size()));
        EXPECT_TRUE(m_origin.LastBody() == PatternBody()) << "the origin received " << m_origin.LastBody().size() << " bytes";
    }

    // The credential store of the server process, opened here with the bus's folders.
    void Store(const std::string& key, const std::string& user, const std::string& password)
    {
        LSACredentialsManager store;
        ASSERT_TRUE(store.WriteCredentials(key, user, password));
        m_secrets.push_back(password);
    }
    bool Stored(const std::string& key, std::string& user, std::string& password)
    {
        LSACredentialsManager store;
        return store.ReadCredentials(key, user, password);
    }
    void RemoveStored(const std::string& key)
    {
        LSACredentialsManager store;
        const std::string record = store.RecordFilePath(key);
        ASSERT_FALSE(record.empty());
        ASSERT_EQ(std::remove(record.c_str()), 0) << record;
    }

    // What the stand-in dialog answers; without an answer the user cancels.
    void DialogAnswers(const std::string& user, const std::string& password, bool save)
    {
        vntest::WriteFile(m_bus.RuntimeDir() + "/vntest-dialog-answer", user + "\n" + password + "\n" + (save ? "1" : "0") + "\n",
                          0600);
        m_secrets.push_back(password);
    }
    void DialogCancels() { std::remove((m_bus.RuntimeDir() + "/vntest-dialog-answer").c_str()); }
    std::vector<std::string> DialogCalls()
    {
        std::vector<std::string> calls;
        std::ifstream file(m_bus.RuntimeDir() + "/vntest-dialog-calls");
        for (std::string line; std::getline(file, line);)
            calls.push_back(line);
        return calls;
    }
    std::string ServerLog() { return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log"); }

    // Nothing the server wrote (the log, the configuration, the data folders) holds a password in clear.
    void ExpectNoSecretWritten()
    {
        namespace fs = std::filesystem;
        for (const std::string& folder : {m_bus.ConfigHome(), m_bus.DataHome()}) {
            std::error_code error;
            for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::end(entry);
                 entry.increment(error)) {
                if (!entry->is_regular_file())
                    continue;
                const std::string content = vntest::ReadFile(entry->path().string());
                for (const std::string& secret : m_secrets)
                    EXPECT_EQ(content.find(secret), std::string::npos) << entry->path() << " holds a password";
            }
        }
    }

    std::vector<std::string> m_secrets {kProxyPassword, kWrongPassword, kServerPassword};
};

struct SchemeAndExchange {
    TestSquid::Scheme scheme;
    Exchange exchange;
};

void PrintTo(const SchemeAndExchange& c, std::ostream* out) { *out << Name(c.scheme) << ", " << Name(c.exchange); }

class RequestProxyCredentialsTest : public RequestAuthTest, public ::testing::WithParamInterface<SchemeAndExchange> {};

// Stored credentials answer the proxy; once applied they are remembered, so the request goes
// through without the stored entry too, in interactive and in background mode.
TEST_P(RequestProxyCredentialsTest, StoredThenRememberedCredentialsAnswerTheProxy)
{
    const auto [scheme, exchange] = GetParam();
    SCOPED_TRACE(Name(exchange));
    const std::unique_ptr<TestSquid> squid = StartSquid(scheme);
    ASSERT_TRUE(squid->Ready());
    Store(squid->Key(), kProxyUser, kProxyPassword);

    {
        SCOPED_TRACE("from the store");
        ExpectThrough(Run(Session(kInteractive), exchange), exchange);
    }
    RemoveStored(squid->Key());
    {
        SCOPED_TRACE("remembered, interactive");
        ExpectThrough(Run(Session(kInteractive), exchange), exchange);
    }
    {
        SCOPED_TRACE("remembered, background");
        ExpectThrough(Run(Session(kBackground), exchange), exchange);
    }
    const std::string log = ServerLog();
    EXPECT_NE(log.find("INFO: Login information was gotten from the storage " + squid->Key() + " " + kProxyUser + " ***"),
              std::string::npos)
        << log;
    EXPECT_TRUE(DialogCalls().empty());
    if (HasFailure())
        std::cerr << log << squid->AccessLog();
}

std::vector<SchemeAndExchange> AllCases()
{
    std::vector<SchemeAndExchange> cases;
    for (const TestSquid::Scheme scheme : {TestSquid::Scheme::Basic, TestSquid::Scheme::Digest, TestSquid::Scheme::Ntlm})
        for (const Exchange exchange : {Exchange::Get, Exchange::PostCached, Exchange::PostInstant})
            cases.push_back({scheme, exchange});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<SchemeAndExchange>& info)
{
    const char* const exchanges[] = {"Get", "PostCached", "PostInstant"};
    return std::string(Name(info.param.scheme)) + exchanges[static_cast<int>(info.param.exchange)];
}

INSTANTIATE_TEST_SUITE_P(Schemes, RequestProxyCredentialsTest, ::testing::ValuesIn(AllCases()), CaseName);

// Wrong credentials in the store. An interactive request asks the user once the proxy refuses them; the refused credentials go
// from memory and store, and what the user enters replaces them: later interactive requests need
// no dialog, and background requests and tunnels go through, without a restart of the server.
TEST_F(RequestAuthTest, ACorrectedPasswordReplacesTheRefusedOneWithTheFileStore)
{
    const std::unique_ptr<TestSquid> squid = StartSquid(TestSquid::Scheme::Basic);
    ASSERT_TRUE(squid->Ready());
    Store(squid->Key(), kProxyUser, kWrongPassword);
    DialogCancels();

    EXPECT_EQ(Run(Session(kBackground), Exchange::Get).code, 407);  // nothing remembered yet, and it can't ask
    EXPECT_TRUE(DialogCalls().empty());

    EXPECT_EQ(Run(Session(kInteractive), Exchange::Get).executed, E_FAIL);
    EXPECT_EQ(DialogCalls().size(), 1u);  // the stored ones were refused: the user is asked, and cancels
    std::string user;
    std::string password;
    EXPECT_FALSE(Stored(squid->Key(), user, password)) << "the refused credentials stayed in the store";

    DialogAnswers(kProxyUser, kProxyPassword, true);
    ExpectThrough(Run(Session(kInteractive), Exchange::Get), Exchange::Get);
    EXPECT_EQ(DialogCalls().size(), 2u);
    ASSERT_TRUE(Stored(squid->Key(), user, password));
    EXPECT_EQ(password, kProxyPassword);

    DialogCancels();
    ExpectThrough(Run(Session(kInteractive), Exchange::Get), Exchange::Get);
    ExpectThrough(Run(Session(kBackground), Exchange::PostInstant), Exchange::PostInstant);
    EXPECT_EQ(DialogCalls().size(), 2u) << "the corrected password was asked for again";

    EchoServer echo;
    CVnWebTunnelClient tunnel;
    ASSERT_EQ(Session(kBackground).CreateTunnel("127.0.0.1", echo.Port(), tunnel), S_OK);
    std::int32_t localPort = 0;
    std::int32_t remotePort = 0;
    ASSERT_EQ(tunnel.get_LocalPort(localPort), S_OK);
    EXPECT_EQ(tunnel.get_remotePort(remotePort), S_OK);
    EXPECT_EQ(remotePort, echo.Port());
    // The second client gets a connection of its own through the proxy, with the same credentials.
    for (const std::string text : {"first client", "second client"}) {
        const int fd = VnConnectLoopback(localPort);
        ASSERT_GE(fd, 0);
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        EXPECT_EQ(VnReadAtLeast(fd, text.size()), text);
        ::close(fd);
    }

    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

// With nothing stored the user is asked in interactive mode only; what the user enters is stored.
TEST_F(RequestAuthTest, UserAnswersOrCancelsTheProxyPrompt)
{
    const std::unique_ptr<TestSquid> squid = StartSquid(TestSquid::Scheme::Basic);
    ASSERT_TRUE(squid->Ready());
    DialogAnswers(kProxyUser, kProxyPassword, true);

    const Fetched background = Run(Session(kBackground), Exchange::Get);
    EXPECT_EQ(background.code, 407);
    EXPECT_TRUE(DialogCalls().empty());

    DialogCancels();
    EXPECT_EQ(Run(Session(kInteractive), Exchange::Get).executed, E_FAIL);
    EXPECT_EQ(DialogCalls().size(), 1u);
    std::string user;
    std::string password;
    EXPECT_FALSE(Stored(squid->Key(), user, password));

    DialogAnswers(kProxyUser, kProxyPassword, true);
    ExpectThrough(Run(Session(kInteractive), Exchange::PostInstant), Exchange::PostInstant);
    ASSERT_EQ(DialogCalls().size(), 2u);
    EXPECT_EQ(DialogCalls()[1].rfind("proxy ", 0), 0u) << DialogCalls()[1];
    ASSERT_TRUE(Stored(squid->Key(), user, password));
    EXPECT_EQ(user, kProxyUser);
    EXPECT_EQ(password, kProxyPassword);

    // Stored now: the next interactive request needs no dialog.
    DialogCancels();
    ExpectThrough(Run(Session(kInteractive), Exchange::Get), Exchange::Get);
    EXPECT_EQ(DialogCalls().size(), 2u);
}

// A server that asks for Basic credentials: the request's own, or the user's in interactive mode.
TEST_F(RequestAuthTest, ServerCredentialsFromTheRequestOrTheUser)
{
    struct Case {
        const char* name;
        std::int32_t flags;
        std::string user;
        std::string password;
        bool dialogAnswers;
        bool post;  // a POST with a length, its body written in pieces; a GET otherwise
        std::int32_t code;  // 0: Execute fails
        bool dialogShown;
    };
    const Case cases[] = {
        {"request's own, interactive", kInteractive, kServerUser, kServerPassword, false, false, 200, false},
        {"request's own, background", kBackground, kServerUser, kServerPassword, false, false, 200, false},
        {"request's own, POST", kInteractive, kServerUser, kServerPassword, false, true, 201, false},
        {"user answers", kInteractive, "", "", true, false, 200, true},
        {"user answers, POST", kInteractive, "", "", true, true, 201, true},
        {"user cancels", kInteractive, "", "", false, false, 0, true},
        {"request's wrong, user answers", kInteractive, kServerUser, kWrongPassword, true, false, 200, true},
        {"background: no dialog", kBackground, "", "", true, false, 401, false},
    };
    const std::string body = PatternBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dialogAnswers)
            DialogAnswers(kServerUser, kServerPassword, false);
        else
            DialogCancels();
        const std::size_t callsBefore = DialogCalls().size();

        CVnWebRequestClient request;
        ASSERT_EQ(Session(c.flags).CreateWebRequest(m_origin.Url("/private"), c.post ? "POST" : "GET", request), S_OK);
        if (!c.user.empty()) {
            EXPECT_EQ(request.put_UserName(c.user), S_OK);
            EXPECT_EQ(request.put_Password(c.password), S_OK);
        }
        if (c.post) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(body.size())), S_OK);
            WriteInPieces(request, body);
        }
        CVnWebResultClient result;
        const HRESULT executed = request.Execute(result);
        if (c.code == 0) {
            EXPECT_EQ(executed, E_FAIL);
        } else {
            ASSERT_EQ(executed, S_OK);
            std::int32_t code = 0;
            EXPECT_EQ(result.get_ResultCode(code), S_OK);
            EXPECT_EQ(code, c.code);
        }
        CVnStreamClient download;
        if (c.code == 200 && result.get_DataStream(download) == S_OK) {
            EXPECT_EQ(ReadAll(download), kPrivateBody);
        } else if (c.code == 201 && result.get_DataStream(download) == S_OK) {
            EXPECT_EQ(ReadAll(download), "got " + std::to_string(body.size()));
            EXPECT_TRUE(m_origin.LastBody() == body) << "the origin received " << m_origin.LastBody().size() << " bytes";
        }

        const std::vector<std::string> calls = DialogCalls();
        ASSERT_EQ(calls.size(), callsBefore + (c.dialogShown ? 1 : 0));
        if (c.dialogShown) {  // the dialog names the page and shows the challenge
            EXPECT_EQ(calls.back(), "server " + m_origin.Url("/private") + " Basic realm=\"VnE2E-Server\"");
        }
    }
}

}  // namespace
