// A private session bus for a test: its own dbus-daemon whose service folder holds a .service file
// for the build's VnConduva (so the first call activates the real executable), and private
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR for everything started on it. The
// environment of the test process points at the bus while the object lives.
//
// The destructor ends the server the way a client does (CheckShutdown and the release of the
// access object), waits for it, and fails the running test when it does not end, ends with a
// non-zero status, or when any server process of this bus wrote a sanitizer report (under
// AddressSanitizer the server runs with leak checking, its reports go to files of the bus's
// folder). Then it stops the daemon and removes the folder.
#pragma once

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class CVnTestBus {
public:
    // serviceArguments: what the .service file starts the server with; none: no .service file, the
    // test registers the server itself (the bus also looks in $XDG_DATA_HOME/dbus-1/services).
    // otherUsers: the bus lets every user of the machine connect (as a bus that other users can
    // reach), so that a test can call the server as someone else.
    explicit CVnTestBus(std::vector<std::string> serviceArguments = {"--embedding"}, bool otherUsers = false);
    ~CVnTestBus();

    CVnTestBus(const CVnTestBus&) = delete;
    CVnTestBus& operator=(const CVnTestBus&) = delete;

    const std::string& Address() const { return address_; }
    const std::string& Root() const { return root_; }                // the private folder
    std::string ConfigHome() const { return root_ + "/config"; }     // $XDG_CONFIG_HOME
    std::string DataHome() const { return root_ + "/data"; }         // $XDG_DATA_HOME
    std::string RuntimeDir() const { return root_ + "/runtime"; }    // $XDG_RUNTIME_DIR

    static std::string ServerExecutable();  // the build's VnConduva

    // Makes the daemon read its service folders again.
    void ReloadConfiguration() const;
    // A new connection to the bus with its own unique name; the caller unrefs it.
    GDBusConnection* Connect() const;
    // The process that owns the server's bus name, if any.
    std::optional<pid_t> ServerPid() const;
    // Ends the server through the bus (CheckShutdown, release) and waits for it; "" when it ended
    // with status 0, otherwise what went wrong. Done by the destructor too.
    std::string EndServer();
    // Sanitizer reports that server processes of this bus have written so far ("" for none).
    std::string ServerSanitizerReports() const;
    // Waits (bounded) until the process has ended; true when it did.
    static bool WaitForExit(pid_t pid, int timeoutMs = 10000);

private:
    void WriteConfiguration(const std::vector<std::string>& serviceArguments, bool otherUsers);
    void StartDaemon();
    std::optional<int> ServerExitStatus(pid_t pid) const;

    std::string root_;
    std::string address_;
    bool statusRecorded_ = false;  // the .service file runs the server through the recording shell
    GSubprocess* daemon_ = nullptr;
    std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

// Runs a program to its end with the current environment; its output and exit status.
struct VnProcessResult {
    int exitCode = -1;  // 0..255, or -1 when it didn't exit normally
    std::string out;
    std::string err;
};
VnProcessResult VnRunProcess(const std::vector<std::string>& argv);
