// One adapter per interface: maps the D-Bus members of the interface (as its XML file names
// them) to the C++ virtuals of server/idl/VnInterfaces.h. The named call and IDispatch::Invoke
// by dispatch id run the same handler. Each member declares whether it may wait: those that never
// wait are answered on the connection's thread, the others run on the worker pool; a member that
// waits only sometimes has a quick path that answers at once or declines.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/platform/VnCallContext.h"
#include "platform/VnGLibOwners.h"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// What a member produced: its HRESULT and, on success, the tuple of its results after the status
// (empty for none).
struct VnCallOutcome {
    HRESULT hr = S_OK;
    VnGVariantPtr results;
};

// Declared per member in the adapters' tables.
enum class VnMemberWaits {
    Maybe,  // may block (a transfer, a dialog, a lock held for long, a file written): the worker pool
    Never,  // answers from what the object holds, taking no lock a waiting call may hold for long
};

class CVnInterfaceAdapter {
public:
    using Handler = std::function<VnCallOutcome(IVnUnknown& object, GVariant* arguments, CVnCallContext& context)>;
    // Answers without waiting, or declines (nullopt, having done nothing) when the member would wait.
    using QuickHandler =
        std::function<std::optional<VnCallOutcome>(IVnUnknown& object, GVariant* arguments, CVnCallContext& context)>;

    struct Member {
        Handler run;        // the member itself, on a worker
        QuickHandler quick;  // tried first on the connection's thread; none for a member that may wait
    };

    CVnInterfaceAdapter(std::string interfaceName, std::function<bool(IVnUnknown&)> implementedBy);

    const std::string& Name() const { return name_; }
    GDBusInterfaceInfo* Info() const { return info_; }
    bool IsImplementedBy(IVnUnknown& object) const { return implementedBy_(object); }

    void Add(const std::string& member, Handler handler, VnMemberWaits waits);
    void Add(const std::string& member, Handler handler, QuickHandler quick);
    const Member* Find(const std::string& member) const;

    // The member a dispatch id stands for: put_X for a property put, get_X or the method otherwise.
    std::optional<std::string> MemberForDispId(std::int32_t dispId, unsigned flags) const;
    // Case-insensitive name (with or without get_/put_) to dispatch id.
    std::optional<std::int32_t> DispIdForName(const std::string& name) const;

private:
    std::string name_;
    GDBusInterfaceInfo* info_ = nullptr;
    std::function<bool(IVnUnknown&)> implementedBy_;
    std::map<std::string, Member> members_;
};

// Builds an adapter whose handlers take the C++ interface itself.
template <class I>
class TVnAdapterBuilder {
public:
    using TypedHandler = std::function<VnCallOutcome(I& object, GVariant* arguments, CVnCallContext& context)>;
    using TypedQuickHandler =
        std::function<std::optional<VnCallOutcome>(I& object, GVariant* arguments, CVnCallContext& context)>;

    TVnAdapterBuilder()
        : adapter_(std::make_unique<CVnInterfaceAdapter>(
              TVnInterfaceTraits<I>::name, [](IVnUnknown& object) { return dynamic_cast<I*>(&object) != nullptr; }))
    {
    }

    TVnAdapterBuilder& Add(const std::string& member, TypedHandler handler, VnMemberWaits waits = VnMemberWaits::Maybe)
    {
        adapter_->Add(member, Untyped(std::move(handler)), waits);
        return *this;
    }

    // A member that waits only sometimes: quick answers when it can, run on a worker otherwise.
    TVnAdapterBuilder& Add(const std::string& member, TypedHandler handler, TypedQuickHandler quick)
    {
        adapter_->Add(member, Untyped(std::move(handler)), Untyped(std::move(quick)));
        return *this;
    }

    std::unique_ptr<CVnInterfaceAdapter> Build() { return std::move(adapter_); }

private:
    template <class Typed>
    static auto Untyped(Typed typed)
    {
        return [typed = std::move(typed)](IVnUnknown& object, GVariant* arguments, CVnCallContext& context) {
            return typed(dynamic_cast<I&>(object), arguments, context);
        };
    }

    std::unique_ptr<CVnInterfaceAdapter> adapter_;
};

// Every adapter, by D-Bus interface name.
class CVnAdapterSet {
public:
    static const CVnAdapterSet& Instance();
    const CVnInterfaceAdapter* Find(const std::string& interfaceName) const;

private:
    CVnAdapterSet();
    std::map<std::string, std::unique_ptr<CVnInterfaceAdapter>> adapters_;
};
