// A squid on a loopback port with a generated configuration: open to local clients, or only to
// users who authenticate with Basic, Digest, NTLM or Negotiate (Kerberos, with the keytab of
// HTTP/localhost; optionally Basic as well); CONNECT to one port may be forbidden.
#pragma once

#include "tests/credentials/VnCredentialsTestSupport.h"

#include <string>

namespace vntest {

class TestSquid {
public:
    enum class Scheme { None, Basic, Digest, Ntlm, Negotiate, NegotiateBasic };
    struct Options {
        Scheme scheme = Scheme::None;
        std::string user = "proxyuser";  // the one account of Basic and Digest; NTLM takes anyone
        std::string password = "Proxy-Pw";
        std::string realm = "VnTest";
        int deniedConnectPort = 0;  // CONNECT to this port gets 403
        std::string keytab;         // Negotiate: the service keys (vntest::TestKdc::ServiceKeytab)
    };

    TestSquid(const std::string& folder, const Options& options);
    ~TestSquid() { m_process.Stop(9); }  // nothing to save; its helpers end with it
    TestSquid(const TestSquid&) = delete;
    TestSquid& operator=(const TestSquid&) = delete;

    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }
    std::string Key() const { return "127.0.0.1:" + std::to_string(m_port); }  // the credential target
    std::string AccessLog() const { return ReadFile(m_folder + "/access.log"); }

private:
    std::string Authentication(const Options& options) const;

    std::string m_folder;
    int m_port;
    bool m_ready = false;
    ChildProcess m_process;
};

}  // namespace vntest
