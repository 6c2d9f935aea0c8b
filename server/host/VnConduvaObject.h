// The access object: the one object that activation creates, shared by every client.
#pragma once

#include "server/idl/VnInterfaces.h"

#include <memory>

class CVnConduvaObject : public IVnConduva {
public:
    CVnConduvaObject();
    ~CVnConduvaObject() override;

    HRESULT ShowConfigurationDialog(OLE_HANDLE parent) override;
    HRESULT GetConfigurationValue(const std::string& name, std::string& value) override;
    HRESULT SetConfigurationValue(const std::string& name, const std::string& value) override;
    HRESULT CreateSession(OLE_HANDLE processHandle, OLE_HANDLE windowHandle, std::int32_t flags,
                          std::shared_ptr<IVnWebSession>& session) override;
    HRESULT GetInfo(const VnVariant& query, VnVariant& result) override;
    HRESULT GetExtensionInterface(const std::string& extensionIID, std::shared_ptr<IVnUnknown>& extension) override;
    HRESULT CheckShutdown(std::int8_t& result) override;
    HRESULT SaveConfiguration() override;
    HRESULT LoadConfiguration() override;
};

// The factory of the access object (the singleton class factory calls it once per process).
std::shared_ptr<CVnConduvaObject> CreateVnConduvaObject();

inline constexpr const char* VN_PRODUCT_VERSION = "1.73.02.0125";
