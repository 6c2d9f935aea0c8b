// Tunnels through a squid that demands proxy authentication (Basic with basic_ncsa_auth, Digest
// with digest_file_auth, NTLM with ntlm_fake_auth), answered by the process's real proxy credentials: the memory of working
// credentials, the encrypted file store in a private data folder, and a test prompt in place of
// the dialogs module.
#include "server/credentials/LSACredentialsManager.h"
#include "server/credentials/VnCredentialsPrompt.h"
#include "server/credentials/VnProxyCredentials.h"
#include "platform/VnLog.h"
#include "server/localproxy/VnConduvaTunnelManager.h"
#include "server/localproxy/VnWebTunnel.h"
#include "server/localproxy/WinInetConnect.h"
#include "tests/credentials/VnCredentialsTestSupport.h"
#include "tests/credentials/VnTestSquid.h"
#include "tests/http/VnTestNginx.h"
#include "tests/localproxy/VnEchoServer.h"
#include "tests/localproxy/VnLoopbackClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vntest {
// Names the scheme in test listings.
inline void PrintTo(TestSquid::Scheme scheme, std::ostream* out)
{
    *out << (scheme == TestSquid::Scheme::Basic ? "Basic" : scheme == TestSquid::Scheme::Digest ? "Digest" : "Ntlm");
}
}  // namespace vntest

namespace {

using Scheme = vntest::TestSquid::Scheme;
using VnCredentialsManagers::LSACredentialsManager;
using vntest::ClosedByPeer;
using vntest::EchoServer;

constexpr const char* kUser = "tunnel-user";
constexpr const char* kPassword = "Tunnel-Pw-4711";
constexpr const char* kWrongPassword = "Wrong-Pw-0815";
constexpr OLE_HANDLE kWindow = 0x2A00001;

// Private data and log folders, no Secret Service (so the process uses the encrypted file store),
// and the tunnel's credentials provider connected as the server connects it.
class TunnelAuthEnvironment : public ::testing::Environment {
public:
    static inline vntest::TempFolder* root = nullptr;

    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Squid's helpers become our children when squid ends, so they are reaped here.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        m_root = std::make_unique<vntest::TempFolder>();
        vntest::UsePrivateUserFolders(*m_root);
        CWinInetConnect::SetProxyCredentialsProvider(
            [](const std::string& proxy, CURL* transfer, OLE_HANDLE window, VnCredentialMode mode) {
                return CVnProxyCredentials::GetProxyCredentials(proxy, transfer, window, mode);
            });
        root = m_root.get();
    }
    void TearDown() override
    {
        CWinInetConnect::SetProxyCredentialsProvider(nullptr);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        root = nullptr;
        m_root.reset();
        curl_global_cleanup();
    }

private:
    std::unique_ptr<vntest::TempFolder> m_root;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TunnelAuthEnvironment);

CConfigData ThroughProxy(const std::string& host, int port, bool interactive)
{
    CConfigData data = CConfigData::Defaults();
    data.m_UseSystemProxy = false;
    data.m_ProxyMode = ProxyManual;
    data.m_ProxyAddress = host;
    data.m_ProxyPort = port;
    data.m_SessionFlags = interactive ? 1 : 0;
    return data;
}

std::string FileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under the folder that holds the text.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file() && FileText(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// The scheme's name as the test lists it and as its challenge begins.
std::string Name(Scheme scheme)
{
    switch (scheme) {
    case Scheme::Basic: return "Basic";
    case Scheme::Digest: return "Digest";
    case Scheme::Ntlm: return "NTLM";
    case Scheme::Negotiate: return "Negotiate";
    case Scheme::NegotiateBasic: return "Negotiate, Basic";
    case Scheme::None: break;
    }
    return "None";
}

// One squid per case with the scheme (a key of its own, so nothing remembered leaks between
// cases), an echo origin, and a prompt that answers from a list and records what it was asked.
class TunnelAuthTest : public ::testing::TestWithParam<Scheme> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TunnelAuthEnvironment::root);
        ::unlink(GetLogFilePath().c_str());
        vntest::TestSquid::Options options;
        options.scheme = GetParam();
        options.user = kUser;
        options.password = kPassword;
        options.realm = "VnTunnel";
        static int serial = 0;
        squid_ = std::make_unique<vntest::TestSquid>(TunnelAuthEnvironment::root->Sub("squid" + std::to_string(++serial)),
                                                     options);
        ASSERT_TRUE(squid_->Ready()) << "squid did not start";
        prompt_.Install();
    }
    void TearDown() override
    {
        VnSetCredentialsPrompt(nullptr);
        tunnels_.clear();
        squid_.reset();
        // The manager's threads log their end once the last tunnel is gone.
        for (int i = 0; i < 500 && CVnConduvaTunnelManager::GetInstance().ThreadsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Neither the log nor the data folder nor the store holds a password in clear.
        const std::string root = TunnelAuthEnvironment::root->Path();
        for (const char* secret : {kPassword, kWrongPassword})
            EXPECT_EQ(FilesHolding(root + "/config", secret), std::vector<std::string>()) << secret;
        for (const char* secret : {kPassword, kWrongPassword})
            EXPECT_EQ(FilesHolding(root + "/data", secret), std::vector<std::string>()) << secret;
    }

    std::string Key() const { return squid_->Key(); }
    static std::string Log() { return vntest::ReadFile(GetLogFilePath()); }

    CVnWebTunnel& Open(int remotePort, bool interactive, const std::string& proxyHost = "127.0.0.1")
    {
        auto tunnel = CVnWebTunnel::Create();
        EXPECT_TRUE(tunnel);
        EXPECT_EQ(tunnel->Start("127.0.0.1", remotePort, ThroughProxy(proxyHost, squid_->Port(), interactive), kWindow), S_OK);
        tunnels_.push_back(tunnel);
        return *tunnel;
    }
    static std::int32_t RemotePort(CVnWebTunnel& tunnel)
    {
        std::int32_t port = 0;
        tunnel.get_remotePort(port);
        return port;
    }
    static int LocalPort(CVnWebTunnel& tunnel)
    {
        std::int32_t port = 0;
        tunnel.get_LocalPort(port);
        return port;
    }
    // A local client sends the text and reads the echo; the echo's greeting comes first.
    static std::string RoundTrip(CVnWebTunnel& tunnel, const std::string& text)
    {
        const int client = VnConnectLoopback(LocalPort(tunnel));
        if (client < 0)
            return "no local connection";
        ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
        const std::string got = VnReadAtLeast(client, 6 + text.size());
        ::close(client);
        // The link ends with the local client; the next client of the tunnel may then be linked.
        for (int i = 0; i < 500 && CVnConduvaTunnelManager::GetInstance().LinkCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return got;
    }
    void Store(const std::string& password)
    {
        LSACredentialsManager store;
        ASSERT_TRUE(store.WriteCredentials(Key(), kUser, password));
    }
    void RemoveStored()
    {
        LSACredentialsManager store;
        const std::string record = store.RecordFilePath(Key());
        ASSERT_FALSE(record.empty());
        ASSERT_EQ(::unlink(record.c_str()), 0);
    }
    bool Stored(std::string& user, std::string& password)
    {
        LSACredentialsManager store;
        return store.ReadCredentials(Key(), user, password);
    }

    std::unique_ptr<vntest::TestSquid> squid_;
    std::vector<std::shared_ptr<CVnWebTunnel>> tunnels_;
    vntest::ScriptedPrompt prompt_;
};

TEST_P(TunnelAuthTest, StoredThenRememberedCredentialsOpenTunnels)
{
    EchoServer echo;
    Store(kPassword);
    CVnWebTunnel& first = Open(echo.port(), true);
    EXPECT_EQ(RemotePort(first), echo.port()) << Log();
    EXPECT_EQ(RoundTrip(first, "stored"), "conn1:stored");

    // The working credentials are remembered: without the store entry, and in background mode
    // (which never consults the store), the next tunnel connects all the same.
    RemoveStored();
    CVnWebTunnel& second = Open(echo.port(), false);
    EXPECT_EQ(RemotePort(second), echo.port()) << Log();
    EXPECT_EQ(RoundTrip(second, "remembered"), "conn2:remembered");
    EXPECT_TRUE(prompt_.prompts.empty());
    EXPECT_NE(Log().find("INFO: Login information was gotten from the storage " + Key() + " " + kUser + " ***"),
              std::string::npos)
        << Log();
}

TEST_P(TunnelAuthTest, PromptAnswersAndTheAnswerIsStored)
{
    EchoServer echo;
    prompt_.answers = {{kUser, kPassword}};
    CVnWebTunnel& tunnel = Open(echo.port(), true);
    EXPECT_EQ(RemotePort(tunnel), echo.port()) << Log();
    ASSERT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(prompt_.prompts[0].kind, VnCredentialsPromptKind::Proxy);
    EXPECT_EQ(prompt_.prompts[0].window, kWindow);
    EXPECT_EQ(prompt_.prompts[0].challenge.rfind(Name(GetParam()), 0), 0u)
        << prompt_.prompts[0].challenge;
    EXPECT_EQ(RoundTrip(tunnel, "asked"), "conn1:asked");
    std::string user;
    std::string password;
    ASSERT_TRUE(Stored(user, password));
    EXPECT_EQ(user, kUser);
    EXPECT_EQ(password, kPassword);
}

TEST_P(TunnelAuthTest, CancelledPromptLeavesTheTunnelUnconnected)
{
    EchoServer echo;
    CVnWebTunnel& tunnel = Open(echo.port(), true);
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(RemotePort(tunnel), -1);
    std::string host = "unset";
    tunnel.get_remoteHost(host);
    EXPECT_EQ(host, "");
    const std::string log = Log();
    EXPECT_NE(log.find("Message: CVnProxyCredentials::GetProxyCredentials failed. Error code: -1."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Connect failed. Start tunnel aborted."), std::string::npos) << log;

    // A local client is closed at once; its retry of the remote side does not ask again, since
    // it runs on the manager's thread that serves every tunnel.
    const int client = VnConnectLoopback(LocalPort(tunnel));
    EXPECT_TRUE(ClosedByPeer(client));
    ::close(client);
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(echo.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TunnelAuthTest, ::testing::Values(Scheme::Basic, Scheme::Digest, Scheme::Ntlm),
                         [](const auto& info) { return Name(info.param); });

// ntlm_fake_auth takes any password, so refused credentials are a Basic matter.
using BasicTunnelAuthTest = TunnelAuthTest;

TEST_P(BasicTunnelAuthTest, BackgroundModeWithWrongOrNoCachedCredentialsFailsAndOthersGoOn)
{
    EchoServer echo;
    Store(kPassword);  // background mode never reads the store
    CVnWebTunnel& working = Open(echo.port(), true);
    ASSERT_EQ(RemotePort(working), echo.port()) << Log();
    const int linked = VnConnectLoopback(LocalPort(working));
    ::send(linked, "a", 1, MSG_NOSIGNAL);
    ASSERT_EQ(VnReadAtLeast(linked, 7), "conn1:a");

    // The same squid under another proxy text is another key, with nothing remembered.
    const struct {
        const char* what;
        const char* proxyHost;
        const char* remembered;  // nullptr: nothing remembered
    } cases[] = {{"wrong cached credentials", "127.0.0.1", kWrongPassword}, {"nothing cached", "localhost", nullptr}};
    for (const auto& c : cases) {
        ::unlink(GetLogFilePath().c_str());
        if (c.remembered)
            CVnProxyCredentials::_rememberCredentials(Key(), kUser, c.remembered);
        CVnWebTunnel& failed = Open(echo.port(), false, c.proxyHost);
        EXPECT_EQ(RemotePort(failed), -1) << c.what;
        EXPECT_NE(Log().find("Error in method [CWinInetConnect::Connect]. Message: Background mode: cached proxy "
                             "credentials are wrong."),
                  std::string::npos)
            << c.what << "\n" << Log();
        const int refused = VnConnectLoopback(LocalPort(failed));
        EXPECT_TRUE(ClosedByPeer(refused)) << c.what;
        ::close(refused);
    }
    EXPECT_TRUE(prompt_.prompts.empty());
    EXPECT_EQ(echo.connections(), 1);

    // The manager goes on: the linked client is still relayed, and an interactive tunnel whose
    // remembered credentials are refused asks the user once and connects.
    ::send(linked, "b", 1, MSG_NOSIGNAL);
    EXPECT_EQ(VnReadAtLeast(linked, 1), "b");
    ::close(linked);
    prompt_.answers = {{kUser, kPassword}};
    CVnWebTunnel& asked = Open(echo.port(), true);
    EXPECT_EQ(RemotePort(asked), echo.port()) << Log();
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    EXPECT_EQ(RoundTrip(asked, "again"), "conn2:again");
}

TEST_P(BasicTunnelAuthTest, RefusedStoredCredentialsAskTheUserAtTheNextChallenge)
{
    EchoServer echo;
    Store(kWrongPassword);
    prompt_.answers = {{kUser, kPassword}};
    CVnWebTunnel& tunnel = Open(echo.port(), true);
    EXPECT_EQ(RemotePort(tunnel), echo.port()) << Log();
    EXPECT_EQ(prompt_.prompts.size(), 1u);
    // The refused credentials are not handed out a second time (from memory) before asking.
    EXPECT_EQ(Log().find("INFO: Login information was gotten from the storage"), std::string::npos) << Log();
    std::string user;
    std::string password;
    ASSERT_TRUE(Stored(user, password));
    EXPECT_EQ(password, kPassword);
    EXPECT_EQ(RoundTrip(tunnel, "fixed"), "conn1:fixed");
}

size_t Collect(char* data, size_t size, size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

TEST_P(BasicTunnelAuthTest, TlsClientReachesAnHttpsOriginThroughTheTunnel)
{
    VnTestNginx nginx;
    ASSERT_TRUE(nginx.Running()) << "nginx did not start";
    Store(kPassword);
    const std::string url = nginx.Url(VnTestNginx::Valid, "/tls");
    const int originPort = std::stoi(url.substr(url.rfind(':') + 1));
    CVnWebTunnel& tunnel = Open(originPort, true);
    ASSERT_EQ(RemotePort(tunnel), originPort) << Log();

    // The client speaks TLS end to end with the origin, verifying its certificate; only the
    // connection goes to the tunnel's local port.
    std::unique_ptr<CURL, void (*)(CURL*)> client(curl_easy_init(), curl_easy_cleanup);
    const std::string route = "127.0.0.1:" + std::to_string(originPort) + ":127.0.0.1:" +
                              std::to_string(LocalPort(tunnel));
    curl_slist* connectTo = curl_slist_append(nullptr, route.c_str());
    std::string body;
    curl_easy_setopt(client.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(client.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(client.get(), CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(client.get(), CURLOPT_CAINFO, nginx.CaFile().c_str());
    curl_easy_setopt(client.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(client.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(client.get(), CURLOPT_TIMEOUT, 20L);
    const CURLcode result = curl_easy_perform(client.get());
    curl_slist_free_all(connectTo);
    ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    long status = 0;
    curl_easy_getinfo(client.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "secure ok");
    EXPECT_TRUE(prompt_.prompts.empty());
}

INSTANTIATE_TEST_SUITE_P(Schemes, BasicTunnelAuthTest, ::testing::Values(Scheme::Basic),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
