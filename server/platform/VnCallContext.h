// What one client call knows about its caller: objects a member hands out become object paths
// with one reference for this client; when the member fails, those references are taken back.
#pragma once

#include "server/platform/VnInterfaceTraits.h"
#include "server/platform/VnObjectRegistry.h"
#include "platform/VnFileSystem.h"
#include "platform/VnGLibOwners.h"

#include <gio/gunixfdlist.h>

#include <memory>
#include <string>
#include <vector>

class CVnCallContext {
public:
    // descriptors: the file descriptors the call brought (its "h" arguments index them), or null.
    CVnCallContext(CVnObjectRegistry& registry, std::string client, GUnixFDList* descriptors = nullptr)
        : registry_(registry), client_(std::move(client)), incoming_(descriptors)
    {
    }

    const std::string& Client() const { return client_; }

    // A copy of the call's descriptor at a handle; empty for a handle the call did not bring.
    CVnFileDescriptor TakeDescriptor(gint32 handle) const
    {
        if (incoming_ == nullptr || handle < 0 || handle >= g_unix_fd_list_get_length(incoming_))
            return {};
        return CVnFileDescriptor(g_unix_fd_list_get(incoming_, handle, nullptr));
    }

    // Hands a descriptor to the client with the reply; the handle for the reply's "h" (-1 when
    // it can't be added).
    gint32 HandOver(CVnFileDescriptor descriptor)
    {
        if (!outgoing_)
            outgoing_.reset(g_unix_fd_list_new());
        return g_unix_fd_list_append(outgoing_.get(), descriptor.Get(), nullptr);  // the list keeps a copy
    }

    // What the reply carries; null for nothing.
    GUnixFDList* OutgoingDescriptors() const { return outgoing_.get(); }

    // The object's path for this client ("/" for none), with one reference.
    template <class I>
    std::string Export(const std::shared_ptr<I>& object)
    {
        if (!object)
            return VN_NO_OBJECT_PATH;
        std::string path = registry_.Export(std::static_pointer_cast<IVnUnknown>(object),
                                            TVnInterfaceTraits<I>::name, TVnInterfaceTraits<I>::kind, client_);
        for (const char* additional : VnAdditionalInterfacesOf(*object))
            registry_.AddInterface(path, additional);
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
    GUnixFDList* incoming_ = nullptr;
    VnGObjectPtr<GUnixFDList> outgoing_;
    std::vector<std::string> handedOut_;
};
