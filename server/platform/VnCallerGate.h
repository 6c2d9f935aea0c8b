// Lets only callers of the server's own Unix user through. The bus tells the user of a sender
// (GetConnectionUnixUser); the answer is kept per unique name until that name leaves the bus.
// Asking blocks, so it never happens on the connection's reader thread: a sender's first call
// waits in a queue while a worker asks, and calls that arrive meanwhile queue behind it, so each
// client's calls keep their order.
#pragma once

#include "server/platform/VnIncomingCall.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

class CVnCallerGate {
public:
    using CallPtr = std::shared_ptr<CVnIncomingCall>;
    struct Hooks {
        std::function<void(const CallPtr&)> admit;             // the caller is the server's user
        std::function<void(const CallPtr&)> refuse;            // any other caller
        std::function<void(std::function<void()>)> runBlocking;  // runs a task off the reader thread
    };

    CVnCallerGate(GDBusConnection* connection, Hooks hooks);

    // Called for every incoming call, in the order the connection delivers them.
    void Pass(const CallPtr& call);
    // The sender left the bus: its entry goes.
    void Forget(const std::string& sender);

    uid_t OwnUser() const { return ownUser_; }

private:
    std::optional<uid_t> AskBus(const std::string& sender) const;
    void Resolve(const std::string& sender);
    void Decide(const CallPtr& call, std::optional<uid_t> user) const;

    GDBusConnection* connection_;  // owned by the object server, which owns this gate
    Hooks hooks_;
    const uid_t ownUser_;
    std::mutex mutex_;
    std::map<std::string, uid_t> users_;
    std::map<std::string, std::deque<CallPtr>> waiting_;  // senders whose user is being asked
    std::set<std::string> leftWhileAsked_;
};
