/*
 * Compares the entries of an offer file with those of an installed state file and works out which
 * are still wanted. EvaluateUpdates runs the steps in a fixed order: CompareFiles loads both
 * files, sets the needed and updated flags and drops entries that don't apply, MarkDownloads sets
 * the download flags, SelectEntries picks the result, and the flags then go back into the offer
 * file. The selected pointers refer to entries owned by the CDownloadInfo object, so they last
 * only as long as its lists. RenderUpdateList turns such a selection into XML, and
 * CountLocalCopyUpdates uses a shorter comparison against a copy in another folder.
 */
#include "beacon/VnDownloadInfo.h"

#include "beacon/VnDownloadItemGroup.h"
#include "beacon/VnMessage.h"
#include "beacon/VnProfileString.h"
#include "beacon/VnUpdateFile.h"
#include "beacon/xml/VnXmlDocument.h"
#include "beacon/xml/VnXmlException.h"
#include "platform/VnFileSystem.h"
#include "platform/VnProfile.h"
#include "platform/VnText.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace {

CDownloadItem* Lookup(CDownloadItemMap& map, const std::string& section)
{
    const auto found = map.find(section);
    return found == map.end() ? nullptr : found->second;
}

// Guards the static_casts to CDownloadItemGroup; a group facing a plain entry is compared like a
// plain entry.
bool BothGroups(const CDownloadItem& a, const CDownloadItem& b)
{
    return a.IsGroup() && b.IsGroup();
}

// Wanted: newer than the installed entry, or that entry is not installed, and applicable here.
bool IsWanted(const CDownloadItem& offered, const CDownloadItem& installed)
{
    // With equal versions, say 12 and 12, the offer is wanted only if the installed entry is not
    // marked updated; 13 against 12 is wanted either way, as long as the entry applies.
    return (offered.GetDateVer() > installed.GetDateVer() || installed.IsUpdated() == 0) &&
           offered.IsApplicable() != 0;
}

// Keeps the two flags opposite: what is needed is not updated, and the reverse.
void MarkNeeded(CDownloadItem& entry, bool needed)
{
    entry.SetNeeded(needed ? 1 : 0);
    entry.SetUpdated(needed ? 0 : 1);
}

// The members of `group` (walked through nested groups) by their exact Section; the first
// member of a Section wins, as a walk from the start would find it.
std::unordered_map<std::string, const CDownloadItem*> MembersBySection(CDownloadItemGroup& group)
{
    std::unordered_map<std::string, const CDownloadItem*> members;
    // The walk moves the group's own cursor, so it must start with a reset and can't be nested in
    // another walk of the same group. The pointers are valid while the group lives.
    group.ResetCursor();
    for (CDownloadItem* member = group.CurrentMember(); member != nullptr;
         member = group.NextMember() ? group.CurrentMember() : nullptr)
        members.emplace(member->GetSection(), member);
    return members;
}

// LocalURL "/r<registry path>;<rest>": a slash starts the registry form only when the path
// holds no further slash, since "/run/..." is a folder here.
std::string LocalCopyFolder(const std::string& localURL)
{
    // Only the text before the first semicolon is searched for a second slash, so
    // "/rHKCU\Soft;a/b" is still the registry form while "/run/x" is a folder.
    const bool registryForm = localURL.size() >= 2 && localURL[0] == '/' && (localURL[1] == 'r' || localURL[1] == 'R') &&
                              localURL.substr(0, localURL.find(';')).find('/', 1) == std::string::npos;
    if (!registryForm)
        return localURL;
    const std::string rest = localURL.substr(2);
    const std::size_t semicolon = rest.find(';');
    // With no semicolon the count is npos, and substr takes the whole rest as the registry path.
    CVnProfileString value(rest.substr(0, semicolon), "");
    value.SetAbsolute();
    std::string folder;
    // The subfolder is the field between the first and second semicolon: with "/rHKCU\Soft;upd;x"
    // it is "upd", joined to the value that was read.
    if (value.ReadProfileValue() > 0) {
        folder = value.GetValue();
        // An empty value is no base for a subfolder (that would be one at the root).
        if (!folder.empty() && semicolon != std::string::npos)
            folder = VnJoinBaseAndPart(folder, rest.substr(semicolon + 1, rest.find(';', semicolon + 1) - semicolon - 1));
    }
    // When nothing usable was read, the text after "/r" serves as the folder itself.
    return folder.empty() ? rest : folder;
}

void LogFailedWriteBack(const char* offerFile, int error)
{
    VnLogError("CDownloadInfo::EvaluateUpdates", std::string("The flags Update and Download could not be written into \"") +
                                                     offerFile + "\"; the file stays as it was: " + std::strerror(error));
}

} // namespace

void CDownloadInfo::DeleteEntries()
{
    // The maps hold plain pointers to entries that the lists own, so they are emptied before the
    // entries go.
    installedMap_.clear();
    offeredMap_.clear();
    installedList_.clear();
    offeredList_.clear();
}

int CDownloadInfo::LoadBoth(const char* installedStateFile, const char* offerFile)
{
    if (installedStateFile == nullptr || offerFile == nullptr)
        return -1;
    // Clears the results of an earlier load, so that one object can be used again without mixing
    // entries.
    DeleteEntries();
    const int installed = LoadUpdateFile(installedStateFile, &installedList_, &installedMap_);
    // Negative load results pass to the caller unchanged; a successful load of both files gives 0.
    if (installed < 0)
        return installed;
    const int offered = LoadUpdateFile(offerFile, &offeredList_, &offeredMap_);
    return offered < 0 ? offered : 0;
}

void CDownloadInfo::RemoveOffered(std::size_t index)
{
    // The map key is read from the entry, so this must come before the list erases and destroys
    // it. Afterwards the index names the next entry, which is why callers don't advance after a
    // removal.
    offeredMap_.erase(offeredList_[index]->GetSection());
    offeredList_.erase(offeredList_.begin() + static_cast<std::ptrdiff_t>(index));
}

int CDownloadInfo::CompareFiles(const char* installedStateFile, const char* offerFile)
{
    if (const int loaded = LoadBoth(installedStateFile, offerFile); loaded < 0)
        return loaded;
    int count = 0;
    for (std::size_t i = 0; i < offeredList_.size();) {
        CDownloadItem& offered = *offeredList_[i];
        // Entries that are not regular stay in the list but are neither compared nor counted.
        if (!offered.IsRegularEntry()) {
            ++i;
            continue;
        }
        CDownloadItem* installed = Lookup(installedMap_, offered.GetSection());
        bool keep = true;
        if (installed != nullptr && BothGroups(offered, *installed)) {
            // Adds at most 1, however many members are wanted, since CompareGroups answers 0 or 1.
            // The group stays in the list in both cases.
            count += CompareGroups(static_cast<CDownloadItemGroup&>(offered),
                                   static_cast<CDownloadItemGroup&>(*installed));
        } else if (installed != nullptr) {
            const bool needed = IsWanted(offered, *installed);
            MarkNeeded(offered, needed);
            offered.SetState(nullptr, nullptr);
            // An entry that is up to date stays in the list if it applies here, so includeAll can
            // still select it; one that doesn't apply is removed.
            if (needed)
                ++count;
            else
                keep = offered.IsApplicable() != 0;
        } else if (offered.IsApplicable() != 0) {
            // A new entry is counted but keeps the flags it was loaded with, as there is nothing
            // to compare it to.
            ++count;
        } else {
            keep = false;
        }
        if (keep)
            ++i;
        else
            RemoveOffered(i);
    }
    return count;
}

// Returns whether a member is wanted, not how many. Collecting the installed members first saves
// walking that group again for each offered member.
int CDownloadInfo::CompareGroups(CDownloadItemGroup& offered, CDownloadItemGroup& installed)
{
    int changed = 0;
    const auto installedMembers = MembersBySection(installed);
    offered.ResetCursor();
    for (CDownloadItem* member = offered.CurrentMember(); member != nullptr;
         member = offered.NextMember() ? offered.CurrentMember() : nullptr) {
        const auto found = installedMembers.find(member->GetSection());
        const CDownloadItem* counterpart = found == installedMembers.end() ? nullptr : found->second;
        // A member is done only if its counterpart is at least as new and marked updated; an equal
        // version that isn't marked updated falls through and is needed when it applies.
        if (counterpart != nullptr && counterpart->GetDateVer() >= member->GetDateVer() &&
            counterpart->IsUpdated() == 1) {
            MarkNeeded(*member, false);
        } else if (member->IsApplicable() != 0) {
            MarkNeeded(*member, true);
            changed = 1;
        } else {
            // A member that doesn't apply is marked like a finished one, so it doesn't make the
            // group count as changed.
            MarkNeeded(*member, false);
        }
    }
    return changed;
}

int CDownloadInfo::MarkDownloads()
{
    // An empty list on either side is an error, also when CompareFiles has just removed the last
    // offered entry. EvaluateUpdates then stops before selecting or writing anything.
    if (installedList_.empty() || offeredList_.empty())
        return -1;
    int count = 0;
    for (const auto& entry : offeredList_) {
        CDownloadItem& offered = *entry;
        CDownloadItem* installed = offered.IsRegularEntry() ? Lookup(installedMap_, offered.GetSection()) : nullptr;
        // Entries without an installed counterpart keep the download flag they were loaded with.
        if (installed == nullptr)
            continue;
        if (BothGroups(offered, *installed)) {
            count += CompareGroups(static_cast<CDownloadItemGroup&>(offered),
                                   static_cast<CDownloadItemGroup&>(*installed));
        } else if ((installed->GetDateVer() >= offered.GetDateVer() && installed->IsDownloaded() != 0) ||
                   offered.IsApplicable() == 0) {
            // Also set for an entry that doesn't apply: either way there is nothing left to fetch.
            offered.SetDownloaded(1);
        } else {
            offered.SetDownloaded(0);
            ++count;
        }
    }
    return count;
}

CDownloadItem* CDownloadInfo::FindDnloadEntry()
{
    CDownloadItem* offered = Lookup(offeredMap_, "dnload");
    if (offered == nullptr || offered->IsValid() == 0)
        return nullptr;
    const CDownloadItem* installed = Lookup(installedMap_, "dnload");
    // The offer is passed over only if all of these hold. IsNeeded was set by CompareFiles, so
    // that has to run first.
    if (installed != nullptr && installed->GetDateVer() >= offered->GetDateVer() && offered->IsNeeded() == 0 &&
        installed->IsUpdated() == 1)
        return nullptr;
    return offered;
}

int CDownloadInfo::SelectEntries(std::vector<CDownloadItem*>& out, int includeAll, int dnloadOnly)
{
    if (dnloadOnly != 0) {
        // A pending dnload entry is returned alone, ahead of the others; without one the normal
        // selection below applies even though dnloadOnly is set.
        if (CDownloadItem* dnload = FindDnloadEntry()) {
            out.push_back(dnload);
            return 0;
        }
    }
    for (const auto& entry : offeredList_) {
        if (!entry->IsRegularEntry())
            continue;
        // A dnload entry that isn't needed is marked as done and left out, even with includeAll.
        if (entry->IsDnload() && entry->IsNeeded() == 0) {
            entry->WriteDownloaded(1, nullptr);
            entry->WriteUpdated(1, nullptr);
        } else if (includeAll != 0 || entry->IsNeeded() != 0) {
            out.push_back(entry.get());
        }
    }
    return 0;
}

int CDownloadInfo::EvaluateUpdates(std::vector<CDownloadItem*>& out, const char* installedStateFile,
                                   const char* offerFile, int includeAll, int dnloadOnly, bool* writeBackFailed)
{
    if (writeBackFailed != nullptr)
        *writeBackFailed = false;
    try {
        if (const int compared = CompareFiles(installedStateFile, offerFile); compared < 0)
            return compared;
        if (const int marked = MarkDownloads(); marked < 0)
            return marked;
        // Every flag below goes into the offer file: written once, when all are set.
        CVnProfileWriteBatch offerWrites(offerFile);
        SelectEntries(out, includeAll, dnloadOnly);
        // Only flags that are 1 are written; an entry at 0 leaves the file's value alone.
        for (const auto& entry : offeredList_) {
            if (entry->IsUpdated() == 1)
                entry->WriteUpdated(1, offerFile);
            if (entry->IsDownloaded() == 1)
                entry->WriteDownloaded(1, offerFile);
        }
        if (!offerWrites.Flush()) {
            // errno is read right after Flush, before another call can overwrite it.
            LogFailedWriteBack(offerFile, errno);
            if (writeBackFailed != nullptr)
                *writeBackFailed = true;
            // The selection stays in out here, unlike after an exception; writeBackFailed lets the
            // caller tell this -1 from the others.
            return -1;
        }
        return 0;
    } catch (...) {
        out.clear();
        return -1;
    }
}

int CountLocalUpdates(const char* installedStateFile, const char* copyFile, int countAll)
{
    CDownloadInfo info;
    // Unlike CompareFiles, the walk after this load sets no flags, and groups are judged by their
    // own version and state, not by their members.
    if (const int loaded = info.LoadBoth(installedStateFile, copyFile); loaded < 0)
        return loaded;
    int count = 0;
    for (std::size_t i = 0; i < info.offeredList_.size();) {
        CDownloadItem& offered = *info.offeredList_[i];
        if (!offered.IsRegularEntry()) {
            ++i;
            continue;
        }
        if (CDownloadItem* installed = Lookup(info.installedMap_, offered.GetSection())) {
            if (IsWanted(offered, *installed)) {
                ++count;
                // With countAll 0 the first wanted entry that has a counterpart ends the walk, so
                // the result then says whether there is an update, not how many.
                if (countAll == 0)
                    return count;
            }
            ++i;
        } else if (offered.IsApplicable() != 0) {
            ++count;
            ++i;
        } else {
            info.RemoveOffered(i);
        }
    }
    return count;
}

int CountLocalCopyUpdates(const std::string& installedStateFile)
{
    std::string localURL = VnGetProfileString("Header", "LocalURL", "", installedStateFile);
    VnTruncateUtf16Units(localURL, VN_LONGEST_VALUE);
    if (localURL.empty())
        return 0;
    // Accepts either kind of separator. A bare file name has no folder part and gives 0.
    const std::size_t slash = installedStateFile.find_last_of("\\/");
    if (slash == std::string::npos)
        return 0;
    // The copy carries the same file name in the LocalURL folder: for C:\state\prod.ini and
    // LocalURL D:\mirror, it is prod.ini in D:\mirror.
    const std::string copy = VnJoinBaseAndPart(LocalCopyFolder(localURL), installedStateFile.substr(slash + 1));
    if (!VnFileExists(copy))
        return 0;
    const int count = CountLocalUpdates(installedStateFile.c_str(), copy.c_str(), 0);
    // A load error, which is negative, counts as no update.
    return count > 0 ? count : 0;
}

std::string RenderUpdateList(const char* installedStateFile, const char* offerFile, int includeAll,
                             int dnloadOnly)
{
    CDownloadInfo info;
    std::vector<CDownloadItem*> selected;
    // A selection whose flags could not be stored is still the answer: the host loses no update.
    bool writeBackFailed = false;
    // A negative result clears the selection unless only the write back failed. info is declared
    // in this function because the selected pointers refer to its entries until the last one is
    // rendered.
    if (info.EvaluateUpdates(selected, installedStateFile, offerFile, includeAll, dnloadOnly, &writeBackFailed) < 0 &&
        !writeBackFailed)
        selected.clear();

    CVnXmlDocument document(CreateBuilderDocument());
    CVnXmlNode root = document.CreateElementNode("Updates", nullptr);
    for (CDownloadItem* entry : selected) {
        CVnXmlNode update = root.AddChildElement("Update", nullptr);
        update.AddChildElement("Section", entry->GetSection().c_str());
        update.AddChildElement("Name", entry->GetDisplayName().c_str());
        update.AddChildElement("Tooltip", entry->GetTooltip().c_str());
        update.AddChildElement("InfoText", entry->GetInfoText().c_str());
        update.AddChildElement("InfoFile", entry->GetInfoFile().c_str());
        update.AddChildElement("Size", entry->GetSizeKB());
        update.AddChildElement("DateVer", entry->GetDateVer());
        update.AddChildElement("FileURL", entry->GetFileURL().c_str());
        update.AddChildElement("File", entry->GetFile().c_str());
        // Writes the resolved destination, not the entry's raw text.
        update.AddChildElement("Destination", ResolveDestination(*entry).c_str());
        // Reduces both flags to 0 or 1, whatever non-zero value the entry holds.
        update.AddChildElement("Download", entry->IsDownloaded() != 0 ? 1 : 0);
        update.AddChildElement("Update", entry->IsUpdated() != 0 ? 1 : 0);
        update.AddChildElement("State", entry->GetState().c_str());
    }
    // The root is attached even with nothing selected, so the text then holds an empty Updates
    // element.
    document.DocumentNode().AppendChildNode(root);
    return document.GetXml();
}
