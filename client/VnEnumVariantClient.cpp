/*
 * Turns each enumerator operation into one remote call and passes its HRESULT back. The class adds
 * no fields of its own, so it tracks no position here.
 */
#include "client/VnEnumVariantClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnEnumVariantClient::Next(std::uint32_t celt, std::vector<VnVariant>& items) const
{
    VnClientVariantPtr result;
    const HRESULT hr = CallValue(VN_IFACE_ENUM_VARIANT, "Next", g_variant_new("(u)", celt), result);
    // Cleared even when the call failed, so items of an earlier batch don't linger; without a
    // result the count is 0 and the list stays empty.
    items.clear();
    const gsize count = result ? g_variant_n_children(result.get()) : 0;
    for (gsize index = 0; index < count; ++index) {
        VnVariant value;
        VnVariantFromGVariant(VnChildOf(result.get(), index).get(), value);
        items.push_back(std::move(value));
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

