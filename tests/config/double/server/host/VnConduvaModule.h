// Test stand-in for the server module: records the switch to immediate shutdown.
#pragma once

#include <atomic>

class CVnConduvaModule {
public:
    static CVnConduvaModule& Instance();
    void SwitchToImmediateShutdown() { m_immediate = true; }
    bool IsImmediateShutdown() const { return m_immediate; }
    void Reset() { m_immediate = false; }

private:
    std::atomic<bool> m_immediate {false};
};
