/*
 * Writes a squid configuration for one authentication scheme into a folder and runs squid with it
 * on a free loopback port. The constructor gets the auth_param lines from Authentication, which
 * also writes the password file where the scheme needs one, then adds the access rules and starts
 * the process. When the scheme can't be prepared, squid is not started and m_ready stays false, so
 * callers check Ready() before they use the port.
 */
#include "tests/credentials/VnTestSquid.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vntest {

TestSquid::TestSquid(const std::string& folder, const Options& options)
    : m_folder(folder), m_port(FreeLoopbackPort())
{
    ::chmod(folder.c_str(), 0755);  // squid's helpers may run as the proxy user
    const std::string authentication = Authentication(options);
    // Empty lines are normal for Scheme::None and a failure for the others; without this return
    // the configuration would demand proxy_auth with no scheme to satisfy it.
    if (options.scheme != Scheme::None && authentication.empty())
        return;
    for (const char* log : {"/cache.log", "/access.log"})
        WriteFile(folder + log, "", 0666);
    // squid acts on the first http_access line that matches, so the denied port has to stand
    // before the allow line. With deniedConnectPort = 8443 a CONNECT to 8443 is refused before a
    // login is even asked for; 0 adds no such rule.
    std::string access;
    if (options.deniedConnectPort > 0)
        access += "acl denied_port port " + std::to_string(options.deniedConnectPort) +
                  "\nacl CONNECT method CONNECT\nhttp_access deny CONNECT denied_port\n";
    access += options.scheme == Scheme::None ? "http_access allow localhost\n"
                                             : "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
    access += "http_access deny all\n";
    const std::string config = folder + "/squid.conf";
    WriteFile(config, "http_port 127.0.0.1:" + std::to_string(m_port) + "\npid_filename none\ncache_log " + folder +
                          "/cache.log\naccess_log stdio:" + folder +
                          "/access.log\ncache deny all\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                          "coredump_dir " + folder + "\n" + authentication + access);
    // A service name of its own keeps parallel squids from sharing state.
    const std::string service = "vntest" + std::to_string(m_port);
    if (m_process.Start({"squid", "-N", "-n", service, "-f", config}, {}, {}, folder + "/squid.out"))
        m_ready = WaitForLoopbackPort(m_port);
}

// The auth_param lines of the scheme, with its password file written; empty when that failed.
std::string TestSquid::Authentication(const Options& options) const
{
    const std::string passwords = m_folder + "/passwd";
    const std::string realm = "realm " + options.realm + "\n";
    switch (options.scheme) {
    case Scheme::None:
        return {};
    case Scheme::Basic:
        // The -c option creates the file anew, so it holds this one account and nothing from an
        // earlier run.
        if (RunToEnd({"htpasswd", "-bc", passwords, options.user, options.password}) != 0)
            return {};
        ::chmod(passwords.c_str(), 0644);
        return "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwords +
               "\nauth_param basic children 1\nauth_param basic " + realm;
    case Scheme::Negotiate:
    case Scheme::NegotiateBasic: {
        // Offered first, as squid lists the schemes in the order of their auth_param lines.
        const std::string negotiate = "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " +
                                      options.keytab + " -s GSS_C_NO_NAME\nauth_param negotiate children 1\n"
                                      "auth_param negotiate keep_alive on\n";
        // Checked here so that a missing keytab or helper ends in an empty result and not in a
        // squid that can't authenticate anyone.
        if (options.keytab.empty() || ::access("/usr/lib/squid/negotiate_kerberos_auth", X_OK) != 0)
            return {};
        if (options.scheme == Scheme::Negotiate)
            return negotiate;
        // The Basic case is reused through a copy of the options with only the scheme changed. If
        // it fails, the whole result is empty, so a test never gets Negotiate alone when it asked
        // for both.
        Options basic = options;
        basic.scheme = Scheme::Basic;
        const std::string basicLines = Authentication(basic);
        return basicLines.empty() ? std::string() : negotiate + basicLines;
    }
    case Scheme::Digest:
        // Without its -c option digest_file_auth reads plain user:password lines, so the file
        // needs no tool to make it.
        WriteFile(passwords, options.user + ":" + options.password + "\n", 0644);
        return "auth_param digest program /usr/lib/squid/digest_file_auth " + passwords +
               "\nauth_param digest children 1\nauth_param digest " + realm;
    case Scheme::Ntlm:
        // The fake helper accepts every user and password after a complete handshake.
        return "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 1\n"
               "auth_param ntlm keep_alive on\n";
    }
    // Reached only with a value outside the enumeration, as each listed scheme returns above.
    return {};
}

}  // namespace vntest
