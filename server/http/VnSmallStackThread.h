// A joinable thread with a stack of a chosen size. std::thread always takes the process default
// (8 MiB), and the C library keeps only about 40 MiB of ended threads' stacks for reuse: a thread
// started for every exchange would then map and unmap its stack each time, and with many
// exchanges at once those mappings wait for each other.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

class CVnSmallStackThread {
public:
    CVnSmallStackThread() = default;
    // Joins a thread still running.
    ~CVnSmallStackThread();
    CVnSmallStackThread(const CVnSmallStackThread&) = delete;
    CVnSmallStackThread& operator=(const CVnSmallStackThread&) = delete;

    // False when the thread can't be started (or one is still joinable).
    bool Start(std::function<void()> body, std::size_t stackBytes);
    bool Joinable() const { return m_running; }
    void Join();

private:
    static void* Run(void* body);

    pthread_t m_thread {};
    bool m_running = false;
};
