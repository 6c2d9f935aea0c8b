// Shared pieces of the proxy tests: a private data folder, script files, an origin on 127.0.0.1.
#pragma once

#include "platform/VnLog.h"

#include <httplib.h>
#include "tests/support/VnHttplibRunner.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vntest {

namespace fs = std::filesystem;

// A fresh folder that is both the roaming folder (log, shared script file) and $TMPDIR.
class ScratchFolder {
public:
    ScratchFolder()
    {
        char pattern[] = "/tmp/vnproxytest.XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ + "/tmp");
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    }
    ~ScratchFolder() { fs::remove_all(root_); }

    const std::string& Root() const { return root_; }

    std::string WriteFile(const std::string& name, const std::string& content) const
    {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Files left in $TMPDIR: a resolution must leave none behind.
    std::size_t TempFileCount() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_ + "/tmp"), fs::directory_iterator()));
    }

    std::string Log() const
    {
        std::ifstream in(GetLogFilePath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void ClearLog() const { fs::remove(GetLogFilePath()); }

private:
    std::string root_;
};

// An HTTP origin on 127.0.0.1 serving fixed bodies by path, counting the requests per path.
class Origin {
public:
    Origin()
    {
        server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            ++hits_[request.path];
            const auto found = bodies_.find(request.path);
            if (found == bodies_.end()) {
                response.status = 404;
                return;
            }
            response.status = found->second.first;
            response.set_content(found->second.second, "application/x-ns-proxy-autoconfig");
        });
        port_ = runner_.Start(server_);
    }

    void Serve(const std::string& path, const std::string& body, int status = 200)
    {
        std::lock_guard lock(mutex_);
        bodies_[path] = {status, body};
    }

    int Hits(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    vntest::HttplibRunner runner_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> bodies_;
    std::map<std::string, int> hits_;
};

}  // namespace vntest
