#include "tests/support/VnTestBus.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kEnvironment[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                    "XDG_RUNTIME_DIR", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"};

std::string Throwing(GError* error, const std::string& what)
{
    std::string message = what + ": " + (error ? error->message : "unknown");
    if (error)
        g_error_free(error);
    throw std::runtime_error(message);
}

}  // namespace

std::string CVnTestBus::ServerExecutable() { return VN_TEST_SERVER_EXECUTABLE; }

CVnTestBus::CVnTestBus(std::vector<std::string> serviceArguments)
{
    char pattern[] = "/tmp/vntestbus.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"/config", "/data", "/runtime", "/services"})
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
    WriteConfiguration(serviceArguments);
    StartDaemon();
}

CVnTestBus::~CVnTestBus()
{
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

void CVnTestBus::WriteConfiguration(const std::vector<std::string>& serviceArguments)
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
              "  </policy>\n"
              "</busconfig>\n";
    if (serviceArguments.empty())
        return;  // the test registers the server itself
    std::string exec;
    for (const std::string& part : std::vector<std::string>{ServerExecutable()}) {
        gchar* quoted = g_shell_quote(part.c_str());
        exec += quoted;
        g_free(quoted);
    }
    for (const std::string& argument : serviceArguments) {
        gchar* quoted = g_shell_quote(argument.c_str());
        exec += std::string(" ") + quoted;
        g_free(quoted);
    }
    std::ofstream service(root_ + "/services/de.varnel.VnConduva.service");
    service << "[D-BUS Service]\nName=de.varnel.VnConduva\nExec=" << exec << "\n";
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
