// The entries of an installed-state file and of an offer file, each in a list and a map.
#pragma once

#include "beacon/VnDownloadItem.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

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

private:
    CDownloadItemList installedList_;
    CDownloadItemMap installedMap_;
    CDownloadItemList offeredList_;
    CDownloadItemMap offeredMap_;
};
