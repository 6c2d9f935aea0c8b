// The client calls that run on the worker pool, by client and object: a call is given up (its stop
// token requested) when its client lets go of the object it runs on, when the client leaves the
// bus, and when the process ends. One client may have at most kMaxBlockingCalls calls of members
// that may block (those without the bus's reply timeout) waiting at once, so that no client can
// take the server's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

class CVnClientCalls {
public:
    static constexpr std::size_t kMaxBlockingCalls = 256;

    // One call's registration; the call counts until the ticket goes.
    class Ticket {
    public:
        Ticket(CVnClientCalls& owner, std::uint64_t id, std::stop_token token)
            : owner_(owner), id_(id), token_(std::move(token))
        {
        }
        ~Ticket() { owner_.End(id_); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        const std::stop_token& Token() const { return token_; }

    private:
        CVnClientCalls& owner_;
        std::uint64_t id_;
        std::stop_token token_;
    };

    CVnClientCalls() = default;
    CVnClientCalls(const CVnClientCalls&) = delete;
    CVnClientCalls& operator=(const CVnClientCalls&) = delete;

    // nullptr when the call is blocking and the client has kMaxBlockingCalls of them already.
    std::shared_ptr<Ticket> Begin(const std::string& client, const std::string& path, bool blocking);

    void CancelCallsOn(const std::string& client, const std::string& path);
    void CancelCallsOf(const std::string& client);
    void CancelAll();

private:
    struct Call {
        std::string client;
        std::string path;
        bool blocking = false;
        std::stop_source stop;
    };
    template <typename Matches>
    void Cancel(Matches matches);
    void End(std::uint64_t id);

    std::mutex mutex_;
    std::map<std::uint64_t, Call> calls_;
    std::map<std::string, std::size_t> blockingByClient_;
    std::uint64_t nextId_ = 1;
};
