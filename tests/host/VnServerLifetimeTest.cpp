// The lifetime of the real server process, activated by the bus: the instance guard, lingering
// after the last release, immediate exit after CheckShutdown, and clients that die.
#include "client/VnConduvaClient.h"
#include "platform/VnDBusProtocol.h"
#include "tests/support/VnTestBus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ServerLifetimeTest : public ::testing::Test {
protected:
    CVnConduvaClient Access()
    {
        CVnConduvaClient access;
        EXPECT_EQ(CVnConduvaClient::Create(access), S_OK);
        return access;
    }

    pid_t ServerPid()
    {
        const std::optional<pid_t> pid = bus_.ServerPid();
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(0);
    }

    CVnTestBus bus_;
};

TEST_F(ServerLifetimeTest, TheClientLibraryActivatesTheServer)
{
    CVnConduvaClient access = Access();
    EXPECT_EQ(access.Path(), VN_ROOT_PATH);
    VnVariant version;
    EXPECT_EQ(access.GetInfo(std::string("Version"), version), S_OK);
    EXPECT_EQ(std::get<std::string>(version), "1.73.02.0125");
    std::string value;
    EXPECT_EQ(access.GetConfigurationValue("proxy/mode", value), S_OK);
    EXPECT_EQ(value, "0");
}

TEST_F(ServerLifetimeTest, ASecondEmbeddingStartEndsWithEFailWhileTheFirstServes)
{
    CVnConduvaClient access = Access();
    const VnProcessResult second = VnRunProcess({CVnTestBus::ServerExecutable(), "-Embedding"});
    EXPECT_EQ(second.exitCode, 0x05);  // E_FAIL 0x80004005: the low byte is the exit status
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    VnVariant version;
    EXPECT_EQ(access.GetInfo(std::string("Version"), version), S_OK);
}

TEST_F(ServerLifetimeTest, AfterTheLastReleaseTheServerLingersAndServesNewActivations)
{
    CVnConduvaClient first = Access();
    const pid_t pid = ServerPid();
    const std::string server = first.ServerName();
    first.Release();
    CVnConduvaClient next = Access();  // within the 120 s the same process answers
    EXPECT_EQ(next.ServerName(), server);
    EXPECT_EQ(ServerPid(), pid);
}

TEST_F(ServerLifetimeTest, AfterCheckShutdownTheLastReleaseEndsTheProcess)
{
    CVnConduvaClient first = Access();
    CVnConduvaClient second = Access();
    EXPECT_EQ(first.Path(), second.Path());
    EXPECT_EQ(first.ServerName(), second.ServerName());
    const pid_t pid = ServerPid();
    std::int8_t referenced = 0;
    EXPECT_EQ(first.CheckShutdown(referenced), S_OK);
    EXPECT_EQ(referenced, 1);
    first.Release();
    VnVariant version;
    EXPECT_EQ(second.GetInfo(std::string("Version"), version), S_OK);  // the other client still holds it
    second.Release();
    EXPECT_TRUE(CVnTestBus::WaitForExit(pid));
}

TEST_F(ServerLifetimeTest, AClientThatDiesWithoutReleasingLetsTheServerEnd)
{
    GDBusConnection* dying = bus_.Connect();
    for (const char* method : {"CreateInstance", "CheckShutdown"}) {
        GVariant* reply = g_dbus_connection_call_sync(
            dying, VN_BUS_NAME, VN_ROOT_PATH, std::string(method) == "CreateInstance" ? VN_IFACE_CLASS_FACTORY : VN_IFACE_CONDUVA,
            method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(reply, nullptr) << method;
        g_variant_unref(reply);
    }
    const pid_t pid = ServerPid();
    g_dbus_connection_close_sync(dying, nullptr, nullptr);
    g_object_unref(dying);
    EXPECT_TRUE(CVnTestBus::WaitForExit(pid));
}

TEST_F(ServerLifetimeTest, AfterTheServerEndedTheNextCallStartsANewOne)
{
    CVnConduvaClient first = Access();
    std::int8_t referenced = 0;
    EXPECT_EQ(first.CheckShutdown(referenced), S_OK);
    const pid_t pid = ServerPid();
    first.Release();
    EXPECT_TRUE(CVnTestBus::WaitForExit(pid));
    CVnConduvaClient next = Access();
    VnVariant version;
    EXPECT_EQ(next.GetInfo(std::string("Version"), version), S_OK);
    EXPECT_NE(ServerPid(), pid);
}

}  // namespace

namespace {

// Each round ends the server right after its last release while the next client is already
// calling: that client is served by the ending process or by a new one, never refused.
TEST(ServerRestartTest, NoCallIsLostWhileServersEndAndStart)
{
    CVnTestBus bus;
    for (int round = 0; round < 15; ++round) {
        CVnConduvaClient access;
        ASSERT_EQ(CVnConduvaClient::Create(access), S_OK) << round;
        std::int8_t referenced = 0;
        ASSERT_EQ(access.CheckShutdown(referenced), S_OK) << round;
        VnVariant version;
        ASSERT_EQ(access.GetInfo(std::string("Version"), version), S_OK) << round;
        EXPECT_EQ(std::get<std::string>(version), "1.73.02.0125");
    }
}

// A session starts services with a soft limit of 1024 descriptors; the server needs more than that
// for a thousand local-proxy connections or tunnels.
TEST(ServerLimitsTest, TheServerTakesWhatTheHardFileLimitAllows)
{
    rlimit inherited {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
    if (inherited.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit session = inherited;
    session.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
    std::optional<CVnTestBus> bus;
    bus.emplace();  // the bus daemon, and the server it starts, inherit the session's limit
    ::setrlimit(RLIMIT_NOFILE, &inherited);

    CVnConduvaClient access;
    ASSERT_EQ(CVnConduvaClient::Create(access), S_OK);
    const std::optional<pid_t> pid = bus->ServerPid();
    ASSERT_TRUE(pid);
    std::ifstream limits("/proc/" + std::to_string(*pid) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(inherited.rlim_max)) << line;
    EXPECT_EQ(hard, std::to_string(inherited.rlim_max)) << line;
}

// Ends the process with SIGABRT after lifting its core size limit; whether the kernel wrote a core
// file into its working folder. Empty when cores go to a program here (core_pattern "|...") or to
// another folder, so that no file can tell.
std::optional<bool> DumpsCore(pid_t pid)
{
    std::ifstream patternFile("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(patternFile, pattern);
    if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != std::string::npos)
        return std::nullopt;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    if (error || ::access(folder.c_str(), W_OK) != 0)
        return std::nullopt;
    const auto coreFiles = [&] {
        std::set<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().filename().string().rfind(pattern.substr(0, pattern.find('%')), 0) == 0)
                found.insert(entry.path());
        return found;
    };
    const std::set<std::filesystem::path> before = coreFiles();
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::prlimit(pid, RLIMIT_CORE, &unlimited, nullptr) != 0 || ::kill(pid, SIGABRT) != 0)
        return std::nullopt;
    // The core is written before the process becomes a zombie, which wakes a pidfd.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exited < 0)
        return std::nullopt;
    pollfd wait{exited, POLLIN, 0};
    if (::poll(&wait, 1, 60 * 1000) != 1) {  // the signal did not end it
        ::close(exited);
        return std::nullopt;
    }
    ::close(exited);
    bool dumped = false;
    for (const std::filesystem::path& file : coreFiles())
        if (!before.count(file)) {
            dumped = true;
            std::filesystem::remove(file, error);
        }
    return dumped;
}

TEST(ServerCoreTest, TheServerWritesNoCoreFileSoItsPasswordsStayInIt)
{
    // A dumpable process in a folder of the test's own shows that cores are written here at all.
    char folderName[] = "/tmp/vncore-XXXXXX";
    ASSERT_NE(::mkdtemp(folderName), nullptr);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t dumpable = ::fork();
    if (dumpable == 0) {
        const char moved = ::chdir(folderName) == 0 ? 1 : 0;
        (void)::write(ready[1], &moved, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(dumpable, 0);
    char moved = 0;
    ASSERT_EQ(::read(ready[0], &moved, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const std::optional<bool> dumpableDumped = moved ? DumpsCore(dumpable) : std::nullopt;
    ::waitpid(dumpable, nullptr, 0);
    std::error_code error;
    std::filesystem::remove_all(folderName, error);
    if (!dumpableDumped || !*dumpableDumped)
        GTEST_SKIP() << "this machine writes no core files where a test can see them";

    CVnTestBus bus;
    CVnConduvaClient access;
    ASSERT_EQ(CVnConduvaClient::Create(access), S_OK);
    const std::optional<pid_t> pid = bus.ServerPid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(DumpsCore(*pid), std::optional<bool>(false));
}

}  // namespace
