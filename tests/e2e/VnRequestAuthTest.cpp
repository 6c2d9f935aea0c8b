// Proxy (407) and server (401) authentication of web requests through the server process: squid
// with Basic, Digest and NTLM in front of the origin, credentials from the store, from the
// process's memory and from the user. The user is a stand-in dialogs module (VnTestDialogsModule)
// that the server loads instead of the real one; it answers from a file of the bus's runtime
// folder, or cancels.
#include "server/credentials/LSACredentialsManager.h"
#include "tests/credentials/VnTestKdc.h"
#include "tests/e2e/VnEndToEndSupport.h"
#include "tests/http/VnTestNginx.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <gio/gio.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
    case TestSquid::Scheme::Negotiate: return "Negotiate";
    case TestSquid::Scheme::NegotiateBasic: return "NegotiateBasic";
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

    // The squid becomes the session's proxy under the address given (Negotiate needs the name
    // that its service principal carries).
    std::unique_ptr<TestSquid> StartSquid(TestSquid::Scheme scheme, const std::string& keytab = {},
                                          const std::string& address = "127.0.0.1")
    {
        ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
        TestSquid::Options options;
        options.scheme = scheme;
        options.user = kProxyUser;
        options.password = kProxyPassword;
        options.realm = "VnE2E";
        options.keytab = keytab;
        auto squid = std::make_unique<TestSquid>(m_folder.Sub(std::string("squid-") + Name(scheme)), options);
        EXPECT_TRUE(squid->Ready());
        if (squid->Ready())
            Configure({{"proxy/mode", "2"}, {"proxy/address", address}, {"proxy/port", std::to_string(squid->Port())}});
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
        CVnWebRequestClient request;
        if (session.CreateWebRequest(m_origin.Url("/echo"), "POST", request) != S_OK)
            return {};
        if (exchange == Exchange::PostInstant) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(body.size())), S_OK);
        }
        EXPECT_EQ(request.AddHeader("Content-Type", "text/plain"), S_OK);
        WriteInPieces(request, body);
        return ExecuteAndRead(request);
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
    EXPECT_EQ(DialogCalls()[1], "proxy " + squid->Key() + " VnE2E");  // the proxy and its realm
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
        if (c.dialogShown) {  // the dialog names the page and the realm of its challenge
            EXPECT_EQ(calls.back(), "server " + m_origin.Url("/private") + " VnE2E-Server");
        }
    }
}

// The certificate question as the dialogs module receives it through its C entry point, for
// HTTPS origins whose certificates the server does not trust (nginx with certificates made by
// openssl; the test's authority is trusted through SSL_CERT_FILE, handed to the server process).
struct CertificateCase {
    const char* name;
    VnTestNginx::Kind kind;
    const char* subject;
    const char* issuer;
    const char* error;
};

void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class CertificateOriginTest : public RequestAuthTest {
protected:
    static void SetUpTestSuite()
    {
        s_nginx = new VnTestNginx;
        ::setenv("SSL_CERT_FILE", s_nginx->CaFile().c_str(), 1);  // before the bus: the server inherits it
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("SSL_CERT_FILE");
        delete s_nginx;
        s_nginx = nullptr;
    }

    static std::vector<std::string> Fields(const std::string& line)
    {
        std::vector<std::string> fields;
        std::size_t start = line.find(' ') + 1;
        for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
            fields.push_back(line.substr(start, bar - start));
        fields.push_back(line.substr(start));
        return fields;
    }

    static VnTestNginx* s_nginx;
};

VnTestNginx* CertificateOriginTest::s_nginx = nullptr;

class CertificateQuestionTest : public CertificateOriginTest, public ::testing::WithParamInterface<CertificateCase> {
protected:
    static std::string LocalDate(std::time_t when)
    {
        std::tm parts {};
        char text[32];
        ::localtime_r(&when, &parts);
        std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &parts);
        return text;
    }
};

TEST_P(CertificateQuestionTest, ShowsTheCertificateAndTheErrorInWords)
{
    const CertificateCase& c = GetParam();
    ASSERT_TRUE(s_nginx->Running()) << "nginx with test certificates did not start";
    const std::string url = s_nginx->Url(c.kind, "/");

    Fetched refused = Fetch(Session(kInteractive), url);
    EXPECT_EQ(refused.executed, E_FAIL);  // the stand-in user refuses
    const std::vector<std::string> calls = DialogCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].rfind("certificate ", 0), 0u) << calls[0];
    const std::vector<std::string> fields = Fields(calls[0]);
    ASSERT_EQ(fields.size(), 6u) << calls[0];
    EXPECT_EQ(fields[0], url.substr(8, url.size() - 9));  // host:port
    EXPECT_EQ(fields[1], c.subject);
    EXPECT_EQ(fields[2], c.issuer);
    if (c.kind == VnTestNginx::Expired) {
        EXPECT_EQ(fields[3], LocalDate(1577836800));  // 2020-01-01 00:00:00 UTC
        EXPECT_EQ(fields[4], LocalDate(1580515200));  // 2020-02-01 00:00:00 UTC
    } else {
        EXPECT_EQ(fields[3].size(), 19u) << fields[3];  // dd.mm.yyyy hh:mm:ss
        EXPECT_EQ(fields[4].size(), 19u) << fields[4];
    }
    EXPECT_EQ(fields[5], c.error);

    DialogAnswers("unused", "unused-secret", false);  // the stand-in user accepts
    const Fetched accepted = Fetch(Session(kInteractive), url);
    EXPECT_EQ(accepted.executed, S_OK);
    EXPECT_EQ(accepted.code, 200);
    EXPECT_EQ(accepted.body, "secure ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateQuestionTest,
    ::testing::Values(
        CertificateCase {"Expired", VnTestNginx::Expired, "CN=localhost", "CN=Vn Test CA", "Das Zertifikat ist abgelaufen."},
        CertificateCase {"WrongName", VnTestNginx::WrongName, "CN=wrong.example", "CN=Vn Test CA",
                         "Das Zertifikat wurde für einen anderen Servernamen ausgestellt."},
        CertificateCase {"UnknownAuthority", VnTestNginx::UnknownAuthority, "CN=localhost", "CN=localhost",
                         "Das Zertifikat wurde von einer unbekannten oder nicht vertrauenswürdigen "
                         "Zertifizierungsstelle ausgestellt."}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate error that the user accepted lets the resend pass exactly the certificate shown,
// of the server shown. The resent request is redirected to a second origin: a bad certificate
// there is asked about in turn (and fails the request when refused), a good one just serves.
struct RedirectCase {
    const char* name;
    VnTestNginx::Kind first;
    const char* redirect;  // the first origin's path to the second
    VnTestNginx::Kind second;
    bool secondRefused;
    HRESULT executed;
    std::size_t questions;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class AcceptedCertificateRedirectTest : public CertificateOriginTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(AcceptedCertificateRedirectTest, OnlyTheShownCertificateIsAccepted)
{
    const RedirectCase& c = GetParam();
    ASSERT_TRUE(s_nginx->Running()) << "nginx with test certificates did not start";
    const auto shownServer = [](const std::string& url) { return url.substr(8, url.size() - 9); };
    const std::string firstServer = shownServer(s_nginx->Url(c.first, "/"));
    const std::string secondServer = shownServer(s_nginx->Url(c.second, "/"));
    DialogAnswers("unused", "unused-secret", false);  // the stand-in user accepts ...
    if (c.secondRefused)  // ... but the second server's certificate
        vntest::WriteFile(m_bus.RuntimeDir() + "/vntest-certificate-refused", secondServer + "\n", 0600);

    const Fetched fetched = Fetch(Session(kInteractive), s_nginx->Url(c.first, c.redirect));
    EXPECT_EQ(fetched.executed, c.executed);
    if (c.executed == S_OK) {
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(fetched.body, "secure ok");
    }
    const std::vector<std::string> calls = DialogCalls();
    ASSERT_EQ(calls.size(), c.questions);
    EXPECT_EQ(Fields(calls[0])[0], firstServer);
    if (c.questions > 1) {  // the second question names the server redirected to
        EXPECT_EQ(Fields(calls[1])[0], secondServer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedCertificateRedirectTest,
    ::testing::Values(
        RedirectCase {"AnotherBadCertificateIsAskedAbout", VnTestNginx::UnknownAuthority, "/to-expired", VnTestNginx::Expired,
                      false, S_OK, 2},
        RedirectCase {"AnotherBadCertificateRefusedFails", VnTestNginx::UnknownAuthority, "/to-expired", VnTestNginx::Expired,
                      true, E_FAIL, 2},
        RedirectCase {"AnotherServerNameIsChecked", VnTestNginx::Expired, "/to-wrong", VnTestNginx::WrongName, true, E_FAIL, 2},
        RedirectCase {"GoodCertificateAfterAnAcceptedOne", VnTestNginx::UnknownAuthority, "/to-valid", VnTestNginx::Valid,
                      false, S_OK, 1},
        RedirectCase {"GoodCertificateAfterAnAcceptedName", VnTestNginx::WrongName, "/to-valid", VnTestNginx::Valid, false,
                      S_OK, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Through a proxy an HTTPS request goes through a tunnel: the proxy's answer to CONNECT is not the
// response. A trusted origin's own status and headers reach the client; an untrusted one fails
// Execute in background mode, with nothing of the tunnel's "200" taken for an answer.
TEST_F(CertificateOriginTest, ThroughAProxyTheResponseIsTheOriginsNotTheTunnels)
{
    ASSERT_TRUE(s_nginx->Running()) << "nginx with test certificates did not start";
    const std::unique_ptr<TestSquid> squid = StartSquid(TestSquid::Scheme::None);
    const Fetched served = Fetch(Session(kBackground), s_nginx->Url(VnTestNginx::Valid, "/"), "GET", {}, "Server");
    EXPECT_EQ(served.executed, S_OK);
    EXPECT_EQ(served.code, 200);
    EXPECT_EQ(served.header.rfind("nginx", 0), 0u) << served.header;
    EXPECT_EQ(served.body, "secure ok");

    const Fetched refused = Fetch(Session(kBackground), s_nginx->Url(VnTestNginx::UnknownAuthority, "/"));
    EXPECT_EQ(refused.executed, E_FAIL);
    EXPECT_TRUE(DialogCalls().empty());
}

// ---- Negotiate: Kerberos tickets from a realm of the test's own (TestKdc), squid with
// negotiate_kerberos_auth and the keytab of HTTP/localhost, and an origin that checks tickets with
// GSS-API. Proxy and origin are reached as "localhost", the name of their service principal.

// An origin on a loopback port whose /negotiate page (GET, and POST answered like /echo) answers
// only a Kerberos ticket for HTTP/localhost, or, when Basic is offered too, kServerUser's Basic
// credentials.
class NegotiateOrigin {
public:
    NegotiateOrigin(const std::string& keytab, bool offerBasic) : m_offerBasic(offerBasic)
    {
        krb5_gss_register_acceptor_identity(keytab.c_str());
        auto page = [this](const httplib::Request& request, httplib::Response& response) {
            const std::string client = Client(request);
            if (client.empty()) {
                response.status = 401;
                response.set_header("WWW-Authenticate", "Negotiate");
                if (m_offerBasic)
                    response.set_header("WWW-Authenticate", "Basic realm=\"VnE2E-Server\"");
                return;
            }
            if (request.method == "HEAD")
                return;
            std::lock_guard guard(m_lock);
            m_clients.push_back(client);
            m_lastBody = request.body;
            response.status = request.method == "POST" ? 201 : 200;
            response.set_content(request.method == "POST" ? "got " + std::to_string(request.body.size()) : "hello " + client,
                                 "text/plain");
        };
        m_server.Get("/negotiate", page);
        m_server.Post("/negotiate", page);
        m_server.set_keep_alive_max_count(1);
        m_port = m_runner.Start(m_server);
    }
    std::string Url() const { return "http://localhost:" + std::to_string(m_port) + "/negotiate"; }
    std::vector<std::string> Clients() const
    {
        std::lock_guard guard(m_lock);
        return m_clients;
    }
    std::string LastBody() const
    {
        std::lock_guard guard(m_lock);
        return m_lastBody;
    }

private:
    // Who the request authenticated as: the ticket's principal, the Basic user, or nobody.
    std::string Client(const httplib::Request& request) const
    {
        const std::string authorization = request.get_header_value("Authorization");
        if (m_offerBasic && authorization == httplib::make_basic_authentication_header(kServerUser, kServerPassword).second)
            return kServerUser;
        if (authorization.rfind("Negotiate ", 0) != 0)
            return {};
        gsize length = 0;
        guchar* decoded = g_base64_decode(authorization.c_str() + 10, &length);
        gss_buffer_desc token {length, decoded};
        OM_uint32 minor = 0;
        gss_ctx_id_t context = GSS_C_NO_CONTEXT;
        gss_name_t client = GSS_C_NO_NAME;
        gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
        const OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &token,
                                                       GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &reply, nullptr,
                                                       nullptr, nullptr);
        g_free(decoded);
        std::string name;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (major == GSS_S_COMPLETE && gss_display_name(&minor, client, &text, nullptr) == GSS_S_COMPLETE)
            name.assign(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        gss_release_buffer(&minor, &reply);
        gss_release_name(&minor, &client);
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        return name;
    }

    bool m_offerBasic;
    httplib::Server m_server;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::vector<std::string> m_clients;
    std::string m_lastBody;
    vntest::HttplibRunner m_runner;
};

class NegotiateAuthTest : public RequestAuthTest {
protected:
    // One realm for the suite, made before any bus starts, so that the server processes find it.
    static void SetUpTestSuite()
    {
        s_folder = new vntest::TempFolder;
        ::chmod(s_folder->Path().c_str(), 0711);
        const std::string folder = s_folder->Sub("kerberos");
        ::chmod(folder.c_str(), 0755);  // squid's helpers read the service keytab
        s_kdc = new vntest::TestKdc(folder);
    }
    static void TearDownTestSuite()
    {
        delete s_kdc;
        delete s_folder;
        s_kdc = nullptr;
        s_folder = nullptr;
    }
    void SetUp() override
    {
        if (!s_kdc->Ready())
            GTEST_SKIP() << "Negotiate needs a Kerberos KDC: " << s_kdc->Problem();
        RequestAuthTest::SetUp();
    }

    std::unique_ptr<TestSquid> StartNegotiateSquid(TestSquid::Scheme scheme)
    {
        return StartSquid(scheme, s_kdc->ServiceKeytab(), "localhost");
    }
    static std::string Key(const TestSquid& squid) { return "localhost:" + std::to_string(squid.Port()); }
    static std::string User() { return s_kdc->UserPrincipal(); }
    // How many requests (the engine's HEAD probes left out) squid let through for the user, with
    // the text in their line. Squid writes a line after its transaction (a tunnel's when it
    // closes): waits (bounded) until the expected count is there.
    static int RequestsBy(const TestSquid& squid, const std::string& user, int expected, const std::string& text = {})
    {
        int count = 0;
        for (int attempt = 0; attempt == 0 || (attempt < 50 && count < expected); ++attempt) {
            if (attempt > 0)
                ::usleep(100 * 1000);
            count = 0;
            std::istringstream log(squid.AccessLog());
            for (std::string line; std::getline(log, line);)
                if (line.find(" " + user + " ") != std::string::npos && line.find(" HEAD ") == std::string::npos &&
                    line.find(text) != std::string::npos)
                    ++count;
        }
        return count;
    }

    static vntest::TempFolder* s_folder;
    static vntest::TestKdc* s_kdc;
};

vntest::TempFolder* NegotiateAuthTest::s_folder = nullptr;
vntest::TestKdc* NegotiateAuthTest::s_kdc = nullptr;

// With a ticket, requests through a proxy that offers only Negotiate go through in both modes,
// bodies too (a streamed one goes out once), with no dialog and nothing stored.
TEST_F(NegotiateAuthTest, TicketAnswersTheProxyInBothModes)
{
    ASSERT_TRUE(s_kdc->GetTicket()) << s_kdc->Output();
    const std::unique_ptr<TestSquid> squid = StartNegotiateSquid(TestSquid::Scheme::Negotiate);
    ASSERT_TRUE(squid->Ready());
    int through = 0;
    for (const std::int32_t flags : {kInteractive, kBackground}) {
        for (const Exchange exchange : {Exchange::Get, Exchange::PostCached, Exchange::PostInstant}) {
            SCOPED_TRACE(std::string(flags == kInteractive ? "interactive, " : "background, ") + Name(exchange));
            const int requestsBefore = m_origin.Requests();
            ExpectThrough(Run(Session(flags), exchange), exchange);
            EXPECT_EQ(m_origin.Requests(), requestsBefore + 1);  // a body goes out once
            ++through;
        }
    }
    EXPECT_EQ(RequestsBy(*squid, User(), through), through) << squid->AccessLog();
    EXPECT_TRUE(DialogCalls().empty());
    std::string user;
    std::string password;
    EXPECT_FALSE(Stored(Key(*squid), user, password));
    const std::string log = ServerLog();
    EXPECT_NE(log.find("Authenticated to the proxy " + Key(*squid) + " with Negotiate."), std::string::npos) << log;
}

// A proxy offering Negotiate and Basic: with a ticket Negotiate serves although Basic
// credentials are stored; without one the stored Basic credentials serve, and the log says why
// Negotiate was passed over.
TEST_F(NegotiateAuthTest, WithoutTicketStoredBasicCredentialsServe)
{
    const std::unique_ptr<TestSquid> squid = StartNegotiateSquid(TestSquid::Scheme::NegotiateBasic);
    ASSERT_TRUE(squid->Ready());
    Store(Key(*squid), kProxyUser, kProxyPassword);

    ASSERT_TRUE(s_kdc->GetTicket()) << s_kdc->Output();
    ExpectThrough(Run(Session(kInteractive), Exchange::Get), Exchange::Get);
    EXPECT_EQ(RequestsBy(*squid, User(), 1), 1) << squid->AccessLog();

    s_kdc->DropTicket();
    for (const std::int32_t flags : {kInteractive, kBackground}) {
        for (const Exchange exchange : {Exchange::Get, Exchange::PostInstant}) {
            SCOPED_TRACE(std::string(flags == kInteractive ? "interactive, " : "background, ") + Name(exchange));
            ExpectThrough(Run(Session(flags), exchange), exchange);
        }
    }
    EXPECT_EQ(RequestsBy(*squid, kProxyUser, 4), 4) << squid->AccessLog();
    EXPECT_TRUE(DialogCalls().empty());
    const std::string log = ServerLog();
    EXPECT_NE(log.find("Warning in method [CVnConduvaWITransceiver::_sendAuthRequest]. Message: Negotiate was passed "
                       "over for the proxy " + Key(*squid) + " (No credentials were supplied"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No Kerberos credentials available"), std::string::npos) << log;
    EXPECT_NE(log.find("next scheme: Basic."), std::string::npos) << log;
    EXPECT_NE(log.find("Authenticated to the proxy " + Key(*squid) + " with Basic."), std::string::npos) << log;
}

// A ticket, but the proxy is reached by an address that no service principal names: Negotiate
// is passed over with the KDC's reason and the stored Basic credentials serve.
TEST_F(NegotiateAuthTest, NoServicePrincipalFallsBackToBasic)
{
    ASSERT_TRUE(s_kdc->GetTicket()) << s_kdc->Output();
    const std::unique_ptr<TestSquid> squid = StartSquid(TestSquid::Scheme::NegotiateBasic, s_kdc->ServiceKeytab());
    ASSERT_TRUE(squid->Ready());
    Store(squid->Key(), kProxyUser, kProxyPassword);
    ExpectThrough(Run(Session(kInteractive), Exchange::PostInstant), Exchange::PostInstant);
    EXPECT_EQ(RequestsBy(*squid, kProxyUser, 1), 1) << squid->AccessLog();
    const std::string log = ServerLog();
    EXPECT_NE(log.find("Negotiate was passed over for the proxy " + squid->Key() + " ("), std::string::npos) << log;
    EXPECT_NE(log.find("not found in Kerberos database"), std::string::npos) << log;
    EXPECT_TRUE(DialogCalls().empty());
}

// A proxy offering only Negotiate, no ticket: the request brings the 407 back in both modes, no
// dialog, and the log says why.
TEST_F(NegotiateAuthTest, WithoutTicketOnlyNegotiateGivesTheChallenge)
{
    s_kdc->DropTicket();
    const std::unique_ptr<TestSquid> squid = StartNegotiateSquid(TestSquid::Scheme::Negotiate);
    ASSERT_TRUE(squid->Ready());
    DialogAnswers(kProxyUser, kProxyPassword, true);  // a password can't answer Negotiate: not asked
    for (const std::int32_t flags : {kInteractive, kBackground}) {
        SCOPED_TRACE(flags == kInteractive ? "interactive" : "background");
        const Fetched fetched = Run(Session(flags), Exchange::Get);
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 407);
    }
    EXPECT_EQ(m_origin.Requests(), 0);
    EXPECT_TRUE(DialogCalls().empty());
    const std::string log = ServerLog();
    EXPECT_NE(log.find("Negotiate was passed over for the proxy " + Key(*squid) + " (No credentials were supplied"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("no other scheme offered."), std::string::npos) << log;
    Configure({{"proxy/mode", "0"}});
    ExpectServerStillServes();
}

// Tunnels and the local proxy reach through the Negotiate proxy with the ticket; a tunnel falls
// back to stored Basic credentials without one.
TEST_F(NegotiateAuthTest, TunnelAndLocalProxyThroughTheNegotiateProxy)
{
    const std::unique_ptr<TestSquid> squid = StartNegotiateSquid(TestSquid::Scheme::NegotiateBasic);
    ASSERT_TRUE(squid->Ready());
    EchoServer echo;
    ASSERT_GT(echo.Port(), 0);
    ASSERT_TRUE(s_kdc->GetTicket()) << s_kdc->Output();
    {
        SCOPED_TRACE("tunnel, background, ticket");
        ExpectTunnelRelays(Session(kBackground), echo);
        EXPECT_EQ(RequestsBy(*squid, User(), 1, "CONNECT 127.0.0.1:" + std::to_string(echo.Port())), 1)
            << squid->AccessLog();
    }
    {
        SCOPED_TRACE("local proxy, ticket");
        CVnWebProxyClient proxy;
        ASSERT_EQ(Session(kBackground).CreateProxy(proxy), S_OK);
        std::int32_t port = 0;
        ASSERT_EQ(proxy.get_LocalPort(port), S_OK);
        const auto [status, body] = FetchThroughProxy(port, m_origin.Url("/hello"));
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, kHelloBody);
        EXPECT_EQ(RequestsBy(*squid, User(), 1, "GET " + m_origin.Url("/hello")), 1) << squid->AccessLog();
    }
    {
        SCOPED_TRACE("tunnel, interactive, no ticket: stored Basic credentials");
        s_kdc->DropTicket();
        Store(Key(*squid), kProxyUser, kProxyPassword);
        ExpectTunnelRelays(Session(kInteractive), echo);
        EXPECT_EQ(RequestsBy(*squid, kProxyUser, 1, "CONNECT 127.0.0.1:" + std::to_string(echo.Port())), 1)
            << squid->AccessLog();
        EXPECT_NE(ServerLog().find("Warning in method [CWinInetConnect::Connect]. Message: Negotiate was passed over for "
                                   "the proxy " + Key(*squid)),
                  std::string::npos)
            << ServerLog();
    }
    EXPECT_TRUE(DialogCalls().empty());
}

// An origin that asks for Negotiate (401): the ticket answers, a streamed body goes out once;
// without a ticket the request's own credentials answer when Basic is offered too, and the 401
// comes back when only Negotiate is.
TEST_F(NegotiateAuthTest, ServerAnswersWithTheTicketOrTheNextScheme)
{
    struct Case {
        const char* name;
        bool ticket;
        bool offerBasic;
        std::int32_t flags;
        bool post;
        bool requestCredentials;
        std::int32_t code;
        std::string client;  // who the origin saw
    };
    const std::string user = User();
    const Case cases[] = {
        {"ticket, GET, background", true, false, kBackground, false, false, 200, user},
        {"ticket, POST with length, interactive", true, true, kInteractive, true, true, 201, user},
        {"no ticket, Basic offered, request's credentials", false, true, kBackground, false, true, 200, kServerUser},
        {"no ticket, Basic offered, POST", false, true, kInteractive, true, true, 201, kServerUser},
        {"no ticket, only Negotiate", false, false, kInteractive, false, true, 401, ""},
    };
    const std::string body = PatternBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ticket)
            ASSERT_TRUE(s_kdc->GetTicket()) << s_kdc->Output();
        else
            s_kdc->DropTicket();
        NegotiateOrigin origin(s_kdc->ServiceKeytab(), c.offerBasic);
        CVnWebRequestClient request;
        ASSERT_EQ(Session(c.flags).CreateWebRequest(origin.Url(), c.post ? "POST" : "GET", request), S_OK);
        if (c.requestCredentials) {
            EXPECT_EQ(request.put_UserName(kServerUser), S_OK);
            EXPECT_EQ(request.put_Password(kServerPassword), S_OK);
        }
        if (c.post) {
            EXPECT_EQ(request.AddHeader("Content-Length", std::to_string(body.size())), S_OK);
            WriteInPieces(request, body);
        }
        CVnWebResultClient result;
        ASSERT_EQ(request.Execute(result), S_OK);
        std::int32_t code = 0;
        EXPECT_EQ(result.get_ResultCode(code), S_OK);
        EXPECT_EQ(code, c.code);
        CVnStreamClient download;
        ASSERT_EQ(result.get_DataStream(download), S_OK);
        const std::string answer = ReadAll(download);
        if (c.code == 200) {
            EXPECT_EQ(answer, "hello " + c.client);
        }
        if (c.post) {
            EXPECT_EQ(answer, "got " + std::to_string(body.size()));
            EXPECT_TRUE(origin.LastBody() == body) << "the origin received " << origin.LastBody().size() << " bytes";
        }
        const std::vector<std::string> clients = origin.Clients();
        EXPECT_EQ(clients, c.client.empty() ? std::vector<std::string>() : std::vector<std::string> {c.client});
    }
    EXPECT_TRUE(DialogCalls().empty());
    EXPECT_NE(ServerLog().find("Negotiate was passed over for the server localhost (No credentials were supplied"),
              std::string::npos)
        << ServerLog();
}

}  // namespace
