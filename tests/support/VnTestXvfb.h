// An X server of the test's own (Xvfb on a display number it picks itself, or a given one),
// stopped with the object.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class CVnTestXvfb {
public:
    // False when Xvfb is not installed or did not come up. display (":7"): that number, e.g. the
    // one of an X server that ended, instead of a free one of Xvfb's choice.
    bool Start(const std::string& display = {})
    {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0)
            return false;
        const std::string fd = std::to_string(pipeEnds[1]);
        std::vector<const char*> argv{"Xvfb", "-displayfd", fd.c_str(), "-nolisten",
                                      "tcp",  "-screen",    "0",        "1024x768x24"};
        if (!display.empty())
            argv.insert(argv.begin() + 1, display.c_str());
        argv.push_back(nullptr);
        const bool started =
            ::posix_spawnp(&m_server, "Xvfb", nullptr, nullptr, const_cast<char**>(argv.data()), environ) == 0;
        ::close(pipeEnds[1]);
        std::string number;
        char c = 0;
        while (started && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeEnds[0]);
        if (!started)
            m_server = 0;
        if (!number.empty())
            m_display = ":" + number;
        return !m_display.empty();
    }

    ~CVnTestXvfb()
    {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
    }

    const std::string& Display() const { return m_display; }

private:
    pid_t m_server = 0;
    std::string m_display;
};
