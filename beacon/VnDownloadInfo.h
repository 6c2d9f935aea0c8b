// The entries of an installed-state file and of an offer file, each in a list and a map, and
// the comparison of the two.
#pragma once

#include "beacon/VnDownloadItem.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CDownloadItemGroup;

// The list owns its entries, in file order; the map finds them by Section.
using CDownloadItemList = std::vector<std::unique_ptr<CDownloadItem>>;
using CDownloadItemMap = std::map<std::string, CDownloadItem*>;

class CDownloadInfo {
public:
    CDownloadInfo() = default;
    CDownloadInfo(const CDownloadInfo&) = delete;
    CDownloadInfo& operator=(const CDownloadInfo&) = delete;

    // Deletes the entries of both lists and empties both lists and maps.
    void DeleteEntries();

    CDownloadItemList& InstalledList() { return installedList_; }
    CDownloadItemMap& InstalledMap() { return installedMap_; }
    CDownloadItemList& OfferedList() { return offeredList_; }
    CDownloadItemMap& OfferedMap() { return offeredMap_; }

    // Loads both files and sets Needed and Update of the offered entries; offered entries that
    // don't apply here and are not installed leave the list. The count of needed entries, or the
    // load's negative code (-1 for a null name).
    int CompareFiles(const char* installedStateFile, const char* offerFile);
    // 1 when a member of the offered group is needed.
    static int CompareGroups(CDownloadItemGroup& offered, CDownloadItemGroup& installed);
    // Sets Download of the offered entries that have an installed counterpart; the count still
    // to download, or -1 when either list is empty.
    int MarkDownloads();
    // The offered dnload entry when the update program's own download is wanted.
    CDownloadItem* FindDnloadEntry();
    // Appends the entries to hand out (not owned) to `out`; 0.
    int SelectEntries(std::vector<CDownloadItem*>& out, int includeAll, int dnloadOnly);
    // All of the above, then writes Update and Download (value 1) back into the offer file.
    // 0, a load error, or -1 for anything raised on the way. When only the write-back fails, the
    // file stays as it was, the failure is logged, `out` keeps the selection, -1 is returned and
    // `*writeBackFailed` (when given) is set.
    int EvaluateUpdates(std::vector<CDownloadItem*>& out, const char* installedStateFile, const char* offerFile,
                        int includeAll, int dnloadOnly, bool* writeBackFailed = nullptr);

private:
    int LoadBoth(const char* installedStateFile, const char* offerFile);
    void RemoveOffered(std::size_t index);

    friend int CountLocalUpdates(const char*, const char*, int);

    CDownloadItemList installedList_;
    CDownloadItemMap installedMap_;
    CDownloadItemList offeredList_;
    CDownloadItemMap offeredMap_;
};

// Needed offered entries of `copyFile` against `installedStateFile`, counted without setting or
// writing anything; with countAll 0 the count stops at the first needed matched entry.
int CountLocalUpdates(const char* installedStateFile, const char* copyFile, int countAll);

// The local copy check: the count of needed entries in the copy of the installed-state file in
// the folder its header names under LocalURL; 0 when there is none.
int CountLocalCopyUpdates(const std::string& installedStateFile);

// The update list document's markup: an Update element per selected entry under Updates.
std::string RenderUpdateList(const char* installedStateFile, const char* offerFile, int includeAll,
                             int dnloadOnly);
