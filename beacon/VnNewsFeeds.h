// The news items of a product's feeds, and the per-user state of each item.
#pragma once

#include "beacon/xml/VnXmlNode.h"

#include <ctime>
#include <string>

inline constexpr const char* VN_RSS_SKELETON = "<?xml version='1.0' encoding='utf-8'?><rss><channel></channel></rss>";
inline constexpr const char* VN_READ_NEWS_ERROR =
    "Es trat ein Fehler beim Lesen der News f\xC3\xBCr das Produkt '%s' auf.\nFehler: %ld\n%s";
inline constexpr const char* VN_NEWS_STATE_ERROR = "Es trat ein Fehler bei SetNewsItemState auf.\n%s";

// Appends the titles and the valid, applicable items of the product's feeds to `channel`;
// `count` is the number of items appended. An XML error ends the walk with a message; what was
// appended stays. An item whose condition element is invalid is left out.
void ReadNews(CVnXmlNode& channel, const std::string& product, const std::string& category, bool includeRead,
              bool includeHidden, int& count);
void ReadNews(CVnXmlNode& channel, const std::string& product, const std::string& category, bool includeRead,
              bool includeHidden, int& count, std::time_t now);

// Records read / dontshow (-1: unchanged) for the item `guid` of the feed in the feed's state
// file. 0; E_INVALIDARG for an empty text, a missing feed or an unknown guid; the error's code
// after an XML error (shown through the message handler).
int RecordNewsItemState(const std::string& feedFile, const std::string& guid, int read, int dontshow);
