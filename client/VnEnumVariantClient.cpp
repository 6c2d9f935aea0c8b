#include "client/VnEnumVariantClient.h"

#include "server/platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnEnumVariantClient::Next(std::uint32_t celt, std::vector<VnVariant>& items) const
{
    GVariant* result = nullptr;
    const HRESULT hr = CallValue(VN_IFACE_ENUM_VARIANT, "Next", g_variant_new("(u)", celt), &result);
    items.clear();
    if (result != nullptr) {
        const gsize count = g_variant_n_children(result);
        for (gsize index = 0; index < count; ++index) {
            GVariant* item = g_variant_get_child_value(result, index);
            VnVariant value;
            VnVariantFromGVariant(item, value);
            items.push_back(std::move(value));
            g_variant_unref(item);
        }
        g_variant_unref(result);
    }
    return hr;
}

HRESULT CVnEnumVariantClient::Skip(std::uint32_t celt) const
{
    return CallStatus(VN_IFACE_ENUM_VARIANT, "Skip", g_variant_new("(u)", celt));
}

HRESULT CVnEnumVariantClient::Reset() const
{
    return CallStatus(VN_IFACE_ENUM_VARIANT, "Reset", nullptr);
}

HRESULT CVnEnumVariantClient::Clone(CVnEnumVariantClient& copy) const
{
    return CallObjectAs(VN_IFACE_ENUM_VARIANT, "Clone", nullptr, copy);
}

