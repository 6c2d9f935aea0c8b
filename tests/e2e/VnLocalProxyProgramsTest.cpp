// The local proxy of the server process as the programs users point http_proxy/https_proxy at meet
// it: curl, wget, git (clone and push), Python (urllib, websockets over wss), socat and headless Chromium, each run through the local proxy and
// through a tinyproxy configured the same way, against origins the test starts on 127.0.0.1
// (tests/e2e/programs/vn_programs_origin.py: HTTP, HTTPS, a raw echo). Both proxies must give the
// program the same, correct result; directly and behind a squid that asks for Basic credentials.
#include "server/credentials/LSACredentialsManager.h"
#include "tests/e2e/VnEndToEndSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// Drives ordinary command line programs through two proxies at once and compares what comes back.
// The fixture prepares one work folder with a certificate, a git repository, an upload file and an
// origin process, and reads the origin's ports from it. Cases() turns those ports and paths into a
// table of runs, so it works only after SetUp; RunEveryCase() performs each entry first through
// the local proxy's port and then through tinyproxy's, in separate folders. The tests differ in
// what stands behind the proxies: nothing, or a squid with Basic or NTLM. Those with a squid write
// the configuration, and the credentials where there are any, before StartLocalProxy() asks the
// server for a port.
extern char** environ;

namespace {

using namespace vne2e;

// Set before any bus starts, so that every server process started by activation inherits it:
// the stand-in dialogs module answers for the user (docs/e2e.md).
const bool g_dialogsEnvironment = [] {
    std::string path = VN_TEST_DIALOGS_FOLDER;
    // The folder goes in front so that its libraries are found before others of the same name. An
    // empty previous value is not appended, because the loader reads an empty entry in the list as
    // the current directory.
    if (const char* previous = std::getenv("LD_LIBRARY_PATH"); previous != nullptr && *previous != '\0')
        path += std::string(":") + previous;
    ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The value itself has no use; it gives the constant an initializer, which runs during static
    // initialization and so before any test.
    return true;
}();

// Name and password go unescaped into tinyproxy's Upstream line as user:password@host:port, so a
// ':' or '@' in them would change how that line is read.
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Programs-Pw-7a1f";
// 5242880 bytes. The expected results of the upload cases contain this number in decimal, so the
// file and the expectations change together.
constexpr std::size_t kUploadBytes = 5 << 20;
// 1048576 bytes; the number is part of the URL wget fetches and is checked again against the size
// of the saved file.
constexpr std::size_t kDownloadBytes = 1 << 20;

struct ProgramRun {
    // Stays -1 when the process could not be started, a value that no real exit status has, so a
    // comparison with 0 fails as it should.
    int exitCode = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a program to its end (at most two minutes) with the proxy variables of the environment
// replaced by the ones given; standard input from inputFile when given.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::string& folder, const std::string& inputFile = "/dev/null")
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string name(*entry);
        name = name.substr(0, name.find('='));
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "http_proxy" && lower != "https_proxy" && lower != "all_proxy" && lower != "no_proxy")
            variables.emplace_back(*entry);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    // timeout sends SIGTERM after 120 seconds and SIGKILL five seconds later, which keeps the
    // waitpid below from hanging on a stuck tunnel. It exits with 124 when the time ran out and
    // with 127 when the program does not exist; otherwise it passes on the program's own exit
    // code.
    std::vector<std::string> command = {"timeout", "-k", "5", "120"};
    command.insert(command.end(), argv.begin(), argv.end());

    // Output goes to files, not pipes: nobody reads while waitpid blocks, and a program that
    // filled a pipe would never end. The names are fixed, so each run in a folder truncates the
    // files of the run before; two runs at the same time need different folders.
    const std::string out = folder + "/program.out";
    const std::string err = folder + "/program.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // args and env hold pointers into the strings of command and variables. Neither vector may
    // change from here until the spawn, since a reallocation would leave the pointers dangling.
    // Both arrays end with a null pointer, as exec requires.
    std::vector<char*> args;
    for (std::string& arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& variable : variables)
        env.push_back(variable.data());
    env.push_back(nullptr);
    ProgramRun run;
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Follows the shell's convention for signals: a process killed by SIGKILL (9) gives 128 +
        // 9 = 137, while a plain exit with 22 stays 22.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.output = vntest::ReadFile(out);
    run.errors = vntest::ReadFile(err);
    return run;
}

// sha256sum prints 64 hexadecimal digits before the file name, and only those are kept. If the
// tool fails its output is empty, and substr(0, 64) then gives an empty string and does not throw.
std::string Sha256(const std::string& bytes, const std::string& folder)
{
    vntest::WriteFile(folder + "/hashed", bytes);
    const ProgramRun run = RunProgram({"sha256sum", folder + "/hashed"}, {}, folder);
    return run.output.substr(0, 64);
}

// What a program is asked to do through a proxy ("http://127.0.0.1:<port>"), and what its result
// must hold.
struct ProgramCase {
    // Shown by SCOPED_TRACE when a check fails; RunEveryCase also compares it with "wget https" to
    // add the check of the downloaded file.
    const char* name;
    std::function<ProgramRun(const std::string& proxy, const std::string& folder)> run;
    // Reduces a run to the part that can be equal for both proxies; a value that differs from run
    // to run, such as a commit hash, has to be left out here.
    std::function<std::string(const ProgramRun& run)> result;  // what both proxies must agree on
    // Looked for as a substring. An empty string is found in any result, so a case with an empty
    // one needs its correctness checked elsewhere.
    std::string expected;                                      // what the result must contain
    // Why tinyproxy gives another (wrong) result, when it does: then only ours is checked.
    const char* peerFault = nullptr;
};

class LocalProxyProgramsTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        // The origin gets this folder as its argument, so the certificate, the key and the
        // repository are put there before it starts.
        m_work = m_folder.Sub("programs");
        // The certificate is self-signed, so the same file serves the programs as their authority.
        // They connect by address, and TLS clients match an address against the subjectAltName,
        // which is why the IP entry is there beside the CN.
        ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              m_work + "/origin.key", "-out", m_work + "/origin.crt"},
                             {}, m_work)
                      .exitCode,
                  0);
        // A failed ASSERT inside leaves only MakeRepository, and SetUp goes on. The fatal failure
        // is still recorded, and googletest then does not run the test body.
        MakeRepository();
        ASSERT_TRUE(m_originProcess.Start({"python3", VN_PROGRAMS_ORIGIN, m_work}, {}, {}, m_work + "/origin.out"));
        // Waits at most 200 times 50 ms, ten seconds. When the file never appears, the read below
        // fails and the message shows what the origin printed.
        for (int waited = 0; !std::filesystem::exists(m_work + "/ports") && waited < 200; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream ports(m_work + "/ports");
        ASSERT_TRUE(ports >> m_httpPort >> m_httpsPort >> m_echoPort >> m_wssPort)
            << vntest::ReadFile(m_work + "/origin.out");
        // A fixed pattern that rises by about one per byte and now and then skips a value: index
        // 42 gives 5502 >> 7 = 42, index 43 gives 5633 >> 7 = 44. It therefore repeats every 32768
        // bytes and not every 256, so a block lost or moved within the body is likely to change
        // the hash.
        std::string upload(kUploadBytes, '\0');
        for (std::size_t i = 0; i < upload.size(); ++i)
            upload[i] = static_cast<char>((i * 131) >> 7);
        vntest::WriteFile(m_work + "/upload.bin", upload);
        m_uploadSha = Sha256(upload, m_work);
        vntest::WriteFile(m_work + "/socat.in", "hello through socat\n");
    }

    // A bare repository served as plain files (git's dumb protocol), with one commit.
    void MakeRepository()
    {
        const std::string tree = m_work + "/tree";
        const std::string bare = m_work + "/files/repo.git";
        std::filesystem::create_directories(tree);
        std::filesystem::create_directories(m_work + "/files");
        vntest::WriteFile(tree + "/README", "served through the proxy\n");
        const std::vector<std::string> identity = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@127.0.0.1",
                                                   "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@127.0.0.1",
                                                   "HOME=" + m_work};
        // The order matters: the bare clone needs the commit, and update-server-info comes last
        // because it writes the list of refs that a client of the dumb protocol fetches first.
        // Without that list a clone from plain files finds no branches. step[3] names the failed
        // step, for example "init" or, for the clone, "--bare".
        for (const std::vector<std::string>& step :
             std::vector<std::vector<std::string>>{{"git", "-C", tree, "init", "-q", "-b", "main"},
                                                   {"git", "-C", tree, "add", "README"},
                                                   {"git", "-C", tree, "commit", "-q", "-m", "first commit"},
                                                   {"git", "clone", "-q", "--bare", tree, bare},
                                                   {"git", "-C", bare, "update-server-info"}})
            ASSERT_EQ(RunProgram(step, identity, m_work).exitCode, 0) << step[3];
    }

    std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_httpPort) + path; }
    std::string Https(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_httpsPort) + path;
    }
    std::string Ca() const { return m_work + "/origin.crt"; }
    std::string ServerLog() const
    {
        return vntest::ReadFile(m_bus.ConfigHome() + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
    }

    // An interactive session (flag bit 0): proxy credentials come from memory, then the store.
    int StartLocalProxy(CVnWebProxyClient& proxy)
    {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
        // failure the port is normally still 0, which the callers' ASSERT_GT catches. The session
        // object ends with this function; the proxy object belongs to the caller, which holds it
        // while the programs run.
        CVnWebSessionClient session;
        EXPECT_EQ(m_access.CreateSession(0, 0, 1, session), S_OK);
        EXPECT_EQ(session.CreateProxy(proxy), S_OK);
        std::int32_t port = 0;
        EXPECT_EQ(proxy.get_LocalPort(port), S_OK);
        return port;
    }

    // Clones the repository through git's smart protocol, commits 3 MB that don't compress and
    // pushes them to a branch named after the run's folder; the branch must then be in the origin's
    // repository.
    std::function<ProgramRun(const std::string&, const std::string&)> GitPush(const std::string& url)
    {
        return [this, url](const std::string& proxy, const std::string& folder) {
            // Both proxies push to the same bare repository, so each run needs its own branch:
            // from a folder ours-12 the branch is ours-12, from tinyproxy-12 it is tinyproxy-12.
            // On a shared branch the second push would be refused, as its commit does not descend
            // from the first one.
            const std::string branch = std::filesystem::path(folder).filename().string();
            const std::string tree = folder + "/push";
            const std::vector<std::string> environment = {"http_proxy=" + proxy, "https_proxy=" + proxy, "GIT_TERMINAL_PROMPT=0",
                                                          "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@127.0.0.1",
                                                          "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@127.0.0.1",
                                                          "HOME=" + folder};
            // git refuses to clone into a folder that exists and is not empty.
            std::filesystem::remove_all(tree);
            ProgramRun step = RunProgram({"git", "-c", "http.sslVerify=false", "clone", "-q", url, tree}, environment, folder);
            if (step.exitCode != 0)
                return step;
            // The size is above git's default http.postBuffer of 1 MiB; beyond it git no longer
            // sends the pack with a known length but as a chunked body. The random bytes reach the
            // file through program.out and a std::string, which keeps zero bytes.
            vntest::WriteFile(tree + "/blob.bin", RunProgram({"head", "-c", "3000000", "/dev/urandom"}, {}, folder).output);
            for (const std::vector<std::string>& command :
                 std::vector<std::vector<std::string>> {{"git", "-C", tree, "add", "blob.bin"},
                                                        {"git", "-C", tree, "commit", "-q", "-m", "three megabytes"},
                                                        {"git", "-C", tree, "-c", "http.sslVerify=false", "push", "-q",
                                                         "origin", "HEAD:refs/heads/" + branch}}) {
                // The first failing step is returned as the result of the case, so its exit code
                // and error text appear in the failed check.
                step = RunProgram(command, environment, folder);
                if (step.exitCode != 0)
                    return step;
            }
            // Asks the origin's repository on disk, without a proxy, so a push that only seemed to
            // succeed is noticed: rev-parse fails when the branch is missing and otherwise prints
            // its commit.
            return RunProgram({"git", "-C", m_work + "/files/repo.git", "rev-parse", "--verify", "-q", "refs/heads/" + branch},
                              {}, folder);
        };
    }

    std::vector<ProgramCase> Cases()
    {
        const std::string ca = Ca();
        // The closures outlive Cases(), so they hold copies of the path and the arguments. --fail
        // turns an HTTP status of 400 or above into a non-zero exit code; without it an error page
        // would count as a successful run.
        const auto curl = [ca](std::vector<std::string> extra) {
            return [ca, extra](const std::string& proxy, const std::string& folder) {
                std::vector<std::string> argv = {"curl", "-sS", "--fail", "--cacert", ca, "-x", proxy};
                argv.insert(argv.end(), extra.begin(), extra.end());
                return RunProgram(argv, {}, folder);
            };
        };
        const auto output = [](const ProgramRun& run) { return run.output; };
        // The two runs push different random data, so their commit hashes never match; a fixed
        // word stands for success and makes the results comparable.
        const auto pushed = [](const ProgramRun& run) { return std::string(run.exitCode == 0 && !run.output.empty() ? "pushed" : ""); };
        // The https entries pass the proxy as CONNECT tunnels, the http ones as requests that the
        // proxy itself forwards, so bodies are tested on both paths. The upload entries expect
        // method, length and hash, as in "POST 5242880 " and the digits. The PATCH entries expect
        // only the 7 bytes of "patched"; what follows is just compared between the proxies.
        std::vector<ProgramCase> cases = {
            {"curl https GET", curl({Https("/hello")}), output, "hello from the origin"},
            {"curl https POST 5 MiB",
             curl({"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + m_work + "/upload.bin",
                   Https("/echo")}),
             output, "POST " + std::to_string(kUploadBytes) + " " + m_uploadSha},
            {"curl https chunked upload",
             curl({"-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/octet-stream", "--data-binary",
                   "@" + m_work + "/upload.bin", Https("/echo")}),
             output, "POST " + std::to_string(kUploadBytes) + " " + m_uploadSha},
            {"curl -T - over http (a chunked body from a pipe)",
             [this](const std::string& proxy, const std::string& folder) {
                 // With "-T -" curl sends standard input as a PUT without stating a length, hence
                 // the chunked encoding. The input is upload.bin, so the hash is the same as for
                 // the POST cases.
                 return RunProgram({"curl", "-sS", "--fail", "-x", proxy, "-T", "-", Http("/echo")}, {}, folder,
                                   m_work + "/upload.bin");
             },
             output, "PUT " + std::to_string(kUploadBytes) + " " + m_uploadSha},
            {"curl http PATCH", curl({"-X", "PATCH", "--data-binary", "patched", Http("/echo")}), output, "PATCH 7 "},
            {"curl https PATCH", curl({"-X", "PATCH", "--data-binary", "patched", Https("/echo")}), output, "PATCH 7 "},
            {"curl -L over a 302 chain with cookies",
             [this, curl](const std::string& proxy, const std::string& folder) {
                 // Without an old jar the run starts with no cookies. A -b that names a missing
                 // file still switches curl's cookie engine on, so cookies set along the redirects
                 // are sent with the requests that follow.
                 std::filesystem::remove(folder + "/jar");
                 return curl({"-L", "-c", folder + "/jar", "-b", folder + "/jar", Http("/login")})(proxy, folder);
             },
             output, "b=2", "tinyproxy passes on only one of the two Set-Cookie fields of an answer"},
            {"wget https",
             [this, ca](const std::string& proxy, const std::string& folder) {
                 // The download goes to a file in the run's folder and the result stays empty;
                 // RunEveryCase compares the two files afterwards.
                 return RunProgram({"wget", "-q", "-O", folder + "/wget.out", "--ca-certificate=" + ca,
                                    Https("/bytes/" + std::to_string(kDownloadBytes))},
                                   {"https_proxy=" + proxy}, folder);
             },
             [](const ProgramRun&) { return std::string(); }, ""},
            {"Python urllib https",
             [this, ca](const std::string& proxy, const std::string& folder) {
                 // With -c, sys.argv[0] is "-c" itself, so the certificate is argument 1 and the
                 // URL argument 2. urllib takes the proxy from the environment.
                 return RunProgram(
                     {"python3", "-c",
                      "import ssl,sys,urllib.request\n"
                      "context = ssl.create_default_context(cafile=sys.argv[1])\n"
                      "print(urllib.request.urlopen(sys.argv[2], context=context).read().decode(), end='')",
                      ca, Https("/hello")},
                     {"https_proxy=" + proxy}, folder);
             },
             output, "hello from the origin"},
            {"git clone over https",
             [this](const std::string& proxy, const std::string& folder) {
                 std::filesystem::remove_all(folder + "/clone");
                 // Debian's git (GnuTLS) does not take the test's self-made certificate as an
                 // authority; the other programs verify the same server through the same tunnel.
                 const ProgramRun clone = RunProgram(
                     {"git", "-c", "http.sslVerify=false", "clone", "-q", Https("/files/repo.git"), folder + "/clone"},
                     {"https_proxy=" + proxy, "GIT_TERMINAL_PROMPT=0"}, folder);
                 // A failed clone is returned as it is, to keep its error text. Otherwise the log
                 // is read from the new clone, which needs no proxy and shows that the objects
                 // arrived whole enough to use.
                 return clone.exitCode != 0
                            ? clone
                            : RunProgram({"git", "-C", folder + "/clone", "log", "--format=%s"}, {}, folder);
             },
             output, "first commit"},
            {"git clone over http",
             [this](const std::string& proxy, const std::string& folder) {
                 std::filesystem::remove_all(folder + "/clone");
                 const ProgramRun clone = RunProgram({"git", "clone", "-q", Http("/files/repo.git"), folder + "/clone"},
                                                     {"http_proxy=" + proxy, "GIT_TERMINAL_PROMPT=0"}, folder);
                 return clone.exitCode != 0
                            ? clone
                            : RunProgram({"git", "-C", folder + "/clone", "log", "--format=%s"}, {}, folder);
             },
             output, "first commit"},
            {"git push of 3 MB over https", GitPush(Https("/git/repo.git")), pushed, "pushed"},
            {"git push of 3 MB over http (a chunked body)", GitPush(Http("/git/repo.git")), pushed, "pushed",
             "tinyproxy now and then breaks git's chunked push off (curl 55, broken pipe)"},
            {"socat through CONNECT",
             [this](const std::string& proxy, const std::string& folder) {
                 const std::string port = proxy.substr(proxy.rfind(':') + 1);
                 // Its input's end is not passed on (squid and tinyproxy end a tunnel at the
                 // client's half-close); it ends two seconds after the echo.
                 return RunProgram({"socat", "-T", "2", "-,ignoreeof",
                                    "PROXY:127.0.0.1:127.0.0.1:" + std::to_string(m_echoPort) + ",proxyport=" + port},
                                   {}, folder, m_work + "/socat.in");
             },
             output, "hello through socat"},
            {"Python websockets wss echo through CONNECT",
             [this, ca](const std::string& proxy, const std::string& folder) {
                 // Debian's websockets takes a socket that is already through the proxy: the
                 // CONNECT is opened by hand, then TLS and the WebSocket run over it.
                 return RunProgram(
                     {"/usr/bin/python3", "-c",
                      "import asyncio,socket,ssl,sys,urllib.parse,websockets\n"
                      "proxy = urllib.parse.urlsplit(sys.argv[1])\n"
                      "target = '127.0.0.1:' + sys.argv[2]\n"
                      "tunnel = socket.create_connection((proxy.hostname, proxy.port))\n"
                      "tunnel.sendall(f'CONNECT {target} HTTP/1.1\\r\\nHost: {target}\\r\\n\\r\\n'.encode())\n"
                      "head = b''\n"
                      "while not head.endswith(b'\\r\\n\\r\\n'):\n"
                      "    byte = tunnel.recv(1)\n"
                      "    if not byte: sys.exit('the proxy closed: ' + head.decode())\n"
                      "    head += byte\n"
                      "if head.split()[1] != b'200': sys.exit(head.decode())\n"
                      "async def main():\n"
                      "    context = ssl.create_default_context(cafile=sys.argv[3])\n"
                      "    async with websockets.connect('wss://' + target + '/', sock=tunnel, ssl=context,\n"
                      "                                  server_hostname='127.0.0.1') as socket_:\n"
                      "        await socket_.send('hello over wss')\n"
                      "        print('echo:', await socket_.recv(), end='')\n"
                      "asyncio.run(main())\n",
                      proxy, std::to_string(m_wssPort), ca},
                     {}, folder);
             },
             output, "echo: hello over wss"},
        };
        return cases;
    }

    // Each case through the local proxy and through tinyproxy: both succeed with the same result.
    void RunEveryCase(int localProxyPort, int tinyproxyPort)
    {
        // The runs follow one another, as both sides use the same origin and repository.
        for (const ProgramCase& c : Cases()) {
            SCOPED_TRACE(c.name);
            // The counter is raised here and only read on the next line, so the two folders of a
            // case carry the same number, such as ours-3 and tinyproxy-3.
            const std::string ours = m_folder.Sub(std::string("ours-") + std::to_string(++m_runs));
            const std::string theirs = m_folder.Sub(std::string("tinyproxy-") + std::to_string(m_runs));
            const ProgramRun viaOurs = c.run("http://127.0.0.1:" + std::to_string(localProxyPort), ours);
            const ProgramRun viaTinyproxy = c.run("http://127.0.0.1:" + std::to_string(tinyproxyPort), theirs);
            if (c.peerFault == nullptr) {
                EXPECT_EQ(viaTinyproxy.exitCode, 0) << "tinyproxy: " << viaTinyproxy.errors;
            }
            EXPECT_EQ(viaOurs.exitCode, 0) << viaOurs.errors;
            if (c.peerFault == nullptr) {
                EXPECT_EQ(c.result(viaOurs), c.result(viaTinyproxy));
            } else if (c.result(viaOurs) != c.result(viaTinyproxy)) {
                // A known difference of tinyproxy is printed but does not fail the test; the local
                // proxy's own result is still held to the expected text below.
                std::cout << "  tinyproxy differs (" << c.peerFault << "): " << c.result(viaTinyproxy) << "\n";
            }
            // Agreement alone is not enough, because both proxies could return the same wrong
            // answer.
            EXPECT_NE(c.result(viaOurs).find(c.expected), std::string::npos) << viaOurs.output << viaOurs.errors;
            if (std::string(c.name) == "wget https") {
                // tinyproxy's file is the reference, and its size is checked first so that two
                // equally truncated files do not pass. EXPECT_TRUE on the comparison keeps a
                // mismatch from printing a megabyte of binary data.
                const std::string expected = vntest::ReadFile(theirs + "/wget.out");
                EXPECT_EQ(expected.size(), kDownloadBytes);
                EXPECT_TRUE(vntest::ReadFile(ours + "/wget.out") == expected) << "wget's download differs";
            }
        }
    }

    std::string m_work;
    vntest::ChildProcess m_originProcess;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    int m_echoPort = 0;
    int m_wssPort = 0;  // the echo server behind TLS (wss://)
    // Cases() copies this into the expected texts, so it has to be set before the table is built.
    std::string m_uploadSha;
    // Numbers the run folders; RunEveryCase and the Chromium test both draw from it.
    int m_runs = 0;
};

TEST_F(LocalProxyProgramsTest, ProgramsDirectlyAgreeWithTinyproxy)
{
    Tinyproxy tinyproxy(m_folder.Sub("tinyproxy"));
    ASSERT_TRUE(tinyproxy.Ready());
    CVnWebProxyClient proxy;
    const int port = StartLocalProxy(proxy);
    ASSERT_GT(port, 0);
    RunEveryCase(port, tinyproxy.Port());
    // HasFailure also sees the EXPECT failures from RunEveryCase. A failed ASSERT further up
    // returns before this point, so the log is printed only for failures that came after the proxy
    // was running.
    if (HasFailure())
        std::cerr << ServerLog();
}

// The configured proxy asks for Basic credentials: the local proxy answers it with the stored
// ones, and so does tinyproxy with the same credentials in its Upstream line.
TEST_F(LocalProxyProgramsTest, ProgramsBehindABasicSquidAgreeWithTinyproxy)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid squid(m_folder.Sub("squid"), BasicSquidOptions(kProxyUser, kProxyPassword));
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    {
        // The block ends the store object before the local proxy starts, so the credentials are
        // already written when the server first needs them.
        VnCredentialsManagers::LSACredentialsManager store;
        ASSERT_TRUE(store.WriteCredentials(squid.Key(), kProxyUser, kProxyPassword));
    }
    const std::string tinyproxyFolder = m_folder.Sub("tinyproxy-upstream");
    const int tinyproxyPort = vntest::FreeLoopbackPort();
    vntest::WriteFile(tinyproxyFolder + "/tinyproxy.conf",
                      "Port " + std::to_string(tinyproxyPort) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n" +
                          "Allow 127.0.0.1\nUpstream http " + kProxyUser + ":" + kProxyPassword +
                          "@127.0.0.1:" + std::to_string(squid.Port()) + "\n");
    vntest::ChildProcess tinyproxy;
    // -d keeps tinyproxy in the foreground; as a daemon it would detach, and the child process
    // held here would no longer be the proxy.
    ASSERT_TRUE(tinyproxy.Start({"tinyproxy", "-d", "-c", tinyproxyFolder + "/tinyproxy.conf"}, {}, {},
                                tinyproxyFolder + "/tinyproxy.out"));
    // The process exists before it listens; without this wait the first case could meet a refused
    // connection.
    ASSERT_TRUE(vntest::WaitForLoopbackPort(tinyproxyPort));
    CVnWebProxyClient proxy;
    const int port = StartLocalProxy(proxy);
    ASSERT_GT(port, 0);
    RunEveryCase(port, tinyproxyPort);
    if (HasFailure())
        std::cerr << ServerLog();
}

// squid with NTLM (its fake helper takes any account): the local proxy answers with the stored
// credentials on the connection the handshake authenticated, CONNECT and bodies included;
// tinyproxy, which has no NTLM, gives the same results directly.
TEST_F(LocalProxyProgramsTest, ProgramsBehindAnNtlmSquidAgreeWithTinyproxy)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid::Options options;
    options.scheme = vntest::TestSquid::Scheme::Ntlm;
    vntest::TestSquid squid(m_folder.Sub("squid"), options);
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    {
        VnCredentialsManagers::LSACredentialsManager store;
        ASSERT_TRUE(store.WriteCredentials(squid.Key(), kProxyUser, kProxyPassword));
    }
    Tinyproxy tinyproxy(m_folder.Sub("tinyproxy"));
    ASSERT_TRUE(tinyproxy.Ready());
    CVnWebProxyClient proxy;
    const int port = StartLocalProxy(proxy);
    ASSERT_GT(port, 0);
    RunEveryCase(port, tinyproxy.Port());
    // The origin is on the same machine, so a local proxy that ignored squid would still give
    // correct results. tinyproxy goes directly here, which leaves the local proxy as the source of
    // a tunnel entry in squid's log.
    EXPECT_NE(squid.AccessLog().find("TCP_TUNNEL"), std::string::npos) << squid.AccessLog();
    if (HasFailure())
        std::cerr << ServerLog();
}

// squid asks for credentials that nobody stored and the user refuses in the dialog: curl's
// CONNECT through the local proxy gets squid's 407, as through tinyproxy in front of that squid.
TEST_F(LocalProxyProgramsTest, ATunnelWhoseCredentialsTheUserRefusesGets407)
{
    ::chmod(m_folder.Path().c_str(), 0711);  // squid's helpers run as the proxy user
    vntest::TestSquid::Options options;
    options.scheme = vntest::TestSquid::Scheme::Basic;
    // The text is looked for again in the recorded dialog calls at the end of the test.
    options.realm = "VnE2E";
    vntest::TestSquid squid(m_folder.Sub("squid"), options);
    ASSERT_TRUE(squid.Ready());
    Configure({{"proxy/mode", "2"}, {"proxy/address", "127.0.0.1"}, {"proxy/port", std::to_string(squid.Port())}});
    // Has to happen before the first request. A missing file is fine, so the return value is
    // ignored.
    std::remove((m_bus.RuntimeDir() + "/vntest-dialog-answer").c_str());  // the dialog is cancelled
    const std::string tinyproxyFolder = m_folder.Sub("tinyproxy-upstream");
    const int tinyproxyPort = vntest::FreeLoopbackPort();
    // The Upstream line carries no user or password, so tinyproxy has nothing to answer squid with
    // and its client sees the 407.
    vntest::WriteFile(tinyproxyFolder + "/tinyproxy.conf",
                      "Port " + std::to_string(tinyproxyPort) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n" +
                          "Allow 127.0.0.1\nUpstream http 127.0.0.1:" + std::to_string(squid.Port()) + "\n");
    vntest::ChildProcess tinyproxy;
    ASSERT_TRUE(tinyproxy.Start({"tinyproxy", "-d", "-c", tinyproxyFolder + "/tinyproxy.conf"}, {}, {},
                                tinyproxyFolder + "/tinyproxy.out"));
    ASSERT_TRUE(vntest::WaitForLoopbackPort(tinyproxyPort));
    CVnWebProxyClient proxy;
    const int port = StartLocalProxy(proxy);
    ASSERT_GT(port, 0);
    // Leaves out --fail and sends any body to /dev/null, so that standard output holds nothing but
    // %{http_connect}, the status of the proxy's answer to CONNECT. A refused tunnel still makes
    // curl exit with an error.
    const auto connect = [this](int proxyPort, const std::string& folder) {
        return RunProgram({"curl", "-sS", "--cacert", Ca(), "-x", "http://127.0.0.1:" + std::to_string(proxyPort), "-o",
                           "/dev/null", "-w", "%{http_connect}", Https("/hello")},
                          {}, folder);
    };
    const ProgramRun viaOurs = connect(port, m_folder.Sub("ours"));
    const ProgramRun viaTinyproxy = connect(tinyproxyPort, m_folder.Sub("theirs"));
    EXPECT_NE(viaOurs.exitCode, 0);
    EXPECT_EQ(viaOurs.output, "407") << viaOurs.errors;
    EXPECT_EQ(viaOurs.output, viaTinyproxy.output) << viaTinyproxy.errors;
    // The user was asked once, for the proxy's credentials.
    const std::string calls = vntest::ReadFile(m_bus.RuntimeDir() + "/vntest-dialog-calls");
    // The realm comes from squid's challenge, so finding it here ties the question the user saw to
    // this proxy.
    EXPECT_NE(calls.find("VnE2E"), std::string::npos) << calls;
    if (HasFailure())
        std::cerr << ServerLog();
}

// Headless Chromium loads a page of 50 resources over http (a directory URL without its slash,
// which the origin redirects) and over https, through each proxy; every resource reaches the
// origin and the screenshot is written.
TEST_F(LocalProxyProgramsTest, ChromiumLoadsEveryResourceThroughEachProxy)
{
    // Checked before any proxy is started; GTEST_SKIP leaves the test at once.
    if (std::system("command -v chromium >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium is not installed";
    Tinyproxy tinyproxy(m_folder.Sub("tinyproxy"));
    ASSERT_TRUE(tinyproxy.Ready());
    CVnWebProxyClient proxy;
    const int port = StartLocalProxy(proxy);
    ASSERT_GT(port, 0);
    struct Load {
        const char* name;
        std::string url;
    };
    const std::vector<Load> loads = {{"http directory without its slash", Http("/dir")},
                                     {"https page", Https("/dir/")}};
    for (const Load& load : loads) {
        // The two proxies listen at the same time and so have different ports, which lets the port
        // alone tell which one a trace is about.
        for (const int proxyPort : {port, tinyproxy.Port()}) {
            SCOPED_TRACE(std::string(load.name) +
                         (proxyPort == port ? " through the local proxy" : " through tinyproxy"));
            // A new folder means a new browser profile. With a shared one the second load could
            // take the images from the cache, and they would not reach the origin.
            const std::string folder = m_folder.Sub("chromium-" + std::to_string(++m_runs));
            // Limits the log to the load that follows. The origin has to open the file anew for
            // later entries, since one it kept open would stay out of sight after the removal.
            std::filesystem::remove(m_work + "/requests.log");
            // Chromium by default goes around the proxy for loopback addresses; "<-loopback>"
            // takes that rule away. Without it the page would load directly from the origin and
            // the checks below would pass with no proxy involved. Certificate errors are ignored
            // because the origin's certificate is self-signed.
            const ProgramRun run = RunProgram(
                {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--ignore-certificate-errors", "--user-data-dir=" + folder + "/profile",
                 "--proxy-server=http://127.0.0.1:" + std::to_string(proxyPort), "--proxy-bypass-list=<-loopback>",
                 "--window-size=800,600", "--screenshot=" + folder + "/page.png", load.url},
                {"HOME=" + folder}, folder);
            EXPECT_EQ(run.exitCode, 0) << run.errors;
            EXPECT_TRUE(std::filesystem::exists(folder + "/page.png")) << run.errors;
            const std::string requests = vntest::ReadFile(m_work + "/requests.log");
            // The line break in the pattern makes the request end right after the name, so a
            // longer path that merely begins the same way does not count.
            for (int i = 0; i < 50; ++i)
                EXPECT_NE(requests.find("GET /dir/r" + std::to_string(i) + ".png\n"), std::string::npos)
                    << "resource " << i << " never reached the origin:\n"
                    << requests;
        }
    }
}

}  // namespace
