/*
 * Sends GET requests through a CVnWebSession to an nginx on the loopback address and checks how
 * certificate errors end, by the returned status, the body, the log text and the questions put to
 * the dialog service. The fixture keeps one server for a whole suite, while the log is emptied
 * before each of its tests. The dialog service is set for the whole process, so both fixtures
 * reset it after a test. A second table needs no server: it passes error codes straight to a
 * CVnHttpsHandler and compares its answer and the flags it leaves.
 */
#include "server/host/VnWebSession.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnHttpsHandler.h"
#include "tests/http/VnHttpTestSupport.h"
#include "tests/http/VnTestNginx.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// GoogleTest owns the environment and deletes it. Registering it during static initialization puts
// its SetUp ahead of the first test, so the log already lies in the private folder when VnClearLog
// runs.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VnPrivateDataFolder);

constexpr std::int32_t kBackground = 0;
constexpr std::int32_t kInteractive = 1;

// Stands in for the certificate question of the dialogs module and remembers what was asked.
class AnsweringDialogs final : public IVnDialogService {
public:
    explicit AnsweringDialogs(std::uint32_t answer) : m_answer(answer) {}
    std::uint32_t AskCertificateError(OLE_HANDLE, std::uint32_t error, const VnServerCertificate& certificate) override
    {
        // Error and certificate are stored together, so asked[i] and shown[i] belong to the same
        // question.
        asked.push_back(error);
        shown.push_back(certificate);
        return m_answer;
    }
    std::vector<std::uint32_t> asked;
    std::vector<VnServerCertificate> shown;

private:
    std::uint32_t m_answer;
};

class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // SSL_CERT_FILE names the test CA as the known authority. Valid, Expired and WrongName are
        // signed by it, so each of the latter two has one defect only; UnknownAuthority signs
        // itself and stays unknown.
        s_nginx = new VnTestNginx;
        ::setenv("SSL_CERT_FILE", s_nginx->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("SSL_CERT_FILE");
        delete s_nginx;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no request runs against
        // a server that is not there.
        ASSERT_TRUE(s_nginx->Running()) << "nginx with test certificates did not start";
        // Tests search the log for text, so lines left by an earlier test must not be there to
        // match.
        VnClearLog();
    }
    void TearDown() override { VnSetDialogService(nullptr); }

    // Executes a GET; on success the body comes back in body.
    static HRESULT Get(const std::string& url, std::int32_t flags, std::string& body)
    {
        CVnWebSession session;
        session.SetParams(0, 0, CConfigData::Defaults(), flags);
        std::shared_ptr<IVnWebRequest> request;
        session.CreateWebRequest(url, "GET", request);
        std::shared_ptr<IVnWebResult> result;
        const HRESULT status = request->Execute(result);
        // Callers reuse one string for several requests. Clearing it before the status check keeps
        // the body of an earlier success out of a later failure.
        body.clear();
        if (FAILED(status))
            return status;
        std::shared_ptr<IVnStream> stream;
        result->get_DataStream(stream);
        // Read(0) takes whatever is queued, so a body may need several turns. An empty S_OK read
        // marks its end; a failed read also ends the loop, and the status returned is still that
        // of Execute.
        for (VnBytes data; stream->Read(0, data) == S_OK && !data.empty();)
            body.append(data.begin(), data.end());
        return status;
    }

    static VnTestNginx* s_nginx;
};

VnTestNginx* HttpsTest::s_nginx = nullptr;

struct CertificateCase {
    const char* name;
    VnTestNginx::Kind kind;
    std::uint32_t error;  // 0: accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class CertificateCases : public HttpsTest, public ::testing::WithParamInterface<CertificateCase> {};

// The refused kinds all end in the same E_FAIL, so the log has to tell them apart: WrongName, for
// example, must leave "Error code: 12038." there.
TEST_P(CertificateCases, BackgroundModeAcceptsOnlyAValidCertificate)
{
    const CertificateCase& c = GetParam();
    std::string body;
    const HRESULT status = Get(s_nginx->Url(c.kind, "/"), kBackground, body);
    if (c.error == 0) {
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(body, "secure ok");
        return;
    }
    EXPECT_EQ(status, E_FAIL);
    const std::string log = VnReadLog();
    EXPECT_NE(log.find("Before _processBGError"), std::string::npos);
    EXPECT_NE(log.find("Error code: " + std::to_string(c.error) + "."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, CertificateCases,
                         ::testing::Values(CertificateCase {"Valid", VnTestNginx::Valid, 0},
                                           CertificateCase {"Expired", VnTestNginx::Expired, 12037},
                                           CertificateCase {"WrongName", VnTestNginx::WrongName, 12038},
                                           CertificateCase {"UnknownAuthority", VnTestNginx::UnknownAuthority, 12045}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsTest, InteractiveModeAsksAndFollowsTheAnswer)
{
    std::string body;
    // Without a dialogs module the question counts as refused.
    EXPECT_EQ(Get(s_nginx->Url(VnTestNginx::Expired, "/"), kInteractive, body), E_FAIL);
    EXPECT_NE(VnReadLog().find("Before _processUIError"), std::string::npos);

    // In these tests 1223 is an answer that refuses and 12032 one that accepts.
    auto refusing = std::make_shared<AnsweringDialogs>(1223);
    VnSetDialogService(refusing);
    EXPECT_EQ(Get(s_nginx->Url(VnTestNginx::WrongName, "/"), kInteractive, body), E_FAIL);
    // Comparing the whole vector also proves that there was exactly one question for the request.
    EXPECT_EQ(refusing->asked, std::vector<std::uint32_t> {12038});

    auto accepting = std::make_shared<AnsweringDialogs>(12032);
    VnSetDialogService(accepting);
    EXPECT_EQ(Get(s_nginx->Url(VnTestNginx::UnknownAuthority, "/"), kInteractive, body), S_OK);
    EXPECT_EQ(body, "secure ok");
    EXPECT_EQ(accepting->asked, std::vector<std::uint32_t> {12045});
    EXPECT_NE(VnReadLog().find("After InternetErrorDlg 12032"), std::string::npos);

    // Background mode never asks.
    accepting->asked.clear();
    // Expired would succeed here if the accepting service were asked, so E_FAIL and the emptied
    // list together show that the mode decides, not the service.
    EXPECT_EQ(Get(s_nginx->Url(VnTestNginx::Expired, "/"), kBackground, body), E_FAIL);
    EXPECT_TRUE(accepting->asked.empty());
}

// The question shows the server and the certificate that its handshake presented, also when the
// chain could not be verified at all.
TEST_F(HttpsTest, TheQuestionShowsTheServersCertificate)
{
    // One service collects all three questions. Each refusal ends its request, so shown follows
    // the order of the loop: 0 is Expired, 1 WrongName, 2 UnknownAuthority.
    auto refusing = std::make_shared<AnsweringDialogs>(1223);
    VnSetDialogService(refusing);
    std::string body;
    for (VnTestNginx::Kind kind : {VnTestNginx::Expired, VnTestNginx::WrongName, VnTestNginx::UnknownAuthority})
        EXPECT_EQ(Get(s_nginx->Url(kind, "/"), kInteractive, body), E_FAIL);
    ASSERT_EQ(refusing->shown.size(), 3u);

    const VnServerCertificate& expired = refusing->shown[0];
    const std::string url = s_nginx->Url(VnTestNginx::Expired, "/");
    EXPECT_EQ(expired.host, url.substr(8, url.size() - 9));  // "127.0.0.1:port"
    EXPECT_TRUE(expired.facts.recorded);
    EXPECT_EQ(expired.facts.subject, "CN=localhost");
    EXPECT_EQ(expired.facts.issuer, "CN=Vn Test CA");
    EXPECT_EQ(expired.facts.notBefore, 1577836800);  // 2020-01-01 00:00:00 UTC
    EXPECT_EQ(expired.facts.notAfter, 1580515200);   // 2020-02-01 00:00:00 UTC

    EXPECT_EQ(refusing->shown[1].facts.subject, "CN=wrong.example");
    EXPECT_EQ(refusing->shown[1].facts.issuer, "CN=Vn Test CA");

    const VnCertificateFacts& selfSigned = refusing->shown[2].facts;
    EXPECT_EQ(selfSigned.subject, "CN=localhost");
    EXPECT_EQ(selfSigned.issuer, "CN=localhost");
    // This certificate is made at test time and valid from then on, so its dates can only be
    // checked against each other and the clock.
    EXPECT_LT(selfSigned.notBefore, selfSigned.notAfter);
    EXPECT_GT(selfSigned.notAfter, std::time(nullptr));
}

// The two servers answer with different texts, so the body proves which one the redirect reached.
TEST_F(HttpsTest, RedirectsBetweenSchemesPass)
{
    std::string body;
    EXPECT_EQ(Get(s_nginx->Url(VnTestNginx::Valid, "/to-plain"), kBackground, body), S_OK);
    EXPECT_EQ(body, "plain ok");
    EXPECT_EQ(Get(s_nginx->PlainUrl("/to-secure"), kBackground, body), S_OK);
    EXPECT_EQ(body, "secure ok");
}

struct HandlerCase {
    const char* name;
    std::uint32_t error;
    bool interactive;
    std::uint32_t dialogAnswer;  // what the dialog service says when asked
    // Either 12032, together with a flag in flagsAfter, or the unchanged error with no flag set.
    std::uint32_t answer;
    std::uint32_t flagsAfter;
};

void PrintTo(const HandlerCase& c, std::ostream* out) { *out << c.name; }

class HandlerCases : public ::testing::TestWithParam<HandlerCase> {
protected:
    void TearDown() override { VnSetDialogService(nullptr); }
};

TEST_P(HandlerCases, AnswersAsTheRulesSay)
{
    const HandlerCase& c = GetParam();
    VnSetDialogService(std::make_shared<AnsweringDialogs>(c.dialogAnswer));
    // The handler writes its flags into this variable, so it is declared first and outlives the
    // handler.
    std::uint32_t flags = 0;
    CVnHttpsHandler handler(flags, 0, c.interactive);
    EXPECT_EQ(handler.Handle(c.error), c.answer);
    EXPECT_EQ(flags, c.flagsAfter);
    if (c.answer == 12032 && !c.interactive) {  // a flag that did not help is not set twice
        EXPECT_EQ(handler.Handle(c.error), c.error);
    }
}

// Several rows give the dialog an answer that contradicts the expected result, to show that it has
// no say. BackgroundUnknownAuthority would be accepted if asked, yet 12045 comes back;
// InteractiveOtherErrorGoesToBackgroundRules would be refused, yet 12040 gives 12032 and a flag.
INSTANTIATE_TEST_SUITE_P(
    Table, HandlerCases,
    ::testing::Values(HandlerCase {"BackgroundRedirectToHttps", 12039, false, 0, 12032, VnSecurityFlag::kIgnoreRedirectToHttps},
                      HandlerCase {"BackgroundRedirectToHttp", 12040, false, 0, 12032, VnSecurityFlag::kIgnoreRedirectToHttp},
                      HandlerCase {"BackgroundRevocation", 12057, false, 0, 12032, VnSecurityFlag::kIgnoreRevocation},
                      HandlerCase {"BackgroundUnknownAuthority", 12045, false, 12032, 12045, 0},
                      HandlerCase {"BackgroundClientCertificate", 12044, false, 12032, 12044, 0},
                      HandlerCase {"InteractiveAcceptedDate", 12037, true, 0, 12032, VnSecurityFlag::kIgnoreCertDateInvalid},
                      HandlerCase {"InteractiveRefusedName", 12038, true, 1223, 12038, 0},
                      HandlerCase {"InteractiveOtherErrorGoesToBackgroundRules", 12040, true, 1223, 12032,
                                   VnSecurityFlag::kIgnoreRedirectToHttp},
                      HandlerCase {"InteractiveConnectionErrorUnchanged", 12029, true, 12032, 12029, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
