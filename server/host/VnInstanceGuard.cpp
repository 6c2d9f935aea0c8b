#include "server/host/VnInstanceGuard.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CVnInstanceGuard::~CVnInstanceGuard() { Release(); }

std::string CVnInstanceGuard::Path()
{
    return std::string(g_get_user_runtime_dir()) + "/Varnel.VnConduva.InstanceMutex";
}

bool CVnInstanceGuard::Acquire()
{
    if (fd_ >= 0)
        return true;
    // Without $XDG_RUNTIME_DIR GLib names the user's cache folder, which may not exist yet.
    g_mkdir_with_parents(g_get_user_runtime_dir(), 0700);
    const int fd = ::open(Path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void CVnInstanceGuard::Release()
{
    if (fd_ < 0)
        return;
    ::close(fd_);  // closing the last descriptor lets the lock go
    fd_ = -1;
}
