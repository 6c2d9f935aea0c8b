#include "tests/support/VnTestBus.h"

#include "platform/VnGLibOwners.h"
#include "platform/VnDBusProtocol.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kEnvironment[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                    "XDG_RUNTIME_DIR", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"};

constexpr int kServerEndMs = 30000;  // leak checking at exit takes a while under AddressSanitizer

std::string Throwing(GError* error, const std::string& what)
{
    std::string message = what + ": " + (error ? error->message : "unknown");
    if (error)
        g_error_free(error);
    throw std::runtime_error(message);
}

}  // namespace

std::string CVnTestBus::ServerExecutable() { return VN_TEST_SERVER_EXECUTABLE; }

CVnTestBus::CVnTestBus(std::vector<std::string> serviceArguments, bool otherUsers)
{
    char pattern[] = "/tmp/vntestbus.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"/config", "/data", "/runtime", "/services", "/sanitizer", "/exits"})
        std::filesystem::create_directories(root_ + folder);
    ::chmod(RuntimeDir().c_str(), 0700);
    address_ = "unix:path=" + root_ + "/bus";
    for (const char* name : kEnvironment) {
        const char* value = std::getenv(name);
        savedEnvironment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::unsetenv("DBUS_STARTER_ADDRESS");
    ::unsetenv("DBUS_STARTER_BUS_TYPE");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    ::setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
    WriteConfiguration(serviceArguments, otherUsers);
    StartDaemon();
    if (otherUsers) {
        ::chmod(root_.c_str(), 0711);
        ::chmod((root_ + "/bus").c_str(), 0777);
    }
}

CVnTestBus::~CVnTestBus()
{
    const std::string problem = EndServer();
    if (!problem.empty())
        ADD_FAILURE() << problem;
    const std::string reports = ServerSanitizerReports();
    if (!reports.empty())
        ADD_FAILURE() << "a server process of this bus wrote a sanitizer report:\n" << reports;
    std::optional<pid_t> server = ServerPid();
    if (server == ::getpid())
        server.reset();  // a test that serves the name itself
    if (daemon_ != nullptr) {
        g_subprocess_send_signal(daemon_, SIGTERM);
        g_subprocess_wait(daemon_, nullptr, nullptr);
        g_object_unref(daemon_);
    }
    // The server sees its bus go and ends by itself; one that doesn't is stopped.
    if (server && !WaitForExit(*server)) {
        ::kill(*server, SIGKILL);
        WaitForExit(*server);
    }
    for (const auto& [name, value] : savedEnvironment_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void CVnTestBus::WriteConfiguration(const std::vector<std::string>& serviceArguments, bool otherUsers)
{
    std::ofstream config(root_ + "/bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>" << address_ << "</listen>\n"
              "  <servicedir>" << root_ << "/services</servicedir>\n"
              "  <servicedir>" << DataHome() << "/dbus-1/services</servicedir>\n"
              // As the desktop's session bus allows: many calls of one client may wait at once.
              "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
           << (otherUsers ? "    <allow user=\"*\"/>\n" : "") <<
              "  </policy>\n"
              "</busconfig>\n";
    if (serviceArguments.empty())
        return;  // the test registers the server itself
    // A shell stays as the server's parent to record its exit status in exits/<pid>; sanitizer
    // reports (leak checking on) go to sanitizer/server.<pid>. GLib's slice allocator would keep
    // leaked GVariants reachable in its own pages, hidden from the leak check: plain malloc instead.
    const std::string script =
        "G_SLICE=always-malloc G_DEBUG=gc-friendly "
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:log_path=" + root_ + "/sanitizer/server\" "
        "UBSAN_OPTIONS=\"${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=" + root_ + "/sanitizer/server\" "
        "TSAN_OPTIONS=\"${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=" + root_ + "/sanitizer/server\" "
        "\"$0\" \"$@\" & pid=$!; wait $pid; status=$?; "
        "echo $status > " + root_ + "/exits/.$pid && mv " + root_ + "/exits/.$pid " + root_ + "/exits/$pid";
    std::string exec = "/bin/sh -c";
    for (const std::string& part : std::vector<std::string>{script, ServerExecutable()})
        exec += std::string(" ") + VnGCharsPtr(g_shell_quote(part.c_str())).get();
    for (const std::string& argument : serviceArguments)
        exec += std::string(" ") + VnGCharsPtr(g_shell_quote(argument.c_str())).get();
    std::ofstream service(root_ + "/services/de.varnel.VnConduva.service");
    service << "[D-BUS Service]\nName=de.varnel.VnConduva\nExec=" << exec << "\n";
    statusRecorded_ = true;
}

void CVnTestBus::StartDaemon()
{
    GError* error = nullptr;
    const std::string configArgument = "--config-file=" + root_ + "/bus.conf";
    // The daemon's and the server's messages are shown only when VN_TEST_BUS_VERBOSE is set.
    const bool verbose = std::getenv("VN_TEST_BUS_VERBOSE") != nullptr;
    const auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                     (verbose ? G_SUBPROCESS_FLAGS_NONE : G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    daemon_ = g_subprocess_new(flags, &error, "dbus-daemon", "--nofork", "--nopidfile",
                               configArgument.c_str(), "--print-address=1", nullptr);
    if (daemon_ == nullptr)
        Throwing(error, "dbus-daemon");
    // The daemon prints its address once it listens.
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, &error);
    g_object_unref(lines);
    if (line == nullptr)
        Throwing(error, "dbus-daemon address");
    g_free(line);
}

void CVnTestBus::ReloadConfiguration() const
{
    GDBusConnection* connection = Connect();
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr)
        g_variant_unref(reply);
    g_object_unref(connection);
}

GDBusConnection* CVnTestBus::Connect() const
{
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
        Throwing(error, "connect to test bus");
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

std::optional<pid_t> CVnTestBus::ServerPid() const
{
    GDBusConnection* connection = nullptr;
    try {
        connection = Connect();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", "de.varnel.VnConduva"), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(connection);
    if (reply == nullptr)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

namespace {

// What a client does to let the server go: CheckShutdown, then the release of its reference.
void AskServerToEnd(GDBusConnection* connection)
{
    const auto call = [connection](const char* path, const char* iface, const char* member, const char* type) {
        return VnGVariantPtr(g_dbus_connection_call_sync(connection, VN_BUS_NAME, path, iface, member, nullptr,
                                                         G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                         kServerEndMs, nullptr, nullptr));
    };
    const VnGVariantPtr created = call(VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY, "CreateInstance", "(io)");
    if (!created)
        return;  // already on its way out
    const gchar* path = nullptr;
    gint32 status = 0;
    g_variant_get(created.get(), "(i&o)", &status, &path);
    call(path, VN_IFACE_CONDUVA, "CheckShutdown", "(iy)");
    call(path, VN_IFACE_UNKNOWN, "Release", "(u)");
}

}  // namespace

std::string CVnTestBus::EndServer()
{
    const std::optional<pid_t> server = ServerPid();
    if (!server || *server == ::getpid())
        return "";
    try {
        const VnGObjectPtr<GDBusConnection> connection(Connect());
        AskServerToEnd(connection.get());
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    } catch (const std::exception&) {
        // the bus went: the server ends by itself, which the wait below sees
    }
    const std::string which = "the server (pid " + std::to_string(*server) + ")";
    if (!WaitForExit(*server, kServerEndMs)) {
        ::kill(*server, SIGKILL);
        WaitForExit(*server);
        return which + " did not end after CheckShutdown and the release of the access object: a client still "
                       "holds an object, or the process hangs";
    }
    if (!statusRecorded_)
        return "";  // started by a .service file of the test's own
    const std::optional<int> status = ServerExitStatus(*server);
    if (std::getenv("VN_TEST_BUS_VERBOSE") != nullptr)
        std::fprintf(stderr, "%s ended, status %d\n", which.c_str(), status.value_or(-1));
    if (!status)
        return which + " ended, but its exit status was never recorded";
    return *status == 0 ? "" : which + " ended with status " + std::to_string(*status);
}

std::optional<int> CVnTestBus::ServerExitStatus(pid_t pid) const
{
    const std::string file = root_ + "/exits/" + std::to_string(pid);
    for (int waited = 0; waited < 5000; waited += 10) {
        std::ifstream status(file);
        int value = 0;
        if (status >> value)
            return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string CVnTestBus::ServerSanitizerReports() const
{
    std::string reports;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/sanitizer", ignored)) {
        std::ifstream file(entry.path());
        reports += "--- " + entry.path().filename().string() + "\n";
        reports.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return reports;
}

bool CVnTestBus::WaitForExit(pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A child of this process is reaped; any other process is gone when kill() finds nothing.
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidField, name, state;
        if (stat >> pidField >> name >> state && state == "Z")
            return true;  // ended; waits for a parent to collect it
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

VnProcessResult VnRunProcess(const std::vector<std::string>& argv)
{
    std::vector<const gchar*> args;
    for (const std::string& arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(
        args.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error);
    if (process == nullptr)
        Throwing(error, argv.empty() ? "process" : argv[0]);
    gchar* out = nullptr;
    gchar* err = nullptr;
    VnProcessResult result;
    if (g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, &err, &error)) {
        result.out = out ? out : "";
        result.err = err ? err : "";
        if (g_subprocess_get_if_exited(process))
            result.exitCode = g_subprocess_get_exit_status(process);
    } else {
        g_error_free(error);
    }
    g_free(out);
    g_free(err);
    g_object_unref(process);
    return result;
}
