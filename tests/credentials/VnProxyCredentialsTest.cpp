// Proxy and server credentials on real libcurl transfers: squid with basic_ncsa_auth and
// digest_file_auth, an in-process origin that demands Basic authentication, and the file store.
#include "server/credentials/VnCredentialsPrompt.h"
#include "server/credentials/VnCredentialsText.h"
#include "server/credentials/VnINetOptions.h"
#include "server/credentials/VnProxyCredentials.h"
#include "server/credentials/WinINetHandler.h"
#include "platform/VnLog.h"
#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/credentials/VnTestSquid.h"
#include "tests/support/VnHttplibRunner.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// The credential modes by their names, as the cases below spell them.
using enum VnCredentialMode;

namespace {

constexpr const char* kProxyUser = "alice";
constexpr const char* kProxyPassword = "S3cret-Proxy!";
constexpr const char* kServerUser = "carla";
constexpr const char* kServerPassword = "Server-Pw";
constexpr const char* kServerAuthorization = "Basic Y2FybGE6U2VydmVyLVB3";

using SquidProxy = vntest::TestSquid;

// A squid that lets only the test's proxy user through with the scheme.
std::unique_ptr<SquidProxy> StartSquid(const std::string& folder, SquidProxy::Scheme scheme, const char* realm)
{
    SquidProxy::Options options;
    options.scheme = scheme;
    options.user = kProxyUser;
    options.password = kProxyPassword;
    options.realm = realm;
    return std::make_unique<SquidProxy>(folder, options);
}

// An origin on a loopback port: /open for everyone, /secret only with the server credentials.
class Origin {
public:
    Origin()
    {
        m_server.Get("/open", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        m_server.Get("/secret", [](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Authorization") == kServerAuthorization) {
                response.set_content("welcome", "text/plain");
                return;
            }
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"origin\"");
        });
        // One request per connection: squid's idle connections would hold up stop() otherwise.
        m_server.set_keep_alive_max_count(1);
        m_port = m_runner.Start(m_server);
    }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    httplib::Server m_server;
    int m_port = 0;
    vntest::HttplibRunner m_runner;
};

// Servers shared by all cases of the process; private data and log folders; no Secret Service,
// so the process uses the encrypted file store.
class ServersEnvironment : public ::testing::Environment {
public:
    static inline vntest::TempFolder* root = nullptr;
    static inline SquidProxy* basic = nullptr;
    static inline Origin* origin = nullptr;

    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Squid's helpers become our children when squid ends, so they are reaped here.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        m_root = std::make_unique<vntest::TempFolder>();
        vntest::UsePrivateUserFolders(*m_root);
        m_basic = StartSquid(m_root->Sub("basic"), SquidProxy::Scheme::Basic, "VnBasic");
        m_origin = std::make_unique<Origin>();
        root = m_root.get();
        basic = m_basic.get();
        origin = m_origin.get();
    }
    void TearDown() override
    {
        m_origin.reset();
        m_basic.reset();
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        m_root.reset();
        curl_global_cleanup();
    }

private:
    std::unique_ptr<vntest::TempFolder> m_root;
    std::unique_ptr<SquidProxy> m_basic;
    std::unique_ptr<Origin> m_origin;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One libcurl transfer; what the credentials code put on it is forgotten with it.
class Transfer {
public:
    explicit Transfer(const std::string& url, const SquidProxy* proxy = nullptr) : m_handle(curl_easy_init())
    {
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_handle, CURLOPT_PROXY, proxy ? ("http://" + proxy->Key()).c_str() : "");
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, Discard);
    }
    ~Transfer()
    {
        VnInternetForgetHandle(m_handle);
        curl_easy_cleanup(m_handle);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* get() const { return m_handle; }
    long Perform()
    {
        if (curl_easy_perform(m_handle) != CURLE_OK)
            return -1;
        long status = 0;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    std::string Option(VnINetOption option) const
    {
        std::string value;
        EXPECT_EQ(VnInternetQueryOption(m_handle, option, value), 0);
        return value;
    }

private:
    CURL* m_handle;
};

class ProxyCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ServersEnvironment::basic && ServersEnvironment::basic->Ready()) << "squid (basic) did not start";
        ::unlink(GetLogFilePath().c_str());
        prompt_.Install();
    }
    void TearDown() override { VnSetCredentialsPrompt(nullptr); }

    static std::string Log() { return vntest::ReadFile(GetLogFilePath()); }
    static const SquidProxy& Basic() { return *ServersEnvironment::basic; }

    vntest::ScriptedPrompt prompt_;
};

TEST_F(ProxyCredentialsTest, UserThenMemoryAnswerTheProxy)
{
    const std::string key = Basic().Key();
    const std::string url = ServersEnvironment::origin->Url("/open");

    // Nothing remembered, nothing stored: the user is asked and the request is sent again.
    Transfer first(url, &Basic());
    ASSERT_EQ(first.Perform(), 407);
    prompt_.answers = {{kProxyUser, kProxyPassword}};
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials(key, first.get(), 0, Interactive), VnCredentialsStatus::Resend);
    ASSERT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(prompt_.prompts[0].kind, VnCredentialsPromptKind::Proxy);
    EXPECT_EQ(prompt_.prompts[0].challenge.rfind("Basic realm=\"VnBasic\"", 0), 0u) << prompt_.prompts[0].challenge;
    EXPECT_EQ(VnChallengeRealm(prompt_.prompts[0].challenge), "VnBasic");
    EXPECT_EQ(prompt_.prompts[0].target, key);  // the proxy that asked, not the page
    EXPECT_EQ(first.Perform(), 200);
    std::string user;
    std::string password;
    ASSERT_TRUE(CVnProxyCredentials::_findRemembered(key, user, password));  // what was entered is remembered
    EXPECT_EQ(user, kProxyUser);

    // The next transfer gets them from the memory, without asking.
    Transfer second(url, &Basic());
    ASSERT_EQ(second.Perform(), 407);
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials(key, second.get(), 0, Interactive),
              VnCredentialsStatus::Applied);
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(second.Perform(), 200);
    ASSERT_TRUE(CVnProxyCredentials::_findRemembered(key, user, password));
    EXPECT_EQ(user, kProxyUser);

    // From then on the memory answers, even in background mode and before any challenge.
    Transfer third(url, &Basic());
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials(key, third.get(), 0, Background), VnCredentialsStatus::Applied);
    EXPECT_EQ(third.Perform(), 200);
    EXPECT_EQ(prompt_.prompts.size(), 1u);

    const std::string log = Log();
    EXPECT_NE(log.find("INFO: Login information was gotten from the storage " + key + " alice ***"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kProxyPassword), std::string::npos);
}

TEST_F(ProxyCredentialsTest, BackgroundWithNothingRememberedAppliesNothing)
{
    Transfer transfer(ServersEnvironment::origin->Url("/open"), &Basic());
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("background:1", transfer.get(), 0, Background),
              VnCredentialsStatus::Applied);
    EXPECT_EQ(transfer.Option(VnINetOption::ProxyUserName), "");
    EXPECT_EQ(transfer.Perform(), 407);
    EXPECT_TRUE(prompt_.prompts.empty());
}

TEST_F(ProxyCredentialsTest, AnotherProxyTextIsAnotherKey)
{
    CVnProxyCredentials::_rememberCredentials("localhost:3128", kProxyUser, kProxyPassword);
    Transfer transfer(ServersEnvironment::origin->Url("/open"), &Basic());
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("localhost:3129", transfer.get(), 0, Background),
              VnCredentialsStatus::Applied);
    EXPECT_EQ(transfer.Option(VnINetOption::ProxyUserName), "");
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("localhost:3128", transfer.get(), 0, Background),
              VnCredentialsStatus::Applied);
    EXPECT_EQ(transfer.Option(VnINetOption::ProxyUserName), kProxyUser);
}

TEST_F(ProxyCredentialsTest, RejectedRememberedCredentialsAreReplacedByWhatTheUserEnters)
{
    const std::string key = "rejected:1";
    const std::string url = ServersEnvironment::origin->Url("/open");
    VnINetApiHandlers::WinINetHandler handler;
    {
        Transfer planted(url, &Basic());
        ASSERT_TRUE(handler.SetCredentials(planted.get(), key, kProxyUser, "falsch"));
    }
    Transfer transfer(url, &Basic());
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials(key, transfer.get(), 0, Interactive),
              VnCredentialsStatus::Applied);
    EXPECT_EQ(transfer.Perform(), 407);  // the remembered credentials were rejected

    prompt_.answers = {{kProxyUser, kProxyPassword}};
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials(key, transfer.get(), 0, Ask), VnCredentialsStatus::Resend);
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(transfer.Perform(), 200);

    std::string user;
    std::string password;
    ASSERT_TRUE(CVnProxyCredentials::_findRemembered(key, user, password));
    EXPECT_EQ(password, kProxyPassword);  // what the user entered replaced the rejected credentials
}

TEST_F(ProxyCredentialsTest, CancelledPromptFails)
{
    Transfer transfer(ServersEnvironment::origin->Url("/open"), &Basic());
    ASSERT_EQ(transfer.Perform(), 407);
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("cancelled:1", transfer.get(), 0, Interactive),
              VnCredentialsStatus::Failed);
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(transfer.Perform(), 407);
}

TEST_F(ProxyCredentialsTest, TunnelThroughTheProxyIsAnsweredLikeARequest)
{
    Transfer tunnel(ServersEnvironment::origin->Url("/open"), &Basic());
    curl_easy_setopt(tunnel.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
    tunnel.Perform();
    long connectAnswer = 0;
    curl_easy_getinfo(tunnel.get(), CURLINFO_HTTP_CONNECTCODE, &connectAnswer);
    ASSERT_EQ(connectAnswer, 407);

    prompt_.answers = {{kProxyUser, kProxyPassword}};
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("tunnel:1", tunnel.get(), 0, Ask), VnCredentialsStatus::Resend);
    ASSERT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(prompt_.prompts[0].kind, VnCredentialsPromptKind::Proxy);
    EXPECT_EQ(prompt_.prompts[0].challenge.rfind("Basic", 0), 0u) << prompt_.prompts[0].challenge;
    EXPECT_EQ(tunnel.Perform(), 200);
    curl_easy_getinfo(tunnel.get(), CURLINFO_HTTP_CONNECTCODE, &connectAnswer);
    EXPECT_EQ(connectAnswer, 200);
}

TEST_F(ProxyCredentialsTest, DigestProxyIsAnsweredWithTheOfferedScheme)
{
    const auto digestSquid = StartSquid(ServersEnvironment::root->Sub("digest"), SquidProxy::Scheme::Digest, "VnDigest");
    const SquidProxy& digest = *digestSquid;
    ASSERT_TRUE(digest.Ready()) << "squid (digest) did not start";
    Transfer transfer(ServersEnvironment::origin->Url("/open"), &digest);
    ASSERT_EQ(transfer.Perform(), 407);
    long offered = 0;
    curl_easy_getinfo(transfer.get(), CURLINFO_PROXYAUTH_AVAIL, &offered);
    EXPECT_EQ(offered, static_cast<long>(CURLAUTH_DIGEST));

    prompt_.answers = {{kProxyUser, kProxyPassword}};
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials(digest.Key(), transfer.get(), 0, Interactive),
              VnCredentialsStatus::Resend);
    ASSERT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(prompt_.prompts[0].challenge.rfind("Digest", 0), 0u) << prompt_.prompts[0].challenge;
    EXPECT_EQ(VnChallengeRealm(prompt_.prompts[0].challenge), "VnDigest");  // realm among nonce and the rest
    EXPECT_EQ(transfer.Perform(), 200);
}

// The dialogs show the realm that a challenge names, not the challenge.
TEST(ChallengeRealmTest, IsTakenFromTheChallengesParameters)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Basic realm=\"Office\"", "Office"},
        {"Digest nonce=\"a,b\", realm=\"Süd \\\"A\\\"\", qop=\"auth\"", "Süd \"A\""},
        {"Basic REALM=plain , charset=\"UTF-8\"", "plain"},
        {"NTLM", ""},
        {"Negotiate YIIB0gYGKwYBBQUC==", ""},
        {"Basic", ""},
        {"", ""},
    };
    for (const auto& [challenge, realm] : cases)
        EXPECT_EQ(VnChallengeRealm(challenge), realm) << challenge;
}

TEST_F(ProxyCredentialsTest, MemoryKeepsOnlyCompleteCredentials)
{
    VnINetApiHandlers::WinINetHandler handler;
    const struct {
        const char* what;
        const char* userName;
        const char* password;
        const char* onTransfer;  // proxy user name on the transfer afterwards
        const char* remembered;  // password remembered afterwards (nullptr: nothing)
    } cases[] = {
        {"empty credentials", "", "", "", nullptr},
        {"empty password", "anna", "", "anna", nullptr},
        {"complete", "anna", "eins", "anna", "eins"},
        {"the same again", "anna", "eins", "anna", "eins"},
        {"another password replaces", "anna", "zwei", "anna", "zwei"},
        {"another user replaces", "bernd", "zwei", "bernd", "zwei"},
        {"empty again changes nothing", "", "", "", "zwei"},
    };
    for (const auto& c : cases) {
        Transfer transfer(ServersEnvironment::origin->Url("/open"));
        EXPECT_TRUE(handler.SetCredentials(transfer.get(), "memory:1", c.userName, c.password)) << c.what;
        EXPECT_EQ(transfer.Option(VnINetOption::ProxyUserName), c.onTransfer) << c.what;
        EXPECT_EQ(transfer.Option(VnINetOption::ProxyPassword), c.password) << c.what;
        std::string user;
        std::string password;
        const bool found = CVnProxyCredentials::_findRemembered("memory:1", user, password);
        EXPECT_EQ(found, c.remembered != nullptr) << c.what;
        if (found && c.remembered) {
            EXPECT_EQ(password, c.remembered) << c.what;
        }
    }
}

TEST_F(ProxyCredentialsTest, HandlerReadsBackWhatIsOnTheTransfer)
{
    VnINetApiHandlers::WinINetHandler handler;
    Transfer transfer(ServersEnvironment::origin->Url("/open"));
    std::string user = "x";
    std::string password = "x";
    EXPECT_TRUE(handler.GetCredentials(transfer.get(), user, password));
    EXPECT_EQ(user, "");
    EXPECT_TRUE(handler.SetCredentials(transfer.get(), "readback:1", "anna", "geheim"));
    EXPECT_TRUE(handler.GetCredentials(transfer.get(), user, password));
    EXPECT_EQ(user, "anna");
    EXPECT_EQ(password, "geheim");
    EXPECT_FALSE(handler.GetCredentials(nullptr, user, password));
    EXPECT_EQ(user, "");
    EXPECT_EQ(handler.GetHandleText(transfer.get()), "");
    // Nothing to ask about a transfer that met no challenge.
    EXPECT_FALSE(handler.PromptForCredentials(transfer.get(), 0));
    EXPECT_TRUE(prompt_.prompts.empty());
}

TEST_F(ProxyCredentialsTest, FailedOptionCallsAreLoggedAndReturned)
{
    // libcurl refuses texts longer than its input limit, as the platform refuses a bad option.
    const std::string tooLong(9 * 1024 * 1024, 'x');
    const std::string record = "Message: InternetSetOption failed Error code: " +
                               std::to_string(VN_ERROR_INVALID_PARAMETER) + ".";
    Transfer transfer(ServersEnvironment::origin->Url("/open"));
    VnINetApiHandlers::WinINetHandler handler;

    EXPECT_FALSE(handler.SetCredentials(transfer.get(), "fail:1", "anna", tooLong));
    EXPECT_NE(Log().find("Error in method [CVnProxyCredentials::SetCredentials]. " + record), std::string::npos);
    std::string user;
    std::string password;
    EXPECT_FALSE(CVnProxyCredentials::_findRemembered("fail:1", user, password));

    EXPECT_EQ(CVnProxyCredentials::_setServerCredentials("carla", tooLong, transfer.get()), VN_ERROR_INVALID_PARAMETER);
    EXPECT_NE(Log().find("Error in method [CVnProxyCredentials::_setServerCredentials]. " + record), std::string::npos);

    CVnProxyCredentials::_rememberCredentials("fail:2", "anna", tooLong);
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("fail:2", transfer.get(), 0, Background),
              VN_ERROR_INVALID_PARAMETER);
    EXPECT_NE(Log().find("Error in method [CVnProxyCredentials::GetProxyCredentials]. " + record), std::string::npos);
    EXPECT_EQ(Log().find(tooLong.substr(0, 64)), std::string::npos);
}

TEST_F(ProxyCredentialsTest, MissingTransferFails)
{
    std::string user = "carla";
    std::string password = "pw";
    EXPECT_EQ(CVnProxyCredentials::GetProxyCredentials("none:1", nullptr, 0, Interactive), VnCredentialsStatus::Failed);
    EXPECT_EQ(CVnProxyCredentials::GetServerCredentials(user, password, nullptr, 0, Interactive),
              VnCredentialsStatus::Failed);
}

TEST_F(ProxyCredentialsTest, RequestCredentialsAnswerTheServer)
{
    const std::string url = ServersEnvironment::origin->Url("/secret");
    const struct {
        const char* what;
        VnCredentialMode mode;
        const char* userName;
        int status;
        long answer;  // of the transfer sent again
    } cases[] = {
        {"interactive", Interactive, kServerUser, VnCredentialsStatus::Resend, 200},
        {"background", Background, kServerUser, VnCredentialsStatus::Applied, 200},
        {"interactive without a user name", Interactive, "", VnCredentialsStatus::Resend, 401},
        {"background without a user name", Background, "", VnCredentialsStatus::Applied, 401},
    };
    for (const auto& c : cases) {
        Transfer transfer(url);
        ASSERT_EQ(transfer.Perform(), 401) << c.what;
        std::string user = c.userName;
        std::string password = kServerPassword;
        EXPECT_EQ(CVnProxyCredentials::GetServerCredentials(user, password, transfer.get(), 0, c.mode), c.status)
            << c.what;
        EXPECT_EQ(transfer.Perform(), c.answer) << c.what;
    }
    EXPECT_TRUE(prompt_.prompts.empty());
}

TEST_F(ProxyCredentialsTest, ServerDialogHandsBackWhatTheUserTyped)
{
    const std::string url = ServersEnvironment::origin->Url("/secret");
    Transfer transfer(url);
    ASSERT_EQ(transfer.Perform(), 401);
    std::string user = "old";
    std::string password = "old";
    prompt_.answers = {{kServerUser, kServerPassword}};
    EXPECT_EQ(CVnProxyCredentials::GetServerCredentials(user, password, transfer.get(), 0x400001, Ask),
              VnCredentialsStatus::Resend);
    ASSERT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(prompt_.prompts[0].kind, VnCredentialsPromptKind::Server);
    EXPECT_EQ(prompt_.prompts[0].window, 0x400001u);
    EXPECT_EQ(prompt_.prompts[0].challenge, "Basic realm=\"origin\"");
    EXPECT_EQ(user, kServerUser);
    EXPECT_EQ(password, kServerPassword);
    EXPECT_EQ(transfer.Perform(), 200);

    // Cancelled: the dialog's answer, the caller's texts untouched.
    Transfer again(url);
    ASSERT_EQ(again.Perform(), 401);
    EXPECT_EQ(CVnProxyCredentials::GetServerCredentials(user, password, again.get(), 0, Ask),
              VnCredentialsStatus::Cancelled);
    EXPECT_EQ(user, kServerUser);

    // No challenge on the transfer: nothing to ask.
    Transfer open(ServersEnvironment::origin->Url("/open"));
    ASSERT_EQ(open.Perform(), 200);
    EXPECT_EQ(CVnProxyCredentials::GetServerCredentials(user, password, open.get(), 0, Ask), 0);
    EXPECT_EQ(prompt_.prompts.size(), 2u);
}

}  // namespace
