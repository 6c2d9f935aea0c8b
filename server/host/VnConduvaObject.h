// The access object: the one object clients create. It owns the current connection settings,
// lets clients read and change them by key or as XML text, persists them, shows the
// configuration dialog, answers the version query and switches the server to immediate shutdown.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/settings/VnConfigData.h"

#include <memory>
#include <mutex>
#include <string>

// Custom extension interface of the access object (not part of the type library).
class IVnConduvaExtendable : public virtual IVnUnknown {
public:
    static constexpr const char* kInterfaceId = "{5C1E0D63-8A7B-4E2F-9D41-3B6A2F7C9E15}";

    virtual HRESULT AddPropertyPage(const std::shared_ptr<IVnUnknown>& page, std::int32_t positionHint) = 0;
    virtual HRESULT Reserved1(const VnVariant& argument) = 0;
    virtual HRESULT Reserved2(const VnVariant& first, const VnVariant& second) = 0;
};

class CVnConduvaObject : public IVnConduva {
public:
    // The sheet comes from the dialogs module (server/dialog). A replacement module, named with
    // SetDialogModuleName, exports this entry point instead: it runs a sheet modally on a working
    // copy of the record and returns 1 when the user saved changes.
    using ShowSheetFunction = int (*)(CConfigData* workingCopy, std::uint32_t parentWindow);
    static constexpr const char* kShowSheetEntry = "VnShowConfigurationSheet";

    // Starts from the built-in defaults and overlays them from the configuration file.
    CVnConduvaObject();
    // Hangs up a dial-up connection that a session of this process dialled.
    ~CVnConduvaObject() override;

    CVnConduvaObject(const CVnConduvaObject&) = delete;
    CVnConduvaObject& operator=(const CVnConduvaObject&) = delete;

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

    // The extension interface, as QueryInterface would hand it out.
    IVnConduvaExtendable& Extendable() { return m_extendable; }

    // A consistent copy of the current record, e.g. for a new session.
    CConfigData CopyConfiguration() const;
    bool IsConstructed() const { return m_constructed; }

    // A replacement sheet module, loaded by this name (a bare name goes through the loader's
    // search path); an empty name returns to the dialogs module.
    static void SetDialogModuleName(const std::string& name);

private:
    class XVnConduvaExtendable : public IVnConduvaExtendable {
    public:
        HRESULT AddPropertyPage(const std::shared_ptr<IVnUnknown>& page, std::int32_t positionHint) override;
        HRESULT Reserved1(const VnVariant& argument) override;
        HRESULT Reserved2(const VnVariant& first, const VnVariant& second) override;
    };

    // The caller holds m_lock.
    CConfigData& RecordLocked();

    // Serialises every access to the record: clients call concurrently.
    mutable std::mutex m_lock;
    std::unique_ptr<CConfigData> m_configuration;
    bool m_constructed = false;
    XVnConduvaExtendable m_extendable;
};

// The factory of the access object (the singleton class factory calls it once per process).
std::shared_ptr<CVnConduvaObject> CreateVnConduvaObject();

inline constexpr const char* VN_PRODUCT_VERSION = "1.73.02.0125";
