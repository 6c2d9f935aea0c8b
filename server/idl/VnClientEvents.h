// What a server object may learn about its clients without knowing the bus: whether the client
// call that the current thread serves has been given up (its caller let go of the object, left the
// bus, or the process is ending), and whether any client holds the object at all.
#pragma once

#include <stop_token>
#include <utility>

namespace vn_detail {
inline thread_local std::stop_token t_currentCallStop;
}  // namespace vn_detail

// The stop token of the call this thread serves; one that never stops on threads serving none
// (receive threads, the local proxy's threads). Blocking steps end early once it is requested.
inline std::stop_token VnCurrentCallStopToken() { return vn_detail::t_currentCallStop; }

// Makes a call's token the current one for the lifetime of the scope.
class CVnCallStopScope {
public:
    explicit CVnCallStopScope(std::stop_token token)
        : previous_(std::exchange(vn_detail::t_currentCallStop, std::move(token)))
    {
    }
    ~CVnCallStopScope() { vn_detail::t_currentCallStop = std::move(previous_); }
    CVnCallStopScope(const CVnCallStopScope&) = delete;
    CVnCallStopScope& operator=(const CVnCallStopScope&) = delete;

private:
    std::stop_token previous_;
};

// Implemented by server objects that act when the first client takes a reference (held) and when
// the last client lets go (not held). Called outside the object model's locks, never while the
// object is being destroyed; a "not held" may arrive after the object was handed out anew, so
// observers count.
class IVnClientHoldObserver {
public:
    virtual void OnClientHold(bool held) = 0;

protected:
    ~IVnClientHoldObserver() = default;
};
