/*
 * Loads the sections of an update file as download entries, groups them, and resolves the indirect
 * paths they carry. The list owns the entries while the map points at them by section, so each
 * step that replaces or moves an entry must keep both in step. Grouping runs in two passes after
 * loading: entries named as a group first become groups, then members move into them.
 * ResolveFileURL, ResolveDestination and RenderEntryDocument work on single texts or entries,
 * independent of the list.
 */
#include "beacon/VnUpdateFile.h"

#include "beacon/VnDownloadItemGroup.h"
#include "beacon/VnMessage.h"
#include "beacon/VnProfileString.h"
#include "beacon/VnRegistryString.h"
#include "platform/VnFileSystem.h"
#include "platform/VnProfile.h"
#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The size test comes first because the subtraction would wrap around for a shorter text.
bool EndsWithNoCase(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && VnEqualNoCase(text.substr(text.size() - tail.size()), tail);
}

// "<path>;<second>" split at its first `;` (a second `;` ends the second part).
std::pair<std::string, std::optional<std::string>> SplitRegistryForm(const std::string& rest)
{
    const std::size_t first = rest.find(';');
    if (first == std::string::npos)
        return {rest, std::nullopt};
    // For "A;Bin;x" first is 1 and second 5, so 5 - 1 - 1 = 3 characters give "Bin". "A;" yields
    // an empty second part, "A" none at all, and ResolveDestination treats the two differently.
    const std::size_t second = rest.find(';', first + 1);
    return {rest.substr(0, first),
            rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void ReportDuplicate(const std::string& name)
{
    char message[1024];
    // snprintf cuts a long name to fit and still ends the text.
    std::snprintf(message, sizeof message, VN_DUPLICATE_ENTRY_MESSAGE, name.c_str());
    VnShowMessage(VnMessageKind::Warning, VN_DUPLICATE_ENTRY_CAPTION, message);
}

bool TakesPartInGrouping(const CDownloadItem& entry)
{
    return !entry.IsDnload() && !entry.GetMyGroup().empty();
}

// Replaces each entry that another one names as its group with a group built from it. A name
// missing from the map, or an invalid group, ends with -5; heads already replaced stay groups.
int MakeGroupHeads(CDownloadItemList& list, CDownloadItemMap& map)
{
    // A head keeps its place in the list when it becomes a group.
    std::unordered_map<const CDownloadItem*, std::size_t> positions;
    for (std::size_t i = 0; i < list.size(); ++i)
        positions.emplace(list[i].get(), i);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!TakesPartInGrouping(*list[i]))
            continue;
        const auto found = map.find(list[i]->GetMyGroup());
        if (found == map.end())
            return -5;
        // Several members can share a head. This test must also come before the position lookup,
        // since `positions` still holds the address of the entry that was replaced.
        if (found->second->IsGroup())
            continue;
        const auto position = positions.find(found->second);
        if (position == positions.end())
            return -5;
        auto group = std::make_unique<CDownloadItemGroup>(*found->second);
        if (!group->IsValid())
            return -5;
        // The map must switch to the group before the assignment below destroys the old entry, or
        // it would point at freed memory.
        found->second = group.get();
        list[position->second] = std::move(group);
    }
    return 0;
}

// Members leave the list for their groups in list order; on a failure the entries from the
// failing one on stay in the list.
int MoveMembersIntoGroups(CDownloadItemList& list, CDownloadItemMap& map)
{
    CDownloadItemList kept;
    // With room for the whole list, push_back never reallocates, so keepTheRest cannot run out of
    // memory inside the catch block.
    kept.reserve(list.size());
    std::size_t i = 0;
    auto keepTheRest = [&] {
        for (; i < list.size(); ++i) {
            // The slot is empty when its entry was already moved out before AddMember threw.
            if (list[i])
                kept.push_back(std::move(list[i]));
        }
        list = std::move(kept);
    };
    try {
        for (; i < list.size(); ++i) {
            if (!TakesPartInGrouping(*list[i])) {
                kept.push_back(std::move(list[i]));
                continue;
            }
            // The map no longer knows members that have moved, so a later entry naming one of them
            // as its group ends with -5.
            const auto found = map.find(list[i]->GetMyGroup());
            if (found == map.end() || !found->second->IsGroup()) {
                keepTheRest();
                return -5;
            }
            auto* group = static_cast<CDownloadItemGroup*>(found->second);
            std::unique_ptr<CDownloadItem> member = std::move(list[i]);
            // The section must be read before the handover empties `member`. Erasing first also
            // leaves no map pointer to an entry that is lost if AddMember throws.
            map.erase(member->GetSection());
            group->AddMember(std::move(member));
        }
    } catch (...) {
        keepTheRest();
        throw;
    }
    // Here i has reached the end, so this only puts the kept entries back into the list.
    keepTheRest();
    return 0;
}

} // namespace

// Appends to the given list and map without clearing them. Negative results tell the causes apart:
// -1 no file name, -2 no list or map, -3 no such file, -4 out of memory, -5 a group that can't be
// formed. Entries loaded before a -4 or -5 are not rolled back.
int LoadUpdateFile(const char* file, CDownloadItemList* list, CDownloadItemMap* map)
{
    if (file == nullptr)
        return -1;
    if (list == nullptr || map == nullptr)
        return -2;
    if (!VnFileExists(file))
        return -3;
    try {
        // Every key of every entry comes from the file as it was at the first read.
        CVnProfileSnapshot snapshot(file);
        for (const std::string& name : VnGetProfileSectionNames(file)) {
            // The first section of a name wins. Entries that were in the map before the call count
            // too, so loading a second file into it reports names they share.
            if (map->count(VnFoldCase(name)) != 0) {
                ReportDuplicate(name);
                continue;
            }
            auto entry = std::make_unique<CDownloadItem>();
            if (entry->Load(file, name.c_str()) != 0)
                continue;
            // The pointer is taken before the move; it stays valid when the list grows, because
            // only the owning pointers are relocated.
            CDownloadItem* loaded = entry.get();
            list->push_back(std::move(entry));
            (*map)[loaded->GetSection()] = loaded;
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // Grouping has to wait for the whole file, since a member may stand before its group's head.
    return GroupEntries(*list, *map);
}

int GroupEntries(CDownloadItemList& list, CDownloadItemMap& map)
{
    try {
        const int result = MakeGroupHeads(list, map);
        // Members move only when every group named has a head.
        return result != 0 ? result : MoveMembersIntoGroups(list, map);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

// Drops one trailing separator of the base, so "/srv/app/" and "/srv/app" join alike. An empty
// base gives a path at the root, which callers must rule out if they don't want it.
std::string VnJoinBaseAndPart(std::string base, const std::string& part)
{
    if (!base.empty() && IsSeparator(base.back()))
        base.pop_back();
    return base + '/' + VnNativePath(part);
}

std::string ResolveFileURL(const std::string& text)
{
    // Only "/r" or "-r", in either case and with text behind it, is an indirect form; anything
    // else is returned as it stands.
    if (text.size() <= 2 || (text[0] != '/' && text[0] != '-') || (text[1] != 'r' && text[1] != 'R'))
        return text;
    // "/rHKLM\Software\Key\Pfad;setup" splits into the value path "HKLM\Software\Key\Pfad" and the
    // part "setup".
    const auto [path, second] = SplitRegistryForm(text.substr(2));
    CVnProfileString value(path, "");
    // The path already names the full key, so it must not be placed below
    // "Software\Varnel\Installiert".
    value.SetAbsolute();
    if (value.ReadProfileValue() <= 0)
        return text;
    return VnJoinBaseAndPart(value.GetValue(), second.value_or(""));
}

// "-X...", "_X..." and "/X..." name a folder indirectly. Here "/" also begins absolute paths:
// a text whose part before the first ";" holds a second "/" ("/srv/app") is a path.
bool IsDestinationMarker(const std::string& destination)
{
    if (destination.size() < 2)
        return false;
    if (destination[0] == '-' || destination[0] == '_')
        return true;
    // Only the part before ";" is searched, so "/RHKCU\Key\Pfad;sub/dir" is still a marker despite
    // its later slash.
    return destination[0] == '/' && destination.substr(0, destination.find(';')).find('/', 1) == std::string::npos;
}

// Turns an entry's destination into a folder path. R reads the registry, S and W stand for the
// system and Windows folders, and a text that is no marker is taken as the folder itself. Unlike
// ResolveFileURL, the R form goes through ReadRegistryString and so also accepts HKCR.
std::string ResolveDestination(const CDownloadItem& entry)
{
    const std::string destination = entry.GetDestination();
    std::string folder;
    if (IsDestinationMarker(destination)) {
        const char kind = destination[1];
        if (kind == 'R' || kind == 'r') {
            const auto [path, second] = SplitRegistryForm(destination.substr(2));
            folder = ReadRegistryString(path, "");
            // A program path stands for its folder; the text keeps its case, as file names here do.
            if (EndsWithNoCase(folder, "exe"))
                folder = FolderOf(folder);
            // A subfolder of a base that isn't there is no folder: never one at the root.
            if (second && folder.empty())
                return {};
            if (second)
                folder = VnJoinBaseAndPart(folder, *second);
        } else if (kind == 'S' || kind == 's') {
            folder = VnGetSpecialFolder(VnFolder::System);
        } else if (kind == 'W' || kind == 'w') {
            folder = VnGetSpecialFolder(VnFolder::Windows);
        }
    } else {
        folder = destination;
    }
    // An unknown marker letter, an empty destination or a failed lookup without a second part ends
    // up beside the file the entry came from.
    if (folder.empty())
        folder = FolderOf(entry.GetIniFile());
    folder = VnNativePath(folder);
    // mkdir makes the last level only, so the parent folder has to exist already.
    if (!folder.empty() && !VnFolderExists(folder))
        ::mkdir(folder.c_str(), 0777);
    return folder;
}

CVnXmlDocument RenderEntryDocument(CDownloadItem& entry)
{
    CVnXmlDocument document;
    // The root element must be there before children can be added to it.
    document.LoadXmlText("<Update/>");
    CVnXmlNode root = document.RootNode();
    root.AddChildElement("Section", entry.GetSection().c_str());
    root.AddChildElement("Name", entry.GetDisplayName().c_str());
    root.AddChildElement("Tooltip", entry.GetTooltip().c_str());
    root.AddChildElement("Size", entry.GetSizeKB());
    root.AddChildElement("InfoText", entry.GetInfoText().c_str());
    root.AddChildElement("InfoFile", entry.GetInfoFile().c_str());
    root.AddChildElement("FileURL", entry.GetFileURL().c_str());
    root.AddChildElement("DateVer", entry.GetDateVer());
    root.AddChildElement("File", entry.GetFile().c_str());
    root.AddChildElement("Destination", entry.GetDestination().c_str());
    root.AddChildElement("State", entry.GetState().c_str());
    root.AddChildElement("Severity", entry.GetSeverity().c_str());
    root.AddChildElement("Summary", entry.GetSummary().c_str());
    // These queries can return values other than 0 and 1; only exactly 1 is written as 1,
    // everything else as 0.
    root.AddChildElement("Download", entry.IsDownloaded() == 1 ? 1 : 0);
    root.AddChildElement("Update", entry.IsUpdated() == 1 ? 1 : 0);
    root.AddChildElement("Elster", entry.IsElster() == 1 ? 1 : 0);
    root.AddChildElement("WantDownload", entry.IsNeeded() == 1 ? 1 : 0);
    return document;
}
