/*
 * Lets a group answer as if it were a single entry by combining its members. Size, Elster,
 * applicability, downloaded state and SetNeeded work on the considered members, while Update is
 * written to all members and to the head. The cursor methods walk the members depth first: call
 * ResetCursor, then read CurrentMember and advance with NextMember until it returns false.
 */
#include "beacon/VnDownloadItemGroup.h"

std::vector<CDownloadItem*> CDownloadItemGroup::ConsideredMembers() const
{
    // Members with Update 1, 0, 0 yield the last two; with 1, 1 they yield both. Without this
    // switch a fully updated group would consider nobody and report size 0.
    const bool all = IsUpdated() != 0;
    std::vector<CDownloadItem*> considered;
    for (const auto& member : members_)
        if (all || member->IsUpdated() == 0)
            considered.push_back(member.get());
    return considered;
}

std::string CDownloadItemGroup::GetSizeText()
{
    return std::to_string(GetSizeKB()) + " kB";
}

int CDownloadItemGroup::GetSizeKB()
{
    int sum = 0;
    for (CDownloadItem* member : ConsideredMembers())
        sum += member->GetSizeKB();
    return sum;
}

int CDownloadItemGroup::IsUpdated() const
{
    // A group without members counts as updated.
    for (const auto& member : members_)
        if (member->IsUpdated() == 0)
            return 0;
    return 1;
}

int CDownloadItemGroup::IsElster() const
{
    for (CDownloadItem* member : ConsideredMembers())
        if (member->IsElster() != 0)
            return 1;
    return 0;
}

int CDownloadItemGroup::IsApplicable() const
{
    for (CDownloadItem* member : ConsideredMembers())
        if (member->IsApplicable() == 0)
            return 0;
    return 1;
}

int CDownloadItemGroup::WriteUpdated(int value, const char* file)
{
    for (const auto& member : members_) {
        const int result = member->WriteUpdated(value, file);
        if (result < 0)
            return result;
    }
    // The head has a section of its own in the file, written last and only when no member reported
    // an error.
    return CDownloadItem::WriteUpdated(value, file);
}

void CDownloadItemGroup::SetUpdated(int value)
{
    for (const auto& member : members_)
        member->SetUpdated(value);
    CDownloadItem::SetUpdated(value);
}

void CDownloadItemGroup::SetNeeded(int value)
{
    for (CDownloadItem* member : ConsideredMembers())
        member->SetNeeded(value);
    // Sets the head's own field too, though IsNeeded asks only the members.
    CDownloadItem::SetNeeded(value);
}

int CDownloadItemGroup::IsNeeded() const
{
    for (const auto& member : members_)
        if (member->IsNeeded() != 0)
            return 1;
    return 0;
}

int CDownloadItemGroup::IsDownloaded() const
{
    for (CDownloadItem* member : ConsideredMembers())
        if (member->IsDownloaded() == 0)
            return 0;
    return 1;
}

int CDownloadItemGroup::IsValid() const
{
    return dateVer_ != 0 && section_ != myGroup_ ? 1 : 0;
}

void CDownloadItemGroup::ResetCursor()
{
    cursor_ = 0;
    for (const auto& member : members_)
        if (member->IsGroup())
            static_cast<CDownloadItemGroup*>(member.get())->ResetCursor();
}

CDownloadItem* CDownloadItemGroup::CurrentMember() const
{
    if (cursor_ >= members_.size())
        return nullptr;
    CDownloadItem* member = members_[cursor_].get();
    if (member->IsGroup()) {
        // A nested group that is empty or used up has no current member; the nested group itself
        // is returned then.
        if (CDownloadItem* inner = static_cast<CDownloadItemGroup*>(member)->CurrentMember())
            return inner;
    }
    return member;
}

bool CDownloadItemGroup::NextMember()
{
    if (cursor_ >= members_.size())
        return false;
    CDownloadItem* member = members_[cursor_].get();
    // The inner cursor moves first, the outer one only once the inner is exhausted: A, G{B, C}, D
    // is visited as A, B, C, D.
    if (member->IsGroup() && static_cast<CDownloadItemGroup*>(member)->NextMember())
        return true;
    ++cursor_;
    return cursor_ < members_.size();
}
