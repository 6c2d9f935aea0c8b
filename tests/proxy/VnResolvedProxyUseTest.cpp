// The resolved proxy text is what an HTTP client needs: a transfer with plain libcurl goes through
// the proxy a script or the manual settings named (tinyproxy on 127.0.0.1, which marks what it
// forwards with a "Via" header), and straight to the origin when the answer is direct.
#include "platform/VnCurlOwners.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "tests/proxy/VnProxyTestSupport.h"
#include "tests/support/VnHttplibRunner.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {

using vntest::ScratchFolder;

int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy in the foreground on a free loopback port, stopped with the object.
class TinyProxy {
public:
    explicit TinyProxy(const ScratchFolder& folder) : port_(FreeLoopbackPort())
    {
        const std::string config = folder.WriteFile(
            "tinyproxy.conf", "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                              "MaxClients 10\nLogLevel Critical\n");
        std::string program = "tinyproxy";
        std::string foreground = "-d";
        std::string option = "-c";
        std::string file = config;
        char* argv[] = {program.data(), foreground.data(), option.data(), file.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv, environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        for (int attempt = 0; pid_ > 0 && attempt < 300 && !Accepts(port_); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~TinyProxy()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool Running() const { return pid_ > 0 && Accepts(port_); }
    int Port() const { return port_; }

private:
    int port_;
    pid_t pid_ = 0;
};

// An origin that answers with the "Via" header of the request it got ("none" without one).
class ViaOrigin {
public:
    ViaOrigin()
    {
        server_.Get("/", [](const httplib::Request& request, httplib::Response& response) {
            const std::string via = request.get_header_value("Via");
            response.set_content(via.empty() ? "none" : via, "text/plain");
        });
        port_ = runner_.Start(server_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    httplib::Server server_;
    int port_ = 0;
    vntest::HttplibRunner runner_;
};

size_t Collect(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// Fetches the url the way a transfer applies a resolution: with the proxy text when the status
// is 0 and the text is not empty, otherwise directly.
std::string FetchAsResolved(const CConfigData& config, const std::string& url)
{
    std::string proxy;
    std::string bypass;
    const HRESULT status = CVnProxyConfigHelper::GetProxyAddress(config, url, proxy, bypass);
    const VnCurlPtr curl(curl_easy_init());
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, status == S_OK ? proxy.c_str() : "");
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, bypass.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(curl.get());
    return rc == CURLE_OK ? body : std::string("<transfer failed: ") + curl_easy_strerror(rc) + ">";
}

TEST(ResolvedProxyUse, TransfersGoWhereTheResolutionSays)
{
    ScratchFolder folder;
    TinyProxy tinyproxy(folder);
    ASSERT_TRUE(tinyproxy.Running());
    ViaOrigin origin;
    const std::string proxy = "127.0.0.1:" + std::to_string(tinyproxy.Port());

    CConfigData script = CConfigData::Defaults();
    script.m_ProxyMode = ProxyScript;
    script.m_ProxyScript = folder.WriteFile(
        "proxy.pac", "function FindProxyForURL(url, host) {\n"
                     "  return url.indexOf('?direct') >= 0 ? 'DIRECT' : 'PROXY " + proxy + "';\n}\n");
    EXPECT_NE(FetchAsResolved(script, origin.Url()).find("tinyproxy"), std::string::npos);
    EXPECT_EQ(FetchAsResolved(script, origin.Url() + "?direct"), "none");

    CConfigData manual = CConfigData::Defaults();
    manual.m_ProxyMode = ProxyManual;
    manual.m_ProxyAddress = "127.0.0.1";
    manual.m_ProxyPort = tinyproxy.Port();
    manual.m_ProxyExclude = "";
    EXPECT_NE(FetchAsResolved(manual, origin.Url()).find("tinyproxy"), std::string::npos);
    manual.m_ProxyExclude = "127.0.0.1";
    EXPECT_EQ(FetchAsResolved(manual, origin.Url()), "none");

    CConfigData none = CConfigData::Defaults();
    none.m_ProxyMode = ProxyNone;
    EXPECT_EQ(FetchAsResolved(none, origin.Url()), "none");
}

}  // namespace
