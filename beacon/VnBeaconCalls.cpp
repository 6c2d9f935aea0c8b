/*
 * Answers the library's requests by turning null texts into empty ones and handing the work to the
 * catalogue, news and settings functions; where a call catches exceptions, it turns them into the
 * result that stands for failure in that request. The two calls that gather XML build it in a
 * local document and give it out only once it is complete. The counts of the update summary go out
 * step by step instead, so they can be filled while the document stays empty. The flag writers
 * don't catch exceptions; their exported wrappers do.
 */
#include "beacon/VnBeaconCalls.h"

#include "beacon/VnDownloadInfo.h"
#include "beacon/VnInstalledProducts.h"
#include "beacon/VnMessage.h"
#include "beacon/VnNewsFeeds.h"
#include "beacon/VnPatchdeskSettings.h"
#include "beacon/VnUpdateFile.h"
#include "beacon/xml/VnComError.h"
#include "platform/VnHResult.h"
#include "platform/VnProfile.h"
#include "platform/VnText.h"

#include <cstring>
#include <vector>

namespace {

// Building a std::string from a null pointer is undefined behaviour, so null becomes an empty text
// first.
std::string Text(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// A single character counts as missing: "a" fails and "ab" passes.
bool LongerThanOne(const char* text)
{
    return text != nullptr && std::strlen(text) > 1;
}

// The entry name is the section of the profile file. 0 tells that both texts passed the length
// check and the write was issued.
int WriteEntryFlag(const char* entryName, const char* file, const char* key, int value)
{
    if (!LongerThanOne(entryName) || !LongerThanOne(file))
        return -1;
    VnWritePrivateProfileString(entryName, key, std::to_string(value).c_str(), file);
    return 0;
}

// The markup a failed evaluation hands out: the root element alone.
constexpr const char* kEmptyUpdates = "<Updates/>\n";

// The pushed catalogue entries of the product that still concern the host.
int AppendCatalogueUpdates(CVnXmlNode& rss, const std::string& product)
{
    CDownloadItemList list;
    if (FindProductPak(product, list) != 1)
        return 0;
    // Added only after the product was found: an unknown product leaves no Updates element, a
    // known one with nothing to list leaves an empty one.
    CVnXmlNode updates = rss.AddChildElement("Updates", nullptr);
    int count = 0;
    for (const auto& entry : list) {
        if (entry->IsApplicable() == 0 || VnEqualNoCase(entry->GetSection(), "header") ||
            VnEqualNoCase(entry->GetSection(), "konfiguration"))
            continue;
        // An entry already marked updated drops out here only when it has no Run text; one with a
        // Run text stays listed.
        if (entry->GetRun().empty() && entry->IsUpdated() != 0)
            continue;
        updates.AppendChildNode(RenderEntryDocument(*entry).RootNode());
        ++count;
    }
    return count;
}

} // namespace

int CallIsLocalUpdateAvailable(const char* installedStateFile)
{
    try {
        return CountLocalCopyUpdates(Text(installedStateFile)) > 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::string CallGetUpdates(const char* installedStateFile, const char* offerFile, int includeAll, int /*reserved*/,
                           int dnloadOnly)
{
    try {
        const std::string installed = Text(installedStateFile);
        const std::string offer = Text(offerFile);
        return RenderUpdateList(installed.c_str(), offer.c_str(), includeAll, dnloadOnly);
    } catch (...) {
        return kEmptyUpdates;
    }
}

std::string CallGetPakToDownload(const char* productFilter)
{
    try {
        return RenderPakList(Text(productFilter));
    } catch (...) {
        return "<paks/>";
    }
}

int CallUpdateAsDownloaded(const char* entryName, const char* file, int value)
{
    return WriteEntryFlag(entryName, file, "Download", value);
}

int CallUpdateAsUpdated(const char* entryName, const char* file, int value)
{
    return WriteEntryFlag(entryName, file, "Update", value);
}

int CallUpdateStatus(const char* entryName, const char* state, const char* file)
{
    return LongerThanOne(entryName) && LongerThanOne(state) && LongerThanOne(file) ? 0 : -1;
}

int CallGetUpdateInfos(const char* product, int* newsCount, int* updateCount, int* daysSinceCheck,
                       CVnXmlDocument* document)
{
    const std::string key = Text(product);
    if (key.empty())
        return E_INVALIDARG;
    if (document != nullptr)
        *document = CVnXmlDocument();
    int news = 0;
    int updates = 0;
    int days = 0;
    // Captures by reference, so each call hands out the counts as they stand. If ReadNews throws
    // after three catalogue entries were listed, the caller keeps updateCount 3, newsCount 0 and
    // daysSinceCheck 0.
    auto publish = [&] {
        if (newsCount != nullptr)
            *newsCount = news;
        if (updateCount != nullptr)
            *updateCount = updates;
        if (daysSinceCheck != nullptr)
            *daysSinceCheck = days;
    };
    // Zeroes the caller's counts before the work that can throw, so old values don't pass for
    // results.
    publish();
    try {
        CVnXmlDocument built;
        built.LoadXmlText(VN_RSS_SKELETON);
        CVnXmlNode rss = built.RootNode();
        updates = AppendCatalogueUpdates(rss, key);
        publish();
        CVnXmlNode channel = built.SelectSingle("channel");
        ReadNews(channel, key, "", false, false, news);
        publish();
        days = VnPatchdesk::GetDaysSinceLastCheck();
        publish();
        CVnXmlNode info = rss.AddChildElement("Info", nullptr);
        info.AddChildElement("Updates", updates);
        info.AddChildElement("News", news);
        info.AddChildElement("Days", days);
        if (document != nullptr)
            *document = built;
    } catch (const CVnComError& error) {
        VnShowMessage(VnMessageKind::Plain, VN_APP_TITLE, error.Description().c_str());
    } catch (...) {
        VnShowMessage(VnMessageKind::Plain, VN_APP_TITLE, "Unexpected error");
    }
    // A caught failure ends here with 0 as well; the message and the empty document are what tell
    // it apart.
    return 0;
}

int CallGetNews(const char* product, const char* category, CVnXmlDocument* document)
{
    const std::string key = Text(product);
    if (key.empty())
        return E_INVALIDARG;
    if (document != nullptr)
        *document = CVnXmlDocument();
    try {
        CVnXmlDocument built;
        built.LoadXmlText(VN_RSS_SKELETON);
        CVnXmlNode channel = built.SelectSingle("channel");
        int count = 0;
        ReadNews(channel, key, Text(category), true, true, count);
        // Without a counted item the caller's document stays empty, which the export turns into a
        // null handle.
        if (count > 0 && document != nullptr)
            *document = built;
    } catch (const CVnComError& error) {
        VnShowMessage(VnMessageKind::Plain, VN_APP_TITLE, error.Description().c_str());
    } catch (...) {
        VnShowMessage(VnMessageKind::Plain, VN_APP_TITLE, "Unexpected error");
    }
    return 0;
}

int CallGetUpdateMode()
{
    return VnPatchdesk::GetUpdateMode();
}

int CallSetNewsItemState(const char* feedFile, const char* guid, int read, int dontshow)
{
    try {
        return RecordNewsItemState(Text(feedFile), Text(guid), read, dontshow);
    } catch (...) {
        return E_FAIL;
    }
}

int CallMergePak(const char* catalogue, const char* referenceCatalogue)
{
    try {
        CDownloadInfo info;
        // The selected pointers belong to info and end with it, so the list is not handed on; what
        // remains of the call is the flags in the catalogue file.
        std::vector<CDownloadItem*> discarded;
        const std::string offer = Text(catalogue);
        const std::string reference = Text(referenceCatalogue);
        // The reference catalogue plays the installed state and the catalogue plays the offer, so
        // the two arguments change places here.
        return info.EvaluateUpdates(discarded, reference.c_str(), offer.c_str(), 1, 0);
    } catch (...) {
        return -1;
    }
}
