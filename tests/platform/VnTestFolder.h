// A fresh folder per test, removed with everything in it afterwards; small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class CVnTestFolder {
public:
    CVnTestFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vn-platform-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            m_path = pattern;
        }
    }
    ~CVnTestFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CVnTestFolder(const CVnTestFolder&) = delete;
    CVnTestFolder& operator=(const CVnTestFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void VnWriteTestFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string VnReadTestFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

#include <csignal>
#include <sys/resource.h>

// Files of this process can't grow past `bytes` while it lives (a write fails with EFBIG instead
// of raising SIGXFSZ): a write failure that no permission can cause, even for root.
class CVnFileSizeLimit {
public:
    explicit CVnFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_saved;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~CVnFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    CVnFileSizeLimit(const CVnFileSizeLimit&) = delete;
    CVnFileSizeLimit& operator=(const CVnFileSizeLimit&) = delete;

private:
    rlimit m_saved {};
    void (*m_savedHandler)(int) = nullptr;
};
