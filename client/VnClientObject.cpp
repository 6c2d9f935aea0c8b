/*
 * Turns the typed calls of the client classes into D-Bus method calls on one server object and
 * takes the replies apart. A reply is a tuple with an int32 status first and, for a member with a
 * result, the result second. CallMember makes the round trip, CallValue picks out the second
 * value, and CallResult and CallObject turn that into a C++ value or a new reference. The reply
 * pointer, not the status, tells whether an answer came: it stays empty when the call itself
 * failed. Copies of an object share one Remote, whose destructor sends the server its Release.
 */
#include "client/VnClientObject.h"

#include "client/VnCallFailure.h"
#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

void VnClientVariantUnref::operator()(GVariant* value) const noexcept { g_variant_unref(value); }

// connection_ is a member, so it is let go only after this body has run: even the last object on a
// connection still has it for the message.
CVnClientObject::Remote::~Remote()
{
    // Fire and forget: no reply is awaited, and a server that has gone is no error here.
    connection_->Send(Destination(), path_.c_str(), VN_IFACE_UNKNOWN, "Release");
}

std::string CVnClientObject::Path() const { return remote_ ? remote_->Path() : VN_NO_OBJECT_PATH; }

std::string CVnClientObject::ServerName() const { return remote_ ? remote_->Server() : ""; }

bool CVnClientObject::IsDirect() const { return remote_ && remote_->Connection()->IsDirect(); }

std::shared_ptr<CVnClientConnection> CVnClientObject::Connection() const
{
    return remote_ ? remote_->Connection() : nullptr;
}

// Two kinds of failure come back here. A call without an answer gives the recorded call failure
// and an empty reply; a status from the server comes with the reply filled in, even if that status
// is a failure. Callers after the values must test reply, not the HRESULT.
HRESULT CVnClientObject::CallMember(const char* interfaceName, const char* member, GVariant* arguments,
                                    VnClientVariantPtr& reply, bool noTimeout) const
{
    reply.reset();
    // Taken over before the null check, so that a floating tuple is freed on the early return too.
    const VnGVariantPtr ownedArguments = VnTakeVariant(arguments);
    if (!remote_)
        return E_POINTER;
    VnGErrorPtr error;
    VnGVariantPtr result(remote_->Connection()->Call(remote_->Server().c_str(), remote_->Path().c_str(), interfaceName,
                                                     member, ownedArguments.get(), noTimeout ? G_MAXINT : -1,
                                                     VnOut(error)));
    if (!result)
        return VnRecordCallFailure(error.get());
    // A first value of another type counts as E_UNEXPECTED, but the reply is still handed on.
    const VnGVariantPtr status = VnChildOf(result.get(), 0);
    const HRESULT hr =
        g_variant_is_of_type(status.get(), G_VARIANT_TYPE_INT32) ? g_variant_get_int32(status.get()) : E_UNEXPECTED;
    reply.reset(result.release());
    return hr;
}

// Does the same as CallMember with descriptors alongside, and also tells a missing feature
// (absent) from a call that failed. The transport is asked first, so without descriptor passing
// nothing is sent.
HRESULT CVnClientObject::CallMemberWithDescriptors(const char* interfaceName, const char* member, GVariant* arguments,
                                                   GUnixFDList* in, VnClientVariantPtr& reply, GUnixFDList** out,
                                                   bool noTimeout, bool& absent) const
{
    reply.reset();
    absent = false;
    const VnGVariantPtr ownedArguments = VnTakeVariant(arguments);
    if (!remote_)
        return E_POINTER;
    const CVnClientConnection& connection = *remote_->Connection();
    if (!connection.CanPassDescriptors()) {
        absent = true;  // a transport without descriptor passing
        return E_NOINTERFACE;
    }
    VnGErrorPtr error;
    VnGVariantPtr result(connection.CallWithDescriptors(remote_->Destination(), remote_->Path().c_str(), interfaceName,
                                                        member, ownedArguments.get(), in, out,
                                                        noTimeout ? G_MAXINT : -1, VnOut(error)));
    if (!result) {
        // Null for an error raised on this side, such as a timeout; the name is then empty and
        // matches neither of the two below.
        const VnGCharsPtr remoteName(g_dbus_error_get_remote_error(error.get()));
        const std::string name = remoteName ? remoteName.get() : "";
        const HRESULT hr = VnRecordCallFailure(error.get());
        absent = name == "org.freedesktop.DBus.Error.UnknownMethod" ||
                 name == "org.freedesktop.DBus.Error.UnknownInterface" || hr == E_NOINTERFACE;
        return hr;
    }
    const VnGVariantPtr status = VnChildOf(result.get(), 0);
    const HRESULT hr =
        g_variant_is_of_type(status.get(), G_VARIANT_TYPE_INT32) ? g_variant_get_int32(status.get()) : E_UNEXPECTED;
    reply.reset(result.release());
    return hr;
}

// The new Remote sends a Release of its own, so a path must be adopted once for each reference the
// server handed out, not once per use.
std::shared_ptr<CVnClientObject::Remote> CVnClientObject::Adopt(const char* path) const
{
    if (!remote_ || path == nullptr || std::string(path) == VN_NO_OBJECT_PATH)
        return nullptr;
    return std::make_shared<Remote>(remote_->Connection(), remote_->Server(), path);
}

HRESULT CVnClientObject::GetIDsOfNames(const std::vector<std::string>& names, std::vector<std::int32_t>& dispIds) const
{
    dispIds.clear();
    // Borrowed pointers into names, without a closing null; that is why the length is passed to
    // g_variant_new_strv.
    std::vector<const gchar*> raw;
    for (const std::string& name : names)
        raw.push_back(name.c_str());
    VnClientVariantPtr reply;
    const HRESULT hr = CallMember(VN_IFACE_DISPATCH, "GetIDsOfNames",
                                  g_variant_new("(@as)", g_variant_new_strv(raw.data(), static_cast<gssize>(raw.size()))),
                                  reply);
    if (!reply)
        return hr;
    const VnGVariantPtr ids = VnChildOf(reply.get(), 1);
    gsize count = 0;
    const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &count, sizeof(gint32)));
    // Copied out here, since values points into memory that ids keeps alive only until the return.
    dispIds.assign(values, values + count);
    return hr;
}

// Runs without a timeout, as the member behind the id may block for long. An answer whose value
// can't be converted leaves result empty while the server's status is still returned.
HRESULT CVnClientObject::Invoke(std::int32_t dispId, unsigned flags, const std::vector<VnVariant>& arguments,
                                VnVariant& result) const
{
    result = VnVariant{};
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
    for (const VnVariant& argument : arguments)
        g_variant_builder_add_value(&builder, VnVariantToGVariant(argument).get());
    VnClientVariantPtr reply;
    const HRESULT hr = CallMember(VN_IFACE_DISPATCH, "Invoke",
                                  g_variant_new("(iu@av)", dispId, flags, g_variant_builder_end(&builder)), reply,
                                  true);
    if (!reply)
        return hr;
    if (!VnVariantFromGVariant(VnChildOf(reply.get(), 1).get(), result))
        result = VnVariant{};
    return hr;
}

// A reply that holds only the status, e.g. (i), leaves value empty without changing the returned
// status. The child keeps its own reference, so it outlives the reply.
HRESULT CVnClientObject::CallValue(const char* iface, const char* member, GVariant* arguments,
                                   VnClientVariantPtr& value, bool noTimeout) const
{
    value.reset();
    VnClientVariantPtr reply;
    const HRESULT hr = CallMember(iface, member, arguments, reply, noTimeout);
    if (reply && g_variant_n_children(reply.get()) > 1)
        value.reset(VnChildOf(reply.get(), 1).release());
    return hr;
}

HRESULT CVnClientObject::CallStatus(const char* iface, const char* member, GVariant* arguments, bool noTimeout) const
{
    VnClientVariantPtr reply;
    return CallMember(iface, member, arguments, reply, noTimeout);
}

namespace {

// The type of the caller's variable picks the overload; a missing result overwrites it with empty
// or 0, so no old value survives a failed call.
void ReadResult(GVariant* result, std::string& value) { value = result ? g_variant_get_string(result, nullptr) : ""; }
void ReadResult(GVariant* result, std::int32_t& value) { value = result ? g_variant_get_int32(result) : 0; }
void ReadResult(GVariant* result, std::uint32_t& value) { value = result ? g_variant_get_uint32(result) : 0; }
void ReadResult(GVariant* result, std::int8_t& value)
{
    value = result ? static_cast<std::int8_t>(g_variant_get_byte(result)) : 0;
}

}  // namespace

template <class T>
HRESULT CVnClientObject::CallResult(const char* iface, const char* member, GVariant* arguments, T& value,
                                    bool noTimeout) const
{
    VnClientVariantPtr result;
    const HRESULT hr = CallValue(iface, member, arguments, result, noTimeout);
    ReadResult(result.get(), value);
    return hr;
}

// The template's body is in this source file, so callers elsewhere link against these instances. A
// further result type needs a ReadResult overload and a line here.
template HRESULT CVnClientObject::CallResult(const char*, const char*, GVariant*, std::string&, bool) const;
template HRESULT CVnClientObject::CallResult(const char*, const char*, GVariant*, std::int32_t&, bool) const;
template HRESULT CVnClientObject::CallResult(const char*, const char*, GVariant*, std::uint32_t&, bool) const;
template HRESULT CVnClientObject::CallResult(const char*, const char*, GVariant*, std::int8_t&, bool) const;

HRESULT CVnClientObject::CallObject(const char* iface, const char* member, GVariant* arguments,
                                    std::shared_ptr<Remote>& object, bool noTimeout) const
{
    VnClientVariantPtr result;
    const HRESULT hr = CallValue(iface, member, arguments, result, noTimeout);
    // Adopted whatever the status says, so a reference that came with the reply is also released.
    // A path of "/" gives null.
    object = result ? Adopt(g_variant_get_string(result.get(), nullptr)) : nullptr;
    return hr;
}
