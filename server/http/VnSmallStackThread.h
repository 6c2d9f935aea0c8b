// A joinable thread with a stack of a chosen size. std::thread always takes the process default
// (8 MiB), and the C library keeps only about 40 MiB of ended threads' stacks for reuse: a thread
// started for every exchange would then map and unmap its stack each time, and with many
// exchanges at once those mappings wait for each other. A thread whose body has ended waits a
// while for the next body instead of ending (at most kMostParked of them, each for kParkedFor),
// so an exchange usually takes a thread that is there already instead of starting one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class CVnSmallStackThread {
public:
    static constexpr std::size_t kMostParked = 64;
    static constexpr std::chrono::seconds kParkedFor {30};

    CVnSmallStackThread() = default;
    // Waits for a body still running.
    ~CVnSmallStackThread();
    CVnSmallStackThread(const CVnSmallStackThread&) = delete;
    CVnSmallStackThread& operator=(const CVnSmallStackThread&) = delete;

    // False when no thread can be had (or a body is still joinable).
    bool Start(std::function<void()> body, std::size_t stackBytes);
    bool Joinable() const { return m_done != nullptr; }
    // Waits until the body has ended.
    void Join();

    struct Completion;

private:
    std::shared_ptr<Completion> m_done;
};
