/*
 * Sets up a throwaway Kerberos realm in a given folder and runs its KDC for as long as the object
 * lives. The constructor saves the environment, checks that the programs exist, writes both
 * configuration files, creates the database, principals and keytabs with the admin tools, and then
 * starts krb5kdc. A step that fails there leaves a problem text behind, so callers ask Ready()
 * before they rely on the realm. GetTicket and DropTicket then fill and remove the ticket cache,
 * and the destructor stops the KDC and puts the environment back.
 */
#include "tests/credentials/VnTestKdc.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace vntest {

namespace {

// The variables the constructor overwrites; a new one must be added here too, because the
// destructor restores only these names.
constexpr const char* kEnvironment[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME"};

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

TestKdc::TestKdc(const std::string& folder) : m_folder(folder)
{
    // Saved before the first possible return, because the destructor also runs after a failed
    // setup. nullopt marks a variable that was not set at all, which is different from one set to
    // an empty text.
    for (const char* name : kEnvironment) {
        const char* value = std::getenv(name);
        m_savedEnvironment[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    for (const char* program : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"}) {
        if (!Executable(program)) {
            Fail(std::string(program) + " is missing (Debian packages krb5-kdc, krb5-admin-server, krb5-user)");
            return;
        }
    }
    // Picked once up front, since both configuration files and the wait at the end must agree on
    // the number.
    const std::string port = std::to_string(FreeLoopbackPort());
    const std::string listen = "127.0.0.1:" + port;
    WriteFile(folder + "/kdc.conf", "[kdcdefaults]\n kdc_listen = " + listen + "\n kdc_tcp_listen = " + listen +
                                        "\n[realms]\n " + kRealm + " = {\n  database_name = " + folder +
                                        "/principal\n  key_stash_file = " + folder + "/stash\n  acl_file = " + folder +
                                        "/kadm5.acl\n  kdc_listen = " + listen + "\n  kdc_tcp_listen = " + listen +
                                        "\n  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n }\n"
                                        "[logging]\n kdc = FILE:" + folder + "/kdc.log\n");
    // Names as given, no DNS: the service of "localhost" is HTTP/localhost.
    WriteFile(folder + "/krb5.conf", std::string("[libdefaults]\n default_realm = ") + kRealm +
                                         "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                         " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                                         "[realms]\n " + kRealm + " = {\n  kdc = " + listen +
                                         "\n }\n[domain_realm]\n localhost = " + kRealm + "\n");
    ::setenv("KRB5_CONFIG", (folder + "/krb5.conf").c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", (folder + "/kdc.conf").c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + folder + "/ccache").c_str(), 1);

    // The order counts: kdb5_util makes the database kadmin.local works on, and ktadd needs
    // principals that exist. The chain stops at the first tool that fails. The -s option stashes
    // the master key, so krb5kdc can start without asking for it.
    const std::string admin = "/usr/sbin/kadmin.local";
    if (!Run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "vntest-master-key"}) ||
        !Run({admin, "-r", kRealm, "-q", std::string("addprinc -randkey ") + kUser}) ||
        !Run({admin, "-r", kRealm, "-q", "addprinc -randkey HTTP/localhost"}) ||
        !Run({admin, "-r", kRealm, "-q", "ktadd -k " + folder + "/user.keytab " + kUser}) ||
        !Run({admin, "-r", kRealm, "-q", "ktadd -k " + ServiceKeytab() + " HTTP/localhost"})) {
        Fail("the realm could not be made (see " + folder + "/kerberos.out)");
        return;
    }
    ::chmod(ServiceKeytab().c_str(), 0644);  // squid's helpers run as the proxy user
    // With -n the KDC stays in the foreground, so the started child is the KDC itself and not a
    // parent that exits at once.
    if (!m_kdc.Start({"/usr/sbin/krb5kdc", "-n", "-r", kRealm}, {}, {}, folder + "/krb5kdc.out") ||
        !WaitForLoopbackPort(std::stoi(port)))
        Fail("krb5kdc did not start (see " + folder + "/krb5kdc.out)");
}

TestKdc::~TestKdc()
{
    m_kdc.Stop();
    for (const auto& [name, value] : m_savedEnvironment) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void TestKdc::Fail(const std::string& problem)
{
    m_problem = "no Kerberos realm: " + problem;
}

// Ready() is asked first, so kinit does not run against an unfinished realm. The child inherits
// KRB5CCNAME and puts the ticket there.
bool TestKdc::GetTicket() { return Ready() && Run({"/usr/bin/kinit", "-k", "-t", m_folder + "/user.keytab", kUser}); }

void TestKdc::DropTicket() { std::remove((m_folder + "/ccache").c_str()); }

// Runs a Kerberos tool to its end, its output appended to kerberos.out; true when it succeeded.
bool TestKdc::Run(const std::vector<std::string>& argv)
{
    // posix_spawn wants writable char pointers, so the arguments are copied; the copies must
    // outlive the call, and a null pointer ends the list.
    std::vector<std::string> args(argv);
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = m_folder + "/kerberos.out";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added, so descriptor 1 is already the log when stderr
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait with EINTR; the child is still there then and has to be
    // waited for again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vntest
