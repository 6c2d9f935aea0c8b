/*
 * Sorts each call by its sender: decided at once when the sender's user is cached, otherwise
 * queued while a task asks the bus and then drains the queue. mutex_ guards the cache, the queues
 * and the set of senders that left, and it is released before a decision runs the admit or refuse
 * hook. An entry in waiting_ means that a task is under way for that sender, so no second one is
 * started.
 */
#include "server/platform/VnCallerGate.h"

#include "platform/VnLog.h"

#include <unistd.h>

CVnCallerGate::CVnCallerGate(GDBusConnection* connection, Hooks hooks)
    : connection_(connection), hooks_(std::move(hooks)), ownUser_(::getuid())
{
}

void CVnCallerGate::Pass(const CallPtr& call)
{
    const std::string sender = call->Sender();
    std::optional<uid_t> user;
    {
        std::lock_guard lock(mutex_);
        if (const auto queue = waiting_.find(sender); queue != waiting_.end()) {
            queue->second.push_back(call);
            return;
        }
        if (const auto known = users_.find(sender); known != users_.end()) {
            user = known->second;
        } else {
            // The entry must exist before the lock goes, so that the next call queues instead of
            // asking again. The hook is called with mutex_ held: one that ran the task in place
            // would lock mutex_ a second time in Resolve.
            waiting_[sender].push_back(call);
            hooks_.runBlocking([this, sender] { Resolve(sender); });
            return;
        }
    }
    Decide(call, user);
}

void CVnCallerGate::Forget(const std::string& sender)
{
    std::lock_guard lock(mutex_);
    users_.erase(sender);
    if (waiting_.contains(sender))
        leftWhileAsked_.insert(sender);  // unique names never come back: no entry for it
}

std::optional<uid_t> CVnCallerGate::AskBus(const std::string& sender) const
{
    if (sender.empty())
        return std::nullopt;
    const VnGVariantPtr reply(g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
        g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply)
        return std::nullopt;  // the sender has already gone
    guint32 user = 0;
    g_variant_get(reply.get(), "(u)", &user);
    return static_cast<uid_t>(user);
}

// Asks once, then lets the sender's queue through in order; the queue goes only when it is empty,
// so a call arriving meanwhile never overtakes the ones before it.
void CVnCallerGate::Resolve(const std::string& sender)
{
    const std::optional<uid_t> user = AskBus(sender);
    while (true) {
        std::deque<CallPtr> calls;
        {
            std::lock_guard lock(mutex_);
            const auto queue = waiting_.find(sender);
            // The key stays while a batch is decided. With A and B queued, the first round takes
            // both; C, arriving during their decisions, joins the emptied queue and goes in the
            // second round; the third finds nothing and ends.
            if (queue->second.empty()) {
                waiting_.erase(queue);
                if (user && leftWhileAsked_.erase(sender) == 0)
                    users_[sender] = *user;
                return;
            }
            calls.swap(queue->second);
        }
        for (const CallPtr& call : calls)
            Decide(call, user);
    }
}

void CVnCallerGate::Decide(const CallPtr& call, std::optional<uid_t> user) const
{
    // An empty optional equals no user, so a question without an answer ends in a refusal.
    if (user == ownUser_) {
        hooks_.admit(call);
        return;
    }
    const std::string message = "Call " + call->Interface() + "." + call->Member() + " from " + call->Sender() +
                                " refused: " +
                                (user ? "the caller belongs to user " + std::to_string(*user) + ", not to the server's user."
                                      : std::string("the bus does not know the caller's user."));
    LogMessage(VN_LOG_WARNING, "CVnObjectServer::Dispatch", message.c_str());
    hooks_.refuse(call);
}
