#include "server/credentials/VnCredentialsManager.h"

#include "server/credentials/LSACredentialsManager.h"
#include "server/credentials/WinCredCredentialsManager.h"

#include <atomic>

std::mutex& VnCredentialsFactoryLock()
{
    static std::mutex lock;
    return lock;
}

std::unique_ptr<IVnCredentialsManager> VnCreateCredentialsManager()
{
    try {
        return std::make_unique<VnCredentialsManagers::WinCredCredentialsManager>();
    } catch (...) {
        // No Secret Service answers on the session bus: the encrypted file store takes over.
        return std::make_unique<VnCredentialsManagers::LSACredentialsManager>();
    }
}

IVnCredentialsManager& GetCredentialsManager()
{
    // Created once and never destroyed: requests may need it until the process ends.
    static std::atomic<IVnCredentialsManager*> instance {nullptr};
    if (IVnCredentialsManager* store = instance.load(std::memory_order_acquire))
        return *store;
    std::lock_guard<std::mutex> guard(VnCredentialsFactoryLock());
    IVnCredentialsManager* store = instance.load(std::memory_order_relaxed);
    if (!store) {
        store = VnCreateCredentialsManager().release();
        instance.store(store, std::memory_order_release);
    }
    return *store;
}
