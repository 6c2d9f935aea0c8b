// The exported functions: argument and result conversion around the calls of VnBeaconCalls.
#include "beacon/vnbeacon.h"

#include "beacon/VnBeaconCalls.h"
#include "beacon/VnMessage.h"
#include "beacon/VnPatchdeskLauncher.h"
#include "platform/VnText.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The handle behind the exported documents: Publish allocates it and VnBeaconDocumentRelease
// deletes it, so callers hold a pointer without seeing the C++ type inside.
struct VnBeaconDocument {
    CVnXmlDocument document;
};

namespace {

// Layout of an automation string: the byte count, then the code units, then a zero unit.
VnBeaconString NewString(const std::string& utf8) noexcept
{
    try {
        const std::string units = VnUtf8ToUtf16Le(utf8);
        // malloc pairs with the free in VnBeaconFreeString. "Hi" needs 4 bytes for the count, 4
        // for its two units and 2 for the zero unit, 10 in all.
        auto* block = static_cast<std::uint8_t*>(std::malloc(sizeof(std::uint32_t) + units.size() + 2));
        if (block == nullptr)
            return nullptr;
        // Counts bytes and leaves out the zero unit; VnBeaconStringLength halves it.
        const auto bytes = static_cast<std::uint32_t>(units.size());
        std::memcpy(block, &bytes, sizeof bytes);
        std::memcpy(block + sizeof bytes, units.data(), units.size());
        block[sizeof bytes + units.size()] = 0;
        block[sizeof bytes + units.size() + 1] = 0;
        // The caller gets the address of the first unit; the count lies four bytes before it,
        // where BlockOf finds it.
        return reinterpret_cast<VnBeaconString>(block + sizeof bytes);
    } catch (...) {
        return nullptr;
    }
}

// Valid only for a non-null pointer that NewString returned; another address has no count in front
// of it.
std::uint8_t* BlockOf(VnBeaconString text)
{
    return reinterpret_cast<std::uint8_t*>(text) - sizeof(std::uint32_t);
}

// Hands a built document to the caller; an empty one is none.
void Publish(CVnXmlDocument& built, VnBeaconDocument** out)
{
    // Leaves *out as it is, so callers set it to null beforehand. A failed allocation below gives
    // null too.
    if (built.IsEmpty())
        return;
    *out = new (std::nothrow) VnBeaconDocument{std::move(built)};
}

} // namespace

extern "C" {

int IsLocalUpdateAvailable(const char* installedStateFile)
{
    return CallIsLocalUpdateAvailable(installedStateFile);
}

VnBeaconString GetUpdates(const char* installedStateFile, const char* offerFile, int includeAll, int reserved,
                          int dnloadOnly)
{
    return NewString(CallGetUpdates(installedStateFile, offerFile, includeAll, reserved, dnloadOnly));
}

VnBeaconString GetPakToDownload(const char* productFilter)
{
    return NewString(CallGetPakToDownload(productFilter));
}

int UpdateAsDownloaded(const char* entryName, const char* file, int value)
{
    // CallUpdateAsDownloaded has no catch of its own, and an exception must not cross into a C
    // caller.
    try {
        return CallUpdateAsDownloaded(entryName, file, value);
    } catch (...) {
        return -1;
    }
}

int UpdateAsUpdated(const char* entryName, const char* file, int value)
{
    try {
        return CallUpdateAsUpdated(entryName, file, value);
    } catch (...) {
        return -1;
    }
}

int UpdateStatus(const char* entryName, const char* state, const char* file)
{
    return CallUpdateStatus(entryName, state, file);
}

int GetUpdateInfos(const char* product, int* newsCount, int* updateCount, int* daysSinceCheck,
                   VnBeaconDocument** document)
{
    if (product == nullptr || *product == '\0')
        return E_INVALIDARG;
    // The document pointer is required, while the three count pointers may be null. A call refused
    // here leaves the counts untouched.
    if (document == nullptr)
        return E_INVALIDARG;
    *document = nullptr;
    CVnXmlDocument built;
    const int result = CallGetUpdateInfos(product, newsCount, updateCount, daysSinceCheck, &built);
    Publish(built, document);
    return result;
}

int ShowPatchdeskItem(int page, const char* product, const char* item)
{
    try {
        return LaunchPatchdesk(page, product != nullptr ? product : "", item != nullptr ? item : "");
    } catch (...) {
        return -2;
    }
}

int GetNews(const char* product, const char* category, VnBeaconDocument** document)
{
    if (product == nullptr || *product == '\0' || document == nullptr)
        return E_INVALIDARG;
    *document = nullptr;
    CVnXmlDocument built;
    // 0 can come with a null document: when no item was counted, or when a failure was reported by
    // message.
    const int result = CallGetNews(product, category, &built);
    Publish(built, document);
    return result;
}

int GetUpdateMode(void)
{
    return CallGetUpdateMode();
}

int SetNewsItemState(const char* feedFile, const char* guid, int read, int dontshow)
{
    return CallSetNewsItemState(feedFile, guid, read, dontshow);
}

int MergePak(const char* catalogue, const char* referenceCatalogue)
{
    return CallMergePak(catalogue, referenceCatalogue);
}

void VnBeaconFreeString(VnBeaconString text)
{
    if (text != nullptr)
        std::free(BlockOf(text));
}

// The length is in UTF-16 units, so a character stored as a surrogate pair counts as two. A null
// string has length 0.
uint32_t VnBeaconStringLength(VnBeaconString text)
{
    if (text == nullptr)
        return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, BlockOf(text), sizeof bytes);
    return bytes / 2;
}

VnBeaconString VnBeaconDocumentGetXml(VnBeaconDocument* document)
{
    if (document == nullptr)
        return nullptr;
    try {
        // Each call makes a new string that the caller frees with VnBeaconFreeString; it stays
        // valid after the document is released.
        return NewString(document->document.GetXml());
    } catch (...) {
        return nullptr;
    }
}

void VnBeaconDocumentRelease(VnBeaconDocument* document)
{
    // Deleting null does nothing, so a handle that was never filled may be passed.
    delete document;
}

void VnBeaconSetMessageHandler(VnBeaconMessageHandler handler, void* user)
{
    VnSetMessageHandler(handler, user);
}

} // extern "C"
