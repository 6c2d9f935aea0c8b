/*
 * Answers client calls on one configuration record guarded by m_lock. The constructor fills the
 * record from the defaults and the stored file; calls by key read and change it in memory, and
 * SaveConfiguration or a confirmed dialog writes it out. The dialog and new sessions get copies,
 * so a sheet can stay open while other calls use the record. The sheet comes from the dialogs
 * loader or, when a module name has been set, from a library opened for that one call.
 */
#include "server/host/VnConduvaObject.h"

#include "server/dialog/VnDialogsModule.h"
#include "server/host/VnConduvaModule.h"
#include "platform/VnLog.h"
#include "server/host/VnWebSession.h"
#include "server/settings/VnConduvaConnectionManager.h"
#include "server/settings/VnConduvaXMLConfigManager.h"
#include "server/settings/VnConfigurationKeys.h"

#include <cstdio>
#include <dlfcn.h>

namespace {

// VARIANT to text as the automation conversion does it.
std::string VariantText(const VnVariant& value)
{
    // The branch is chosen at compile time. bool needs its own, since std::to_string would give 1
    // or 0; an alternative without a branch must be one that std::to_string accepts.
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
                // Fifteen significant digits hide binary rounding: 0.1 stays 0.1, where 17 digits
                // would show 0.10000000000000001. A long result such as -1.23456789012345e-308 has
                // 22 characters and fits.
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.15g", v);
                return buffer;
            } else
                return std::to_string(v);
        },
        value);
}

std::mutex g_dialogModuleLock;
std::string g_dialogModuleName;  // empty: the dialogs module through its loader

// Returns a copy, so the lock is not held while a library loads or a sheet is open.
std::string DialogModuleName()
{
    std::lock_guard guard(g_dialogModuleLock);
    return g_dialogModuleName;
}

// unique_ptr does not call its deleter for a null handle, so a failed dlopen never reaches
// dlclose.
struct ModuleCloser {
    void operator()(void* module) const { ::dlclose(module); }
};
using ModuleHandle = std::unique_ptr<void, ModuleCloser>;

// The dialogs pull in a widget toolkit that must not be unloaded again, hence RTLD_NODELETE.
HRESULT LoadSheetFunction(ModuleHandle& module, CVnConduvaObject::ShowSheetFunction& showSheet)
{
    const std::string name = DialogModuleName();
    // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, and not in the
    // middle of a dialog.
    module.reset(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!module) {
        const std::string message = "Cannot load the dialog module " + name + ".";
        LogMessage(VN_LOG_ERROR, "CVnConduvaObject::ShowConfigurationDialog", message.c_str());
        return VN_E_LIBRARY_MISSING;
    }
    showSheet = reinterpret_cast<CVnConduvaObject::ShowSheetFunction>(
        ::dlsym(module.get(), CVnConduvaObject::kShowSheetEntry));
    if (!showSheet) {
        const std::string message = std::string("The dialog module has no entry point ")
                                    + CVnConduvaObject::kShowSheetEntry + ".";
        LogMessage(VN_LOG_ERROR, "CVnConduvaObject::ShowConfigurationDialog", message.c_str());
        return VN_E_LIBRARY_MISSING;
    }
    return S_OK;
}

}  // namespace

std::shared_ptr<CVnConduvaObject> CreateVnConduvaObject() { return std::make_shared<CVnConduvaObject>(); }

void CVnConduvaObject::SetDialogModuleName(const std::string& name)
{
    std::lock_guard guard(g_dialogModuleLock);
    g_dialogModuleName = name;
}

CVnConduvaObject::CVnConduvaObject() : m_configuration(std::make_unique<CConfigData>(CConfigData::Defaults()))
{
    // A missing or broken file leaves the defaults; the manager has logged why.
    CVnConduvaXMLConfigManager::RemoveStaleTemporaryFiles();
    CVnConduvaXMLConfigManager manager;
    manager.LoadConfiguration(*m_configuration);
    m_constructed = true;
}

CVnConduvaObject::~CVnConduvaObject() { HangUpRememberedConnection(); }

// The caller must hold m_lock for as long as it uses the reference. A missing record is replaced
// by a default-constructed one, not by CConfigData::Defaults().
CConfigData& CVnConduvaObject::RecordLocked()
{
    if (!m_configuration)
        m_configuration = std::make_unique<CConfigData>();
    return *m_configuration;
}

CConfigData CVnConduvaObject::CopyConfiguration() const
{
    std::lock_guard guard(m_lock);
    // Being const, this does not create a missing record but hands back an empty one.
    return m_configuration ? *m_configuration : CConfigData();
}

namespace {

// Runs the sheet modally on the working copy; saved tells whether the user saved. Fails when no
// sheet can be shown at all.
HRESULT RunSheet(CConfigData& workingCopy, OLE_HANDLE parent, bool& saved)
{
    saved = false;
    if (DialogModuleName().empty()) {
        // A refused sheet is a success with saved still false; only an unavailable one goes on to
        // the error below.
        switch (CVnDialogsModule::Instance().ShowPropertySheet(workingCopy, parent)) {
        case VnDialogAnswer::Confirmed: saved = true; return S_OK;
        case VnDialogAnswer::Refused: return S_OK;
        case VnDialogAnswer::Unavailable: break;
        }
        LogMessage(VN_LOG_ERROR, "CVnConduvaObject::ShowConfigurationDialog",
                   "No dialog can be shown: there is no display, or the dialogs module is missing.");
        return VN_E_LIBRARY_MISSING;
    }
    // Lives until the function returns, so the library stays open while its sheet runs.
    ModuleHandle module;
    CVnConduvaObject::ShowSheetFunction showSheet = nullptr;
    if (const HRESULT loaded = LoadSheetFunction(module, showSheet); FAILED(loaded))
        return loaded;
    // Any answer but 1 counts as not saved, and the caller then drops the working copy with its
    // edits.
    saved = showSheet(&workingCopy, parent) == 1;
    return S_OK;
}

}  // namespace

HRESULT CVnConduvaObject::ShowConfigurationDialog(OLE_HANDLE parent)
{
    // The sheet runs without the lock so that other clients' calls go on meanwhile.
    CConfigData workingCopy = CopyConfiguration();
    bool saved = false;
    // A cancelled sheet ends here with S_OK, leaving record and file untouched.
    if (const HRESULT shown = RunSheet(workingCopy, parent, saved); FAILED(shown) || !saved)
        return shown;

    std::lock_guard guard(m_lock);
    // The whole record is replaced, not merged: a value that another client set while the sheet
    // was open gives way to the one in the copy. The new record stays in force even when the save
    // fails.
    RecordLocked() = workingCopy;
    CVnConduvaXMLConfigManager manager;
    manager.SaveConfiguration(*m_configuration);  // a failure is logged, not reported
    return S_OK;
}

HRESULT CVnConduvaObject::GetConfigurationValue(const std::string& name, std::string& value)
{
    std::lock_guard guard(m_lock);
    return CVnConfigurationKeys::GetValue(RecordLocked(), name, value, "CVnConduvaObject::GetConfigurationValue");
}

HRESULT CVnConduvaObject::SetConfigurationValue(const std::string& name, const std::string& value)
{
    std::lock_guard guard(m_lock);
    return CVnConfigurationKeys::SetValue(RecordLocked(), name, value, "CVnConduvaObject::SetConfigurationValue");
}

HRESULT CVnConduvaObject::CreateSession(OLE_HANDLE processHandle, OLE_HANDLE windowHandle, std::int32_t flags,
                                        std::shared_ptr<IVnWebSession>& session)
{
    std::shared_ptr<CVnWebSession> created;
    try {
        created = std::make_shared<CVnWebSession>();
    } catch (const std::bad_alloc&) {
        // session is left as the caller passed it in this case.
        return E_OUTOFMEMORY;
    }
    // The caller holds the session even when its preparation fails.
    session = created;
    // The session gets a snapshot taken under the lock, so later changes to the record do not
    // reach it through this argument.
    return created->SetParams(processHandle, windowHandle, CopyConfiguration(), flags);
}

HRESULT CVnConduvaObject::GetInfo(const VnVariant& query, VnVariant& result)
{
    // The match is exact and case-sensitive. Any other query gives an empty variant, still with
    // S_OK.
    result = VariantText(query) == "Version" ? VnVariant(std::string(VN_PRODUCT_VERSION)) : VnVariant {};
    return S_OK;
}

HRESULT CVnConduvaObject::GetExtensionInterface(const std::string&, std::shared_ptr<IVnUnknown>& extension)
{
    // Every identifier gets a null pointer with S_OK, so callers must test the pointer and not the
    // result.
    extension.reset();
    return S_OK;
}

HRESULT CVnConduvaObject::CheckShutdown(std::int8_t& result)
{
    LogMessage("%s", "INFO: CVnConduvaObject::CheckShutdown executing...");
    // Nothing here switches back, so this holds for all clients until the process ends.
    CVnConduvaModule::Instance().SwitchToImmediateShutdown();
    result = 1;  // a client is calling, so the object is referenced
    return S_OK;
}

HRESULT CVnConduvaObject::SaveConfiguration()
{
    // Held across the file write, so the record can't change halfway through it.
    std::lock_guard guard(m_lock);
    CVnConduvaXMLConfigManager manager;
    return manager.SaveConfiguration(RecordLocked());
}

HRESULT CVnConduvaObject::LoadConfiguration()
{
    // The file is read into the live record; the lock keeps other calls from seeing it half
    // loaded.
    std::lock_guard guard(m_lock);
    CVnConduvaXMLConfigManager manager;
    return manager.LoadConfiguration(RecordLocked());
}

// Like the two reserved calls below, this ignores its arguments and refuses, so a page passed in
// is not kept.
HRESULT CVnConduvaObject::XVnConduvaExtendable::AddPropertyPage(const std::shared_ptr<IVnUnknown>&, std::int32_t)
{
    return E_UNEXPECTED;
}

HRESULT CVnConduvaObject::XVnConduvaExtendable::Reserved1(const VnVariant&) { return E_UNEXPECTED; }

HRESULT CVnConduvaObject::XVnConduvaExtendable::Reserved2(const VnVariant&, const VnVariant&)
{
    return E_UNEXPECTED;
}
