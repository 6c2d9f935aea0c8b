// A group entry: the head section of a group with the entries that name it under MyGroup.
#pragma once

#include "beacon/VnDownloadItem.h"

#include <memory>
#include <vector>

class CDownloadItemGroup : public CDownloadItem {
public:
    CDownloadItemGroup() = default;
    // A group made from its head entry: every field copied.
    explicit CDownloadItemGroup(const CDownloadItem& head) : CDownloadItem(head) {}

    const char* GetRuntimeClassName() const override { return "CDownloadItemGroup"; }
    bool IsGroup() const override { return true; }

    std::string GetSizeText() override;
    int GetSizeKB() override;
    std::string GetFileURL() const override { return {}; }
    std::string GetFile() const override { return {}; }
    std::string GetDestination() const override { return {}; }
    int IsUpdated() const override;
    int IsElster() const override;
    int IsApplicable() const override;
    int WriteUpdated(int value, const char* file) override;
    void SetUpdated(int value) override;
    void SetNeeded(int value) override;
    int IsNeeded() const override;
    int IsDownloaded() const override;
    int IsValid() const override;

    void AddMember(std::unique_ptr<CDownloadItem> member) { members_.push_back(std::move(member)); }
    const std::vector<std::unique_ptr<CDownloadItem>>& Members() const { return members_; }

    // Member iteration; nested groups are walked through their own members.
    void ResetCursor();
    CDownloadItem* CurrentMember() const;
    bool NextMember();

private:
    // All members when the group is updated, otherwise the members not yet updated.
    std::vector<CDownloadItem*> ConsideredMembers() const;

    std::vector<std::unique_ptr<CDownloadItem>> members_;
    std::size_t cursor_ = 0;
};
