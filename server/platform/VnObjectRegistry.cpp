/*
 * Keeps each exported object once, findable by path and by pointer, with a reference count per
 * client. Public methods that touch the maps lock mutex_ and work through the Locked helpers,
 * which expect it to be held. When the last reference to a non-permanent entry goes, ForgetLocked
 * moves the object into the caller's Dropped list, so that its destructor can run after the lock
 * is released. clientReferences_ repeats the per-entry counts as a total per client and must
 * change along with them.
 */
#include "server/platform/VnObjectRegistry.h"

#include "server/idl/VnClientEvents.h"
#include "platform/VnDBusProtocol.h"

namespace {

void NotifyHold(IVnUnknown* object, bool held)
{
    if (auto* observer = dynamic_cast<IVnClientHoldObserver*>(object))
        observer->OnClientHold(held);
}

}  // namespace

CVnObjectRegistry::CVnObjectRegistry(LockHooks hooks) : hooks_(std::move(hooks)) {}

CVnObjectRegistry::~CVnObjectRegistry() = default;

CVnObjectRegistry::Entry* CVnObjectRegistry::FindLocked(const std::string& path) const
{
    const auto it = byPath_.find(path);
    return it == byPath_.end() ? nullptr : it->second.get();
}

std::string CVnObjectRegistry::Export(const std::shared_ptr<IVnUnknown>& object, const std::string& interfaceName,
                                      const char* kind, const std::string& client)
{
    if (!object)
        return VN_NO_OBJECT_PATH;
    bool firstHolder = false;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        path = ExportLocked(object, interfaceName, kind, client, firstHolder);
    }
    // Called after the lock is released: the observer is foreign code, and a call from it back
    // into the registry would lock mutex_ a second time.
    if (firstHolder)
        NotifyHold(object.get(), true);
    return path;
}

void CVnObjectRegistry::NotifyReleased(const Dropped& dropped)
{
    for (const std::shared_ptr<IVnUnknown>& object : dropped)
        NotifyHold(object.get(), false);
}

std::string CVnObjectRegistry::ExportLocked(const std::shared_ptr<IVnUnknown>& object, const std::string& interfaceName,
                                            const char* kind, const std::string& client, bool& created)
{
    Entry* entry = nullptr;
    const auto known = byObject_.find(object.get());
    created = known == byObject_.end();
    if (!created) {
        entry = known->second;
    } else {
        auto fresh = std::make_unique<Entry>();
        // The counter is shared by the kinds and does not go back: Session/1 may be followed by
        // Stream/2, and a number is not given out again after its object is gone.
        fresh->path = std::string(VN_ROOT_PATH) + "/" + kind + "/" + std::to_string(nextNumber_++);
        fresh->object = object;
        entry = fresh.get();
        byObject_[object.get()] = entry;
        byPath_[entry->path] = std::move(fresh);
        if (hooks_.lock)
            hooks_.lock();
    }
    entry->interfaces.insert(interfaceName);
    // The access object keeps its entry while nobody holds it, so the lock hook runs on the step
    // from no holder to one. The test must come before the increment below, which fills the map it
    // looks at.
    if (entry->permanent && entry->references.empty() && hooks_.lock)
        hooks_.lock();
    ++entry->references[client];
    ++clientReferences_[client];
    return entry->path;
}

void CVnObjectRegistry::AddInterface(const std::string& path, const std::string& interfaceName)
{
    std::lock_guard lock(mutex_);
    if (Entry* entry = FindLocked(path))
        entry->interfaces.insert(interfaceName);
}

void CVnObjectRegistry::SetAccessObject(const std::shared_ptr<IVnUnknown>& object, const std::string& interfaceName)
{
    std::lock_guard lock(mutex_);
    // A second call changes nothing; the first access object stays.
    if (FindLocked(VN_ROOT_PATH) != nullptr)
        return;
    auto entry = std::make_unique<Entry>();
    entry->path = VN_ROOT_PATH;
    entry->object = object;
    entry->interfaces.insert(interfaceName);
    entry->permanent = true;
    byObject_[object.get()] = entry.get();
    byPath_[entry->path] = std::move(entry);
}

std::shared_ptr<IVnUnknown> CVnObjectRegistry::AccessObject() const
{
    std::lock_guard lock(mutex_);
    const Entry* entry = FindLocked(VN_ROOT_PATH);
    return entry ? entry->object : nullptr;
}

std::shared_ptr<IVnUnknown> CVnObjectRegistry::ObjectFor(const std::string& path, const std::string& client) const
{
    std::lock_guard lock(mutex_);
    const Entry* entry = FindLocked(path);
    if (entry == nullptr || !entry->references.contains(client))
        return nullptr;
    return entry->object;
}

std::set<std::string> CVnObjectRegistry::InterfacesOf(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    const Entry* entry = FindLocked(path);
    return entry ? entry->interfaces : std::set<std::string>{};
}

bool CVnObjectRegistry::Exists(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return FindLocked(path) != nullptr;
}

std::optional<std::uint32_t> CVnObjectRegistry::AddRef(const std::string& path, const std::string& client)
{
    std::lock_guard lock(mutex_);
    Entry* entry = FindLocked(path);
    if (entry == nullptr || !entry->references.contains(client))
        return std::nullopt;
    ++clientReferences_[client];
    return ++entry->references[client];
}

std::optional<std::uint32_t> CVnObjectRegistry::Release(const std::string& path, const std::string& client,
                                                        Dropped& dropped)
{
    std::lock_guard lock(mutex_);
    Entry* entry = FindLocked(path);
    if (entry == nullptr || !entry->references.contains(client))
        return std::nullopt;
    // Read before the drop, because DropReferencesLocked may destroy the entry if this was the
    // last reference.
    const std::uint32_t left = entry->references[client] - 1;
    DropReferencesLocked(*entry, client, 1, dropped);
    return left;
}

void CVnObjectRegistry::ReleaseClient(const std::string& client, Dropped& dropped)
{
    std::lock_guard lock(mutex_);
    if (!clientReferences_.contains(client))
        return;
    // Collected first, since dropping a last reference erases the entry from byPath_, which would
    // break a loop still walking that map.
    std::vector<Entry*> held;
    for (auto& [path, entry] : byPath_)
        if (entry->references.contains(client))
            held.push_back(entry.get());
    for (Entry* entry : held)
        DropReferencesLocked(*entry, client, entry->references[client], dropped);
    clientReferences_.erase(client);
}

void CVnObjectRegistry::ReleaseAll(Dropped& dropped)
{
    std::vector<std::string> clients;
    {
        std::lock_guard lock(mutex_);
        // The names are copied because ReleaseClient locks mutex_ itself and removes the client
        // from this very map.
        for (const auto& [client, count] : clientReferences_)
            clients.push_back(client);
    }
    for (const std::string& client : clients)
        ReleaseClient(client, dropped);
}

void CVnObjectRegistry::DropReferencesLocked(Entry& entry, const std::string& client, std::uint32_t count,
                                             Dropped& dropped)
{
    // Expects the client to hold at least count references here. With 3 held and a count of 1, 2
    // stay; at 0 the client's record is erased, because other methods take its mere presence as
    // holding a reference.
    auto held = entry.references.find(client);
    held->second -= count;
    if (held->second == 0)
        entry.references.erase(held);
    auto total = clientReferences_.find(client);
    if (total != clientReferences_.end()) {
        total->second -= count;
        if (total->second == 0)
            clientReferences_.erase(total);
    }
    if (entry.references.empty())
        ForgetLocked(entry, dropped);
}

void CVnObjectRegistry::ForgetLocked(Entry& entry, Dropped& dropped)
{
    // The access object keeps its path and pointer; just the lock taken for its first holder is
    // given back.
    if (entry.permanent) {
        if (hooks_.unlock)
            hooks_.unlock();
        return;
    }
    dropped.push_back(std::move(entry.object));
    // entry.object is empty after the move, so the key for byObject_ comes from the pointer now in
    // dropped.
    byObject_.erase(dropped.back().get());
    byPath_.erase(entry.path);  // entry is gone from here on
    if (hooks_.unlock)
        hooks_.unlock();
}

bool CVnObjectRegistry::HasClient(const std::string& client) const
{
    std::lock_guard lock(mutex_);
    return clientReferences_.contains(client);
}

std::vector<std::string> CVnObjectRegistry::NodesHeldBy(const std::string& kindPath, const std::string& client) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> nodes;
    // The trailing slash keeps one kind from matching a longer one that starts alike; a path
    // ending in /Stream/7 gives the node 7.
    const std::string prefix = kindPath + "/";
    for (const auto& [path, entry] : byPath_)
        if (path.starts_with(prefix) && entry->references.contains(client))
            nodes.push_back(path.substr(prefix.size()));
    return nodes;
}

std::size_t CVnObjectRegistry::ObjectCount() const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [path, entry] : byPath_)
        count += entry->permanent ? 0 : 1;
    return count;
}
