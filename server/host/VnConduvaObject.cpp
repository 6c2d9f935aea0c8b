#include "server/host/VnConduvaObject.h"

#include "server/host/VnConduvaModule.h"
#include "server/host/VnLog.h"

#include <cstdio>

namespace {

// VARIANT to text as the automation conversion does it.
std::string VariantText(const VnVariant& value)
{
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "";
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, double>) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.15g", v);
                return buffer;
            } else
                return std::to_string(v);
        },
        value);
}

}  // namespace

std::shared_ptr<CVnConduvaObject> CreateVnConduvaObject() { return std::make_shared<CVnConduvaObject>(); }

CVnConduvaObject::CVnConduvaObject() = default;
CVnConduvaObject::~CVnConduvaObject() = default;

HRESULT CVnConduvaObject::ShowConfigurationDialog(OLE_HANDLE) { return E_NOTIMPL; }

HRESULT CVnConduvaObject::GetConfigurationValue(const std::string&, std::string&) { return E_NOTIMPL; }

HRESULT CVnConduvaObject::SetConfigurationValue(const std::string&, const std::string&) { return E_NOTIMPL; }

HRESULT CVnConduvaObject::CreateSession(OLE_HANDLE, OLE_HANDLE, std::int32_t, std::shared_ptr<IVnWebSession>&)
{
    return E_NOTIMPL;
}

HRESULT CVnConduvaObject::GetInfo(const VnVariant& query, VnVariant& result)
{
    result = VariantText(query) == "Version" ? VnVariant(std::string(VN_PRODUCT_VERSION)) : VnVariant{};
    return S_OK;
}

HRESULT CVnConduvaObject::GetExtensionInterface(const std::string&, std::shared_ptr<IVnUnknown>& extension)
{
    extension.reset();
    return S_OK;
}

HRESULT CVnConduvaObject::CheckShutdown(std::int8_t& result)
{
    LogMessage("INFO: CVnConduvaObject::CheckShutdown executing...");
    CVnConduvaModule::Instance().SwitchToImmediateShutdown();
    result = 1;  // a client is calling, so the object is referenced
    return S_OK;
}

HRESULT CVnConduvaObject::SaveConfiguration() { return E_NOTIMPL; }

HRESULT CVnConduvaObject::LoadConfiguration() { return E_NOTIMPL; }
