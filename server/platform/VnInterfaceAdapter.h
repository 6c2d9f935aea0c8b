// One adapter per interface: maps the D-Bus members of the interface (as its XML file names
// them) to the C++ virtuals of server/idl/VnInterfaces.h. The named call and IDispatch::Invoke
// by dispatch id run the same handler.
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

class CVnInterfaceAdapter {
public:
    using Handler = std::function<VnCallOutcome(IVnUnknown& object, GVariant* arguments, CVnCallContext& context)>;

    CVnInterfaceAdapter(std::string interfaceName, std::function<bool(IVnUnknown&)> implementedBy);

    const std::string& Name() const { return name_; }
    GDBusInterfaceInfo* Info() const { return info_; }
    bool IsImplementedBy(IVnUnknown& object) const { return implementedBy_(object); }

    void Add(const std::string& member, Handler handler);
    const Handler* Find(const std::string& member) const;

    // The member a dispatch id stands for: put_X for a property put, get_X or the method otherwise.
    std::optional<std::string> MemberForDispId(std::int32_t dispId, unsigned flags) const;
    // Case-insensitive name (with or without get_/put_) to dispatch id.
    std::optional<std::int32_t> DispIdForName(const std::string& name) const;

private:
    std::string name_;
    GDBusInterfaceInfo* info_ = nullptr;
    std::function<bool(IVnUnknown&)> implementedBy_;
    std::map<std::string, Handler> handlers_;
};

// Builds an adapter whose handlers take the C++ interface itself.
template <class I>
class TVnAdapterBuilder {
public:
    using TypedHandler = std::function<VnCallOutcome(I& object, GVariant* arguments, CVnCallContext& context)>;

    TVnAdapterBuilder()
        : adapter_(std::make_unique<CVnInterfaceAdapter>(
              TVnInterfaceTraits<I>::name, [](IVnUnknown& object) { return dynamic_cast<I*>(&object) != nullptr; }))
    {
    }

    TVnAdapterBuilder& Add(const std::string& member, TypedHandler handler)
    {
        adapter_->Add(member, [handler = std::move(handler)](IVnUnknown& object, GVariant* arguments,
                                                             CVnCallContext& context) {
            return handler(dynamic_cast<I&>(object), arguments, context);
        });
        return *this;
    }

    std::unique_ptr<CVnInterfaceAdapter> Build() { return std::move(adapter_); }

private:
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
