/*
 * Registers each call under a fresh id with its own stop source; the ticket's destructor calls
 * End, which removes the entry and gives back the client's blocking slot. Cancelling only requests
 * a stop: the entry stays until the ticket goes. mutex_ guards both maps and the id counter, and
 * this object must outlive its tickets, which refer to it.
 */
#include "server/platform/VnClientCalls.h"

std::shared_ptr<CVnClientCalls::Ticket> CVnClientCalls::Begin(const std::string& client, const std::string& path,
                                                              bool blocking)
{
    std::lock_guard lock(mutex_);
    if (blocking) {
        std::size_t& waiting = blockingByClient_[client];
        // With 255 waiting, the next call is the 256th and passes; the one after it gets nullptr
        // before anything is registered.
        if (waiting >= kMaxBlockingCalls)
            return nullptr;
        ++waiting;
    }
    const std::uint64_t id = nextId_++;
    Call& call = calls_[id];
    call.client = client;
    call.path = path;
    call.blocking = blocking;
    return std::make_shared<Ticket>(*this, id, call.stop.get_token());
}

void CVnClientCalls::End(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    const auto call = calls_.find(id);
    if (call == calls_.end())
        return;
    if (call->second.blocking) {
        const auto waiting = blockingByClient_.find(call->second.client);
        if (waiting != blockingByClient_.end() && --waiting->second == 0)
            blockingByClient_.erase(waiting);
    }
    calls_.erase(call);
}

// The stops run their callbacks (a transfer's cancel, a reader's wake-up) on this thread, outside
// the lock: they are short and never wait for a call.
template <typename Matches>
void CVnClientCalls::Cancel(Matches matches)
{
    // The copies share their stop state with the registered source, so a request reaches the
    // call's token even if End removes the entry first.
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, call] : calls_)
            if (matches(call))
                stops.push_back(call.stop);
    }
    for (std::stop_source& stop : stops)
        stop.request_stop();
}

void CVnClientCalls::CancelCallsOn(const std::string& client, const std::string& path)
{
    Cancel([&](const Call& call) { return call.client == client && call.path == path; });
}

void CVnClientCalls::CancelCallsOf(const std::string& client)
{
    Cancel([&](const Call& call) { return call.client == client; });
}

void CVnClientCalls::CancelAll()
{
    Cancel([](const Call&) { return true; });
}
