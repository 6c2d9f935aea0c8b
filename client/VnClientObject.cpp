#include "client/VnClientObject.h"

#include "client/VnCallFailure.h"
#include "server/platform/VnDBusProtocol.h"

#include <gio/gio.h>

CVnClientObject::Remote::~Remote()
{
    // Fire and forget: no reply is awaited, and a server that has gone is no error here.
    g_dbus_connection_call(connection_->Raw(), server_.c_str(), path_.c_str(), VN_IFACE_UNKNOWN, "Release", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

std::string CVnClientObject::Path() const { return remote_ ? remote_->Path() : VN_NO_OBJECT_PATH; }

std::string CVnClientObject::ServerName() const { return remote_ ? remote_->Server() : ""; }

HRESULT CVnClientObject::CallMember(const char* interfaceName, const char* member, GVariant* arguments,
                                    GVariant** reply, bool noTimeout) const
{
    *reply = nullptr;
    if (!remote_) {
        if (arguments != nullptr)
            g_variant_unref(g_variant_ref_sink(arguments));
        return E_POINTER;
    }
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(remote_->Connection()->Raw(), remote_->Server().c_str(),
                                                   remote_->Path().c_str(), interfaceName, member, arguments, nullptr,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, noTimeout ? G_MAXINT : -1,
                                                   nullptr, &error);
    if (result == nullptr) {
        const HRESULT hr = VnRecordCallFailure(error);
        g_error_free(error);
        return hr;
    }
    GVariant* status = g_variant_get_child_value(result, 0);
    const HRESULT hr = g_variant_is_of_type(status, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(status) : E_UNEXPECTED;
    g_variant_unref(status);
    *reply = result;
    return hr;
}

std::shared_ptr<CVnClientObject::Remote> CVnClientObject::Adopt(const char* path) const
{
    if (!remote_ || path == nullptr || std::string(path) == VN_NO_OBJECT_PATH)
        return nullptr;
    return std::make_shared<Remote>(remote_->Connection(), remote_->Server(), path);
}

HRESULT CVnClientObject::GetIDsOfNames(const std::vector<std::string>& names, std::vector<std::int32_t>& dispIds) const
{
    dispIds.clear();
    std::vector<const gchar*> raw;
    for (const std::string& name : names)
        raw.push_back(name.c_str());
    GVariant* reply = nullptr;
    const HRESULT hr = CallMember(VN_IFACE_DISPATCH, "GetIDsOfNames",
                                  g_variant_new("(@as)", g_variant_new_strv(raw.data(), static_cast<gssize>(raw.size()))),
                                  &reply);
    if (reply == nullptr)
        return hr;
    GVariantIter* ids = nullptr;
    gint32 status = 0;
    g_variant_get(reply, "(iai)", &status, &ids);
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id))
        dispIds.push_back(id);
    g_variant_iter_free(ids);
    g_variant_unref(reply);
    return hr;
}

HRESULT CVnClientObject::Invoke(std::int32_t dispId, unsigned flags, const std::vector<VnVariant>& arguments,
                                VnVariant& result) const
{
    result = VnVariant{};
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (const VnVariant& argument : arguments)
        g_variant_builder_add_value(&builder, VnVariantToGVariant(argument));
    GVariant* reply = nullptr;
    const HRESULT hr = CallMember(VN_IFACE_DISPATCH, "Invoke",
                                  g_variant_new("(iu@av)", dispId, flags, g_variant_builder_end(&builder)), &reply,
                                  true);
    if (reply == nullptr)
        return hr;
    GVariant* value = g_variant_get_child_value(reply, 1);
    if (!VnVariantFromGVariant(value, result))
        result = VnVariant{};
    g_variant_unref(value);
    g_variant_unref(reply);
    return hr;
}

HRESULT CVnClientObject::CallValue(const char* iface, const char* member, GVariant* arguments, GVariant** value,
                                   bool noTimeout) const
{
    *value = nullptr;
    GVariant* reply = nullptr;
    const HRESULT hr = CallMember(iface, member, arguments, &reply, noTimeout);
    if (reply == nullptr)
        return hr;
    if (g_variant_n_children(reply) > 1)
        *value = g_variant_get_child_value(reply, 1);
    g_variant_unref(reply);
    return hr;
}

HRESULT CVnClientObject::CallStatus(const char* iface, const char* member, GVariant* arguments, bool noTimeout) const
{
    GVariant* reply = nullptr;
    const HRESULT hr = CallMember(iface, member, arguments, &reply, noTimeout);
    if (reply != nullptr)
        g_variant_unref(reply);
    return hr;
}

HRESULT CVnClientObject::CallString(const char* iface, const char* member, GVariant* arguments,
                                    std::string& value) const
{
    GVariant* result = nullptr;
    const HRESULT hr = CallValue(iface, member, arguments, &result);
    value.clear();
    if (result != nullptr) {
        value = g_variant_get_string(result, nullptr);
        g_variant_unref(result);
    }
    return hr;
}

HRESULT CVnClientObject::CallInt32(const char* iface, const char* member, GVariant* arguments, std::int32_t& value,
                                   bool noTimeout) const
{
    GVariant* result = nullptr;
    const HRESULT hr = CallValue(iface, member, arguments, &result, noTimeout);
    value = 0;
    if (result != nullptr) {
        value = g_variant_get_int32(result);
        g_variant_unref(result);
    }
    return hr;
}

HRESULT CVnClientObject::CallUInt32(const char* iface, const char* member, GVariant* arguments,
                                    std::uint32_t& value) const
{
    GVariant* result = nullptr;
    const HRESULT hr = CallValue(iface, member, arguments, &result);
    value = 0;
    if (result != nullptr) {
        value = g_variant_get_uint32(result);
        g_variant_unref(result);
    }
    return hr;
}

HRESULT CVnClientObject::CallFlag(const char* iface, const char* member, GVariant* arguments,
                                  std::int8_t& value) const
{
    GVariant* result = nullptr;
    const HRESULT hr = CallValue(iface, member, arguments, &result);
    value = 0;
    if (result != nullptr) {
        value = static_cast<std::int8_t>(g_variant_get_byte(result));
        g_variant_unref(result);
    }
    return hr;
}

HRESULT CVnClientObject::CallObject(const char* iface, const char* member, GVariant* arguments,
                                    std::shared_ptr<Remote>& object, bool noTimeout) const
{
    GVariant* result = nullptr;
    const HRESULT hr = CallValue(iface, member, arguments, &result, noTimeout);
    object.reset();
    if (result != nullptr) {
        object = Adopt(g_variant_get_string(result, nullptr));
        g_variant_unref(result);
    }
    return hr;
}
