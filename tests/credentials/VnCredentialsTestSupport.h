// Real servers and helpers for the credentials tests: temporary folders, child processes, a
// private session bus, gnome-keyring on it, squid with authentication, a free loopback port.
#pragma once

#include "server/credentials/INetApiHandler.h"
#include "server/credentials/VnCredentialsPrompt.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vntest {

// Stands in for the user at the credentials prompt once installed: keeps each prompt and answers
// it with the next of the answers (none left: the user cancels). The test removes it with
// VnSetCredentialsPrompt(nullptr).
struct ScriptedPrompt {
    std::vector<VnCredentialsPromptRequest> prompts;
    std::vector<std::pair<std::string, std::string>> answers;  // what the user types, prompt by prompt
    void Install();
};

// A private temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string Sub(const std::string& name) const;  // created mode 0700

private:
    std::string m_path;
};

// A child process started from an argument vector (no shell), stopped and reaped on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with extra environment entries ("NAME=value"); stdinText is written to
    // its standard input, which is then closed. Standard output/error go to outputFile (or /dev/null).
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
               const std::string& stdinText = {}, const std::string& outputFile = {});
    // Starts the program and returns the first line it writes on standard output.
    bool StartReadingFirstLine(const std::vector<std::string>& argv, std::string& firstLine);
    void Stop(int signal = 15);  // SIGTERM unless told otherwise; waits for the end
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// Makes the folder this process's home, configuration and data folders (reachable by squid's
// helpers) and points the session bus at nothing, so the encrypted file store is chosen.
void UsePrivateUserFolders(const TempFolder& root);

// Runs a program to its end; its exit status, or -1 when it could not run.
int RunToEnd(const std::vector<std::string>& argv);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);
int FreeLoopbackPort();
bool WaitForLoopbackPort(int port);  // readiness wait: false if nothing listens after many tries
// What a process (by default this one) holds: its open descriptors, its resident memory in KiB.
int OpenDescriptors(const std::string& pid = "self");
long ResidentKiB(const std::string& pid = "self");
// A "Name:  1234 kB" field of /proc/<pid>/status (VmRSS, VmHWM ...); 0 when it can't be read.
long StatusKiB(const std::string& field, const std::string& pid = "self");

// A dbus-daemon with its own configuration; the address is what clients connect to.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const TempFolder& root);
    bool Started() const { return m_process.Running() && !m_address.empty(); }
    const std::string& Address() const { return m_address; }
    void Stop() { m_process.Stop(); }

private:
    ChildProcess m_process;
    std::string m_address;
};

// Points GLib's session bus at the address and keeps a failing bus from ending the process.
bool UseSessionBus(const std::string& address);
// Waits until the name has an owner on the process's session bus.
bool WaitForBusName(const std::string& name);

// A recording stand-in for the transfer handler, to watch what a store asks of it.
class RecordingHandler : public IINetApiHandler {
public:
    struct SetCall {
        std::string target;
        std::string userName;
        std::string password;
    };

    bool setResult = true;
    bool promptResult = false;
    std::string enteredUserName;   // what the prompt leaves on the transfer
    std::string enteredPassword;
    std::vector<SetCall> setCalls;
    int promptCalls = 0;

    bool SetCredentials(CURL*, const std::string& target, const std::string& userName,
                        const std::string& password) override
    {
        setCalls.push_back({target, userName, password});
        return setResult;
    }
    std::string GetHandleText(CURL*) override { return {}; }
    bool PromptForCredentials(CURL*, std::uint32_t) override
    {
        ++promptCalls;
        return promptResult;
    }
    bool GetCredentials(CURL*, std::string& userName, std::string& password) override
    {
        userName = enteredUserName;
        password = enteredPassword;
        return true;
    }
};

}  // namespace vntest
