// Reading update information files into entry lists, and what the entries resolve to.
#pragma once

#include "beacon/VnDownloadInfo.h"
#include "beacon/xml/VnXmlDocument.h"

#include <string>

inline constexpr const char* VN_DUPLICATE_ENTRY_MESSAGE =
    "Der Eintrag [%s] wird mehrfach in der Konfigurationsdatei verwendet!";
inline constexpr const char* VN_DUPLICATE_ENTRY_CAPTION = "Fehler in der Konfigurationsdatei";

// Loads every section of `file` as an entry into `list` and `map`, then groups them.
// 0; -1 null file, -2 null list (or map), -3 no such file, -4 out of memory, -5 bad grouping.
// A section named twice (any case) is loaded once and reported through the message handler.
int LoadUpdateFile(const char* file, CDownloadItemList* list, CDownloadItemMap* map);

// Turns every group head into a CDownloadItemGroup and moves the entries that name it under
// MyGroup into it. 0, -4 or -5.
int GroupEntries(CDownloadItemList& list, CDownloadItemMap& map);

// A folder or address from the registry joined with a relative part of a data file: one `/`
// between them, and every `\` of the part turned into `/`.
std::string VnJoinBaseAndPart(std::string base, const std::string& part);

// "/r<registry value path>;<rest>" becomes the value, a `/` and the rest; other texts stay.
std::string ResolveFileURL(const std::string& text);

// The entry's target folder for this machine, `/` between its parts (created one level deep
// when missing); empty when it names a subfolder of a registry value that is missing.
std::string ResolveDestination(const CDownloadItem& entry);

// A document whose root Update describes the entry.
CVnXmlDocument RenderEntryDocument(CDownloadItem& entry);
