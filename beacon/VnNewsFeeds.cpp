/*
 * Collects the news items to show from a product's stored feeds and records the user's marks on
 * them. ReadNews goes from the product's index file to each stored feed, loads that feed's
 * separate state file and appends the items that pass the date, condition and state checks to the
 * caller's channel. RecordNewsItemState writes the read and dontshow marks that a later ReadNews
 * checks. The guid ties an item to its marks, and the feedurl attribute tells which feed file the
 * item came from.
 */
#include "beacon/VnNewsFeeds.h"

#include "beacon/VnConditions.h"
#include "beacon/VnMessage.h"
#include "beacon/VnPatchdeskSettings.h"
#include "beacon/VnRegistryString.h"
#include "beacon/xml/VnComError.h"
#include "beacon/xml/VnXmlDocument.h"
#include "beacon/xml/VnXmlException.h"
#include "platform/VnFileSystem.h"

#include <cstdio>
#include <optional>

namespace {

// The stored feed: the folder the registry value names, joined with the file name of the Url.
std::string StoredFeedPath(const CVnXmlNode& feed)
{
    const CVnXmlNode url = feed.SelectSingle("Url");
    const CVnXmlNode destination = feed.SelectSingle("RegistryDestination");
    if (url.IsEmpty() || destination.IsEmpty())
        return {};
    const std::string address = url.GetNodeText();
    // "news/a.rss" gives "a.rss". An address that ends in a slash gives an empty name and so no
    // path.
    const std::size_t slash = address.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? address : address.substr(slash + 1);
    const std::string folder = ReadRegistryString(destination.GetNodeText(), "");
    if (folder.empty() || name.empty())
        return {};
    return VnJoinPath(folder, name);
}

// The feed's state document; empty without state. Only a state file that was read and found
// damaged is deleted; one that can't be read at all (no permission, a folder in its place) still
// holds the user's marks, so it stays and the feed is read without them.
CVnXmlDocument LoadFeedState(const std::string& feedPath)
{
    CVnXmlDocument state;
    const std::string path = VnPatchdesk::GetFeedStatePath(feedPath);
    if (path.empty() || !VnPathExists(path))
        return state;
    try {
        state.LoadXmlFile(path.c_str());
    } catch (const CVnComError& error) {
        if (VnIsFileReadError(error.Error())) {
            VnLogError("ReadNews", "The feed \"" + feedPath + "\" is read without its state; the state file stays. " +
                                       error.Description());
        } else {
            VnLogError("ReadNews", "The damaged news state file \"" + path + "\" is deleted. " + error.Description());
            std::remove(VnNativePath(path).c_str());
        }
        // Returns a fresh empty document rather than `state`, which a failed load may have left
        // half filled.
        return CVnXmlDocument();
    }
    return state;
}

// A missing date and one that can't be parsed both give none, which IsShown treats as no limit on
// that side.
std::optional<std::int64_t> DateOf(const CVnXmlNode& item, const char* child)
{
    const CVnXmlNode node = item.SelectSingle("%s", child);
    if (node.IsEmpty())
        return std::nullopt;
    const auto parsed = VnPatchdesk::ParseLocalDateTime(node.GetNodeText());
    if (!parsed)
        return std::nullopt;
    return VnPatchdesk::WallClockSeconds(*parsed);
}

bool ConditionHolds(const CVnXmlNode& item)
{
    const CVnXmlNode condition = item.SelectSingle("if");
    // An item without a condition concerns every machine.
    if (condition.IsEmpty())
        return true;
    try {
        return EvaluateCondition(condition);
    } catch (const CVnComError&) {
        return false; // an invalid condition concerns no machine
    }
}

bool HiddenByState(const CVnXmlDocument& state, const CVnXmlNode& item, bool includeRead, bool includeHidden)
{
    const CVnXmlNode guid = item.SelectSingle("guid");
    // Without a guid no marks can be looked up, so the item is hidden. This is reached only when a
    // state document exists; without one such an item can be shown.
    if (guid.IsEmpty())
        return true;
    const std::string literal = VnXPathLiteral(guid.GetNodeText());
    const CVnXmlNode recorded = state.SelectSingle("channel/item[guid = %s]", literal.c_str());
    if (recorded.IsEmpty())
        return false;
    // Each option lifts only its own mark. With read 1 and dontshow 0 the item is hidden unless
    // includeRead is set; with both marks at 1 it takes both options to show it.
    return (!includeRead && !recorded.SelectSingle("read[.='1']").IsEmpty()) ||
           (!includeHidden && !recorded.SelectSingle("dontshow[.='1']").IsEmpty());
}

bool IsShown(const CVnXmlNode& item, const CVnXmlDocument& state, std::int64_t now, bool includeRead,
             bool includeHidden)
{
    // Both limits are inclusive: an item is shown at the very second of "von" and still at that of
    // "bis".
    if (const auto from = DateOf(item, "von"); from && now < *from)
        return false;
    if (const auto until = DateOf(item, "bis"); until && now > *until)
        return false;
    if (!ConditionHolds(item))
        return false;
    return state.IsEmpty() || !HiddenByState(state, item, includeRead, includeHidden);
}

std::string ItemSelection(const std::string& category)
{
    // Items lie either directly in the channel or in its quill2 element; the union fetches both
    // with one query.
    if (category.empty())
        return "channel/item|channel/quill2/item";
    const std::string literal = VnXPathLiteral(category);
    return "channel/item[category=" + literal + "]|channel/quill2/item[category=" + literal + "]";
}

void ShowFormatted(const char* format, const std::string& a, long step, const std::string& description)
{
    // The format must take a string, a long and a string, in this order. snprintf cuts a longer
    // message to fit the buffer.
    char message[2048];
    std::snprintf(message, sizeof message, format, a.c_str(), step, description.c_str());
    VnShowMessage(VnMessageKind::Plain, VN_APP_TITLE, message);
}

} // namespace

void ReadNews(CVnXmlNode& channel, const std::string& product, const std::string& category, bool includeRead,
              bool includeHidden, int& count)
{
    ReadNews(channel, product, category, includeRead, includeHidden, count, std::time(nullptr));
}

void ReadNews(CVnXmlNode& channel, const std::string& product, const std::string& category, bool includeRead,
              bool includeHidden, int& count, std::time_t now)
{
    // Set before the early return below, so the caller never sees an old count.
    count = 0;
    long step = 0;
    const std::string indexPath = VnJoinPath(VnPatchdesk::GetPatchdeskDataFolder(), product + ".feed");
    // A product without an index file has no news; this is not an error and shows no message.
    if (!VnFileExists(indexPath))
        return;
    std::tm local{};
    ::localtime_r(&now, &local);
    // The dates of the items are local wall-clock times, so the current time is brought to the
    // same scale before they are compared.
    const std::int64_t nowSeconds = VnPatchdesk::WallClockSeconds(local);
    try {
        // `step` goes into the error message and tells how far the work had come: 1 is the index,
        // 2 the loading of a feed, 3 its state and title, 4 and 5 the selection and its items.
        step = 1;
        CVnXmlDocument index;
        index.LoadXmlFile(indexPath.c_str());
        CVnXmlNodeList feeds = index.SelectAll("VnFeed");
        while (feeds.NextNode()) {
            const std::string feedPath = StoredFeedPath(feeds.CurrentNode());
            // A feed that isn't stored is passed over and the next one is tried. A stored feed
            // that fails to load raises an error and ends the whole reading.
            if (feedPath.empty() || !VnFileExists(feedPath))
                continue;
            step = 2;
            CVnXmlDocument feed;
            feed.LoadXmlFile(feedPath.c_str());
            step = 3;
            const CVnXmlDocument state = LoadFeedState(feedPath);
            // The title is added even when none of the feed's items are shown.
            if (const CVnXmlNode title = feed.SelectSingle("channel/title"); !title.IsEmpty())
                channel.AppendChildNode(title);
            step = 4;
            const std::string selection = ItemSelection(category);
            step = 5;
            CVnXmlNodeList items = feed.SelectAll("%s", selection.c_str());
            while (items.NextNode()) {
                CVnXmlNode item = items.CurrentNode();
                if (!IsShown(item, state, nowSeconds, includeRead, includeHidden))
                    continue;
                // Set before the append, so the item enters the channel with the path of its feed.
                item.SetAttributeText("feedurl", feedPath.c_str());
                channel.AppendChildNode(item);
                ++count;
            }
        }
    } catch (const CVnComError& error) {
        // Items appended before the error stay in the channel, and `count` still includes them.
        ShowFormatted(VN_READ_NEWS_ERROR, product, step, error.Description());
    }
}

int RecordNewsItemState(const std::string& feedFile, const std::string& guid, int read, int dontshow)
{
    if (feedFile.empty() || guid.empty() || !VnFileExists(feedFile))
        return E_INVALIDARG;
    try {
        const std::string literal = VnXPathLiteral(guid);
        CVnXmlDocument feed;
        feed.LoadXmlFile(feedFile.c_str());
        // The guid must belong to an item directly in the feed's channel, so an unknown guid
        // doesn't create an entry in the state file.
        if (feed.SelectSingle("channel/item[guid =%s]", literal.c_str()).IsEmpty())
            return E_INVALIDARG;

        const std::string statePath = VnPatchdesk::GetFeedStatePath(feedFile);
        if (statePath.empty())
            ThrowXmlLibraryError(E_FAIL, "There is no folder for the news state file.");
        CVnXmlDocument state;
        // A first mark starts from the skeleton, since the new item below needs a channel element
        // to go into.
        if (VnFileExists(statePath))
            state.LoadXmlFile(statePath.c_str());
        else
            state.LoadXmlText(VN_RSS_SKELETON);

        CVnXmlNode item = state.SelectSingle("channel/item[guid=%s]", literal.c_str());
        // The first mark on an item creates its record. The guid goes in with it, because later
        // lookups find the record by that alone.
        if (item.IsEmpty()) {
            item = state.SelectSingle("channel").AddChildElement("item", "");
            item.AddChildElement("guid", guid.c_str());
        }
        // -1 means leave the mark alone: read 1 with dontshow -1 sets read and keeps a dontshow
        // recorded earlier.
        if (read != -1)
            item.SetChildValue("read", read);
        if (dontshow != -1)
            item.SetChildValue("dontshow", dontshow);
        // The folder may not exist before the first save. Cutting at the last slash turns
        // "a/b/c.xml" into "a/b".
        VnCreateFolder(statePath.substr(0, statePath.find_last_of('/')));
        state.SaveXmlFile(statePath.c_str());
        return 0;
    } catch (const CVnComError& error) {
        char message[2048];
        std::snprintf(message, sizeof message, VN_NEWS_STATE_ERROR, error.Description().c_str());
        VnShowMessage(VnMessageKind::Plain, VN_APP_TITLE, message);
        // The caller gets the error code in addition to the message box.
        return error.Error();
    }
}
