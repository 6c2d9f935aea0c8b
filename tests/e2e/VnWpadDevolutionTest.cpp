// Automatic detection's DNS names through the server process. The test runs in network and mount
// namespaces of its own (root only): its own loopback, where the proxy script may be served on
// port 80 as discovery asks, and its own /etc/hosts and /etc/resolv.conf, which give the machine a
// DNS domain and decide which wpad names resolve. No lookup leaves the namespace. A script found
// sends requests through tinyproxy; a request that arrives without its Via went direct.
#include "tests/e2e/VnEndToEndSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vne2e;

// Enters the namespaces once per process, before any thread exists; the reason when it can't.
std::string EnterPrivateNetworkAndFiles(const std::string& hosts, const std::string& resolver)
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("mount: ") + std::strerror(errno);
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = ::ioctl(probe, SIOCSIFFLAGS, &loopback) == 0;
    ::close(probe);
    return up ? std::string() : std::string("loopback: ") + std::strerror(errno);
}

// Files bind-mounted over the system's; their content changes per case, the mount stays.
class PrivateNames {
protected:
    PrivateNames()
    {
        static const std::string failure = [this] {
            vntest::WriteFile(m_hosts, "127.0.0.1 localhost\n");
            vntest::WriteFile(m_resolver, "nameserver 127.0.0.1\n");  // nothing answers there
            return EnterPrivateNetworkAndFiles(m_hosts, m_resolver);
        }();
        m_failure = failure;
    }

    // The machine's name gets the domain; the listed names resolve to 127.0.0.1.
    void Names(const std::string& domain, const std::vector<std::string>& resolving) const
    {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        std::string hosts = "127.0.0.1 localhost\n127.0.1.1 " + std::string(name) + "." + domain + " " + name + "\n";
        for (const std::string& resolvingName : resolving)
            hosts += "127.0.0.1 " + resolvingName + "\n";
        vntest::WriteFile(m_hosts, hosts);
    }

    static inline const std::string m_hosts = "/tmp/vn-wpad-hosts." + std::to_string(::getpid());
    static inline const std::string m_resolver = "/tmp/vn-wpad-resolv." + std::to_string(::getpid());
    std::string m_failure;
};

class WpadDevolutionTest : public PrivateNames, public EndToEndTest {
protected:
    void SetUp() override
    {
        if (!m_failure.empty())
            GTEST_SKIP() << "no private namespaces here (" << m_failure << ")";
        EndToEndTest::SetUp();
    }
    ~WpadDevolutionTest() override
    {
        std::remove(m_hosts.c_str());
        std::remove(m_resolver.c_str());
    }

    // A fresh server: discovery downloads the script once per process.
    void RestartServer()
    {
        m_access = CVnConduvaClient();  // the server ends only once no client holds an object
        EXPECT_EQ(m_bus.EndServer(), "");
        std::shared_ptr<CVnClientConnection> connection;
        ASSERT_EQ(CVnClientConnection::Open(m_bus.Address(), connection), S_OK);
        ASSERT_EQ(CVnConduvaClient::Create(connection, m_access), S_OK);
        Configure({{"proxy/useSystemProxy", "false"}, {"proxy/mode", "1"}});
    }
};

TEST_F(WpadDevolutionTest, DiscoveryNeverAsksANameUnderAPublicSuffix)
{
    Tinyproxy proxy(m_folder.Sub("proxy"), "vne2e-wpad");
    ASSERT_TRUE(proxy.Ready());
    httplib::Server scripts;  // whoever holds a wpad name serves this
    scripts.Get("/wpad.dat", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + std::to_string(proxy.Port()) + "\"; }",
            "application/x-ns-proxy-autoconfig");
    });
    ASSERT_TRUE(scripts.bind_to_port("127.0.0.1", 80));
    std::thread serving([&] { scripts.listen_after_bind(); });
    while (!scripts.is_running())
        std::this_thread::yield();

    const struct {
        const char* domain;
        std::vector<std::string> resolving;  // the wpad names someone holds
        bool proxied;                        // the script was found and used
    } cases[] = {
        {"corp.co.uk", {"wpad.co.uk"}, false},
        {"example.com.au", {"wpad.com.au"}, false},
        {"team.someone.github.io", {"wpad.github.io"}, false},
        {"corp.co.uk", {"wpad.corp.co.uk"}, true},
        {"dept.example.com.au", {"wpad.example.com.au"}, true},
        {"lab.example.com", {"wpad.example.com", "wpad.com"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " with " + c.resolving.front());
        Names(c.domain, c.resolving);
        RestartServer();
        const Fetched fetched = Fetch(NewSession(), m_origin.Url("/hello"));
        EXPECT_EQ(fetched.executed, S_OK);
        EXPECT_EQ(fetched.code, 200);
        EXPECT_EQ(m_origin.LastVia().find("vne2e-wpad") != std::string::npos, c.proxied) << m_origin.LastVia();
    }
    scripts.stop();
    serving.join();
}

}  // namespace
