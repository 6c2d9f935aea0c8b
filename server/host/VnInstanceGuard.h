// The one-server-per-user guard: an flock()ed file "Varnel.VnConduva.InstanceMutex" in the user's
// runtime folder, held by the server run until it gives its bus name up.
#pragma once

#include <string>

class CVnInstanceGuard {
public:
    CVnInstanceGuard() = default;
    ~CVnInstanceGuard();

    CVnInstanceGuard(const CVnInstanceGuard&) = delete;
    CVnInstanceGuard& operator=(const CVnInstanceGuard&) = delete;

    // false when the file can't be opened or another process holds it.
    bool Acquire();
    void Release();

    static std::string Path();  // $XDG_RUNTIME_DIR/Varnel.VnConduva.InstanceMutex

private:
    int fd_ = -1;
};
