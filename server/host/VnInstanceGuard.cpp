/*
 * Ties an exclusive file lock to one open descriptor, so the kernel also frees it when the process
 * dies.
 */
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
    // A second open of the file would conflict with our own lock.
    if (fd_ >= 0)
        return true;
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
    // Makes the destructor's Release harmless after an earlier one.
    fd_ = -1;
}
