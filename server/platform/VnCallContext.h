// What one client call knows about its caller: objects a member hands out become object paths
// with one reference for this client; when the member fails, those references are taken back.
#pragma once

#include "server/platform/VnInterfaceTraits.h"
#include "server/platform/VnObjectRegistry.h"

#include <memory>
#include <string>
#include <vector>

class CVnCallContext {
public:
    CVnCallContext(CVnObjectRegistry& registry, std::string client)
        : registry_(registry), client_(std::move(client))
    {
    }

    const std::string& Client() const { return client_; }

    // The object's path for this client ("/" for none), with one reference.
    template <class I>
    std::string Export(const std::shared_ptr<I>& object)
    {
        if (!object)
            return VN_NO_OBJECT_PATH;
        std::string path = registry_.Export(std::static_pointer_cast<IVnUnknown>(object),
                                            TVnInterfaceTraits<I>::name, TVnInterfaceTraits<I>::kind, client_);
        handedOut_.push_back(path);
        return path;
    }

    // Takes back what this call handed out (the member failed, so no path reaches the client).
    void Rollback(CVnObjectRegistry::Dropped& dropped)
    {
        for (const std::string& path : handedOut_)
            registry_.Release(path, client_, dropped);
        handedOut_.clear();
    }

    bool HandedOutAny() const { return !handedOut_.empty(); }

private:
    CVnObjectRegistry& registry_;
    std::string client_;
    std::vector<std::string> handedOut_;
};
