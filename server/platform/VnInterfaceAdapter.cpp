/*
 * Ties an interface's members to handlers and checks them against the interface catalog as they
 * are added, so a wrong name throws at setup instead of failing in a client's call. Both Add forms
 * end in the one that stores the pair. Find then serves a call by name, while the two dispatch-id
 * methods translate between ids and names through the catalog.
 */
#include "server/platform/VnInterfaceAdapter.h"

#include "server/idl/VnInterfaceCatalog.h"

#include <stdexcept>
#include <strings.h>

CVnInterfaceAdapter::CVnInterfaceAdapter(std::string interfaceName, std::function<bool(IVnUnknown&)> implementedBy)
    : name_(std::move(interfaceName)),
      info_(CVnInterfaceCatalog::Instance().Find(name_)),
      implementedBy_(std::move(implementedBy))
{
    if (info_ == nullptr)
        throw std::logic_error("no interface file for " + name_);
}

void CVnInterfaceAdapter::Add(const std::string& member, Handler handler, VnMemberWaits waits)
{
    QuickHandler quick;
    if (waits == VnMemberWaits::Never) {
        // A member the interface file lets wait past the bus's reply timeout can't be one that never waits.
        if (CVnInterfaceCatalog::Instance().HasNoReplyTimeout(name_, member))
            throw std::logic_error(name_ + "." + member + " may wait long, so it can't be one that never waits");
        // Takes a copy, since the handler itself is moved away below. This quick path always
        // answers and never declines.
        quick = [handler](IVnUnknown& object, GVariant* arguments, CVnCallContext& context) {
            return std::optional<VnCallOutcome>(handler(object, arguments, context));
        };
    }
    Add(member, std::move(handler), std::move(quick));
}

void CVnInterfaceAdapter::Add(const std::string& member, Handler handler, QuickHandler quick)
{
    if (g_dbus_interface_info_lookup_method(info_, member.c_str()) == nullptr)
        throw std::logic_error(name_ + " has no member " + member);
    // A second Add for the same name replaces the first.
    members_[member] = {std::move(handler), std::move(quick)};
}

const CVnInterfaceAdapter::Member* CVnInterfaceAdapter::Find(const std::string& member) const
{
    const auto it = members_.find(member);
    return it == members_.end() ? nullptr : &it->second;
}

std::optional<std::string> CVnInterfaceAdapter::MemberForDispId(std::int32_t dispId, unsigned flags) const
{
    std::optional<std::string> method, getter, putter;
    for (GDBusMethodInfo** m = info_->methods; m != nullptr && *m != nullptr; ++m) {
        if (CVnInterfaceCatalog::Instance().DispIdOf(name_, (*m)->name) != dispId)
            continue;
        const std::string name = (*m)->name;
        if (name.starts_with("get_"))
            getter = name;
        else if (name.starts_with("put_"))
            putter = name;
        else
            method = name;
    }
    // With get_X and put_X sharing one id, a property put gives put_X and other flags give get_X;
    // a plain method with that id goes before the getter. Without a putter, a property put gets an
    // empty result, not a fallback.
    if ((flags & VN_DISPATCH_PROPERTYPUT) != 0)
        return putter;
    return method ? method : getter;
}

std::optional<std::int32_t> CVnInterfaceAdapter::DispIdForName(const std::string& name) const
{
    for (GDBusMethodInfo** m = info_->methods; m != nullptr && *m != nullptr; ++m) {
        std::string member = (*m)->name;
        std::string bare = member.starts_with("get_") || member.starts_with("put_") ? member.substr(4) : member;
        // Both spellings match: "volume" finds get_Volume by its bare name, "PUT_VOLUME" finds
        // put_Volume by its full one. The first match in the interface's order decides.
        if (strcasecmp(member.c_str(), name.c_str()) == 0 || strcasecmp(bare.c_str(), name.c_str()) == 0)
            return CVnInterfaceCatalog::Instance().DispIdOf(name_, member);
    }
    return std::nullopt;
}
