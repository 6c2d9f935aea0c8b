// Owners of GLib references. Every GVariant, GError, GObject and GLib string that the server and
// the client library take or hand on lives in one of these (or in g_autoptr/g_autofree for a
// local), so that no path through the code can forget to free it.
//
// The rule: a GVariant owner always holds one full reference. Taking a floating value sinks it;
// taking a full reference keeps it as it is; a value GLib hands back with a new reference
// (g_variant_get_child_value, g_dbus_connection_call_sync, g_variant_get with "@" or "v") goes
// straight into an owner. A floating value handed to GLib (a call's parameters, a message body,
// a builder) is taken over by GLib and needs no owner.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

struct VnGVariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
struct VnGErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct VnGObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct VnGFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};

using VnGVariantPtr = std::unique_ptr<GVariant, VnGVariantUnref>;
using VnGErrorPtr = std::unique_ptr<GError, VnGErrorFree>;
using VnGCharsPtr = std::unique_ptr<gchar, VnGFree>;
template <class T>
using VnGObjectPtr = std::unique_ptr<T, VnGObjectUnref>;

// Takes over a full reference or sinks a floating one; nullptr stays empty.
inline VnGVariantPtr VnTakeVariant(GVariant* value)
{
    return VnGVariantPtr(value != nullptr ? g_variant_take_ref(value) : nullptr);
}

// One more reference to a value the caller only borrows.
inline VnGVariantPtr VnShareVariant(GVariant* value)
{
    return VnGVariantPtr(value != nullptr ? g_variant_ref(value) : nullptr);
}

inline VnGVariantPtr VnChildOf(GVariant* container, gsize index)
{
    return VnGVariantPtr(g_variant_get_child_value(container, index));
}

// Lets a GLib function fill an owner through its out parameter (GError**, GVariant** ...): the
// owner takes what was written when the full expression ends. Not for variadic functions
// (g_variant_get): there the conversion doesn't happen.
template <class Owner>
class TVnOut {
public:
    explicit TVnOut(Owner& owner) : owner_(owner) {}
    ~TVnOut() { owner_.reset(raw_); }
    TVnOut(const TVnOut&) = delete;
    TVnOut& operator=(const TVnOut&) = delete;
    operator typename Owner::pointer*() { return &raw_; }

private:
    Owner& owner_;
    typename Owner::pointer raw_ = nullptr;
};

template <class Owner>
TVnOut<Owner> VnOut(Owner& owner)
{
    return TVnOut<Owner>(owner);
}
