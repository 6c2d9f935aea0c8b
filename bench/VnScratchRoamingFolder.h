// A temporary roaming folder (XDG_CONFIG_HOME) for a benchmark, so that the data folder, the log
// and the configuration file land there; removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vnbench {

class ScratchRoamingFolder {
public:
    ScratchRoamingFolder()
    {
        char pattern[] = "/tmp/vnbench.XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            m_root = pattern;
        ::setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
    }
    ~ScratchRoamingFolder()
    {
        if (!m_root.empty())
            std::filesystem::remove_all(m_root);
    }
    ScratchRoamingFolder(const ScratchRoamingFolder&) = delete;
    ScratchRoamingFolder& operator=(const ScratchRoamingFolder&) = delete;

private:
    std::string m_root;
};

}  // namespace vnbench
