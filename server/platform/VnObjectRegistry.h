// The objects handed out to clients, with each client's references. An object lives here from
// the first time it is handed to a client until no client holds a reference; the access object
// (at the root path) stays for the life of the process. A client that leaves the bus drops all
// its references.
#pragma once

#include "server/idl/VnInterfaces.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CVnObjectRegistry {
public:
    // Lock count: +1 for every object handed out, +1 for the access object while any client holds it.
    struct LockHooks {
        std::function<void()> lock;
        std::function<void()> unlock;
    };
    // Objects whose last reference went; the caller lets them go off the bus thread.
    using Dropped = std::vector<std::shared_ptr<IVnUnknown>>;

    explicit CVnObjectRegistry(LockHooks hooks);
    ~CVnObjectRegistry();

    // Tells the dropped objects that observe it (IVnClientHoldObserver) that no client holds them.
    static void NotifyReleased(const Dropped& dropped);

    // Hands an object to a client with one more reference; the same object keeps its one path.
    std::string Export(const std::shared_ptr<IVnUnknown>& object, const std::string& interfaceName,
                       const char* kind, const std::string& client);

    // One more interface the object at the path answers on (see VnAdditionalInterfacesOf).
    void AddInterface(const std::string& path, const std::string& interfaceName);

    // The access object at the root path; set once, kept until the registry goes.
    void SetAccessObject(const std::shared_ptr<IVnUnknown>& object, const std::string& interfaceName);
    std::shared_ptr<IVnUnknown> AccessObject() const;

    // The object at a path, or nullptr when this client holds no reference to it.
    std::shared_ptr<IVnUnknown> ObjectFor(const std::string& path, const std::string& client) const;
    std::set<std::string> InterfacesOf(const std::string& path) const;
    bool Exists(const std::string& path) const;

    // This client's references to the object after the change; nullopt when it held none.
    std::optional<std::uint32_t> AddRef(const std::string& path, const std::string& client);
    std::optional<std::uint32_t> Release(const std::string& path, const std::string& client, Dropped& dropped);
    void ReleaseClient(const std::string& client, Dropped& dropped);
    // Drops every reference of every client (server shutdown).
    void ReleaseAll(Dropped& dropped);

    bool HasClient(const std::string& client) const;
    // The node names (the <n>) of a kind that this client holds.
    std::vector<std::string> NodesHeldBy(const std::string& kindPath, const std::string& client) const;
    std::size_t ObjectCount() const;  // objects handed out, the access object not counted

private:
    struct Entry {
        std::string path;
        std::shared_ptr<IVnUnknown> object;
        std::set<std::string> interfaces;
        std::map<std::string, std::uint32_t> references;  // per client
        bool permanent = false;
    };

    std::string ExportLocked(const std::shared_ptr<IVnUnknown>& object, const std::string& interfaceName,
                             const char* kind, const std::string& client, bool& created);
    void DropReferencesLocked(Entry& entry, const std::string& client, std::uint32_t count, Dropped& dropped);
    void ForgetLocked(Entry& entry, Dropped& dropped);
    Entry* FindLocked(const std::string& path) const;

    LockHooks hooks_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Entry>> byPath_;
    std::map<const IVnUnknown*, Entry*> byObject_;
    std::map<std::string, std::uint32_t> clientReferences_;  // total per client
    std::uint64_t nextNumber_ = 1;
};
