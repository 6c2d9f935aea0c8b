// An MIT Kerberos realm of the test's own: a KDC (krb5kdc) on a loopback port with its own
// krb5.conf and kdc.conf, a user and the service HTTP/localhost made with kadmin.local, their
// keys in keytabs, and a private ticket cache. The process's environment (KRB5_CONFIG,
// KRB5_KDC_PROFILE, KRB5CCNAME) points at them while the object lives, so that everything started
// meanwhile (a bus and the server it activates, squid and its helpers) uses this realm.
#pragma once

#include "tests/credentials/VnCredentialsTestSupport.h"

#include <map>
#include <optional>
#include <string>

namespace vntest {

class TestKdc {
public:
    static constexpr const char* kRealm = "VNTEST.LOCAL";
    static constexpr const char* kUser = "vnuser";

    explicit TestKdc(const std::string& folder);
    ~TestKdc();
    TestKdc(const TestKdc&) = delete;
    TestKdc& operator=(const TestKdc&) = delete;

    bool Ready() const { return m_problem.empty(); }
    const std::string& Problem() const { return m_problem; }  // why the realm can't run

    std::string UserPrincipal() const { return std::string(kUser) + "@" + kRealm; }
    // The keys of HTTP/localhost, readable by squid's helpers (a test key, not a secret).
    std::string ServiceKeytab() const { return m_folder + "/http.keytab"; }

    // A ticket for the user in the cache (kinit with the user's keytab); true on success.
    bool GetTicket();
    // What the Kerberos tools and the KDC wrote, for a failure's message.
    std::string Output() const { return ReadFile(m_folder + "/kerberos.out") + ReadFile(m_folder + "/krb5kdc.out"); }
    // No ticket: the cache goes.
    void DropTicket();

private:
    bool Run(const std::vector<std::string>& argv);
    void Fail(const std::string& problem);

    std::string m_folder;
    std::string m_problem;
    ChildProcess m_kdc;
    std::map<std::string, std::optional<std::string>> m_savedEnvironment;
};

}  // namespace vntest
