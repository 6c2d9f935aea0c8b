/*
 * Reads a product's news feeds and the user's marks on their items, and checks which items reach
 * the output channel. SetUp writes an index for product PROD and the registry value naming the
 * feed folder; each test then writes the feed files it needs. The Read helper runs ReadNews on an
 * empty RSS skeleton and returns what was appended, while RecordNewsItemState stores marks that
 * later reads take into account. Error messages are collected in shown_ through a message handler,
 * so a test can also prove that nothing was reported.
 */
#include "VnBeaconFixture.h"

#include "beacon/VnMessage.h"
#include "beacon/VnNewsFeeds.h"
#include "beacon/VnPatchdeskSettings.h"
#include "beacon/xml/VnXmlDocument.h"

#include <filesystem>
#include <vector>

namespace {

class NewsFeedsTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        // The handler gets the address of shown_ as its user pointer and appends each message text
        // to it, so it must not outlive this fixture.
        VnSetMessageHandler(
            [](const char* text, const char*, int, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
            &shown_);
        SetRegistryText(VnHive::LocalMachine, "Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse", "Daten",
                        Path("Daten"));
        SetRegistryText(VnHive::LocalMachine, "Software\\Feeds", "Dir", Path("Feeds"));
        // A feed's local file is the folder from its registry destination plus the last part of
        // its URL, whether the URL uses slashes or backslashes: the first and third entries become
        // Feeds/first.xml and Feeds/second.xml. The entry in between has no destination and adds
        // nothing to the results.
        Write("Daten/PROD.feed", "<VnFeeds>"
                                 "<VnFeed><Url>http://news.example/a/first.xml</Url>"
                                 "<RegistryDestination>HKLM\\Software\\Feeds\\Dir</RegistryDestination></VnFeed>"
                                 "<VnFeed><Url>http://news.example/nothing.xml</Url></VnFeed>"
                                 "<VnFeed><Url>http://news.example\\b\\second.xml</Url>"
                                 "<RegistryDestination>HKLM\\Software\\Feeds\\Dir</RegistryDestination></VnFeed>"
                                 "</VnFeeds>");
        first_ = Path("Feeds/first.xml");
        second_ = Path("Feeds/second.xml");
    }
    void TearDown() override
    {
        // Taken out before the fixture goes away, because the handler still points to shown_.
        VnSetMessageHandler(nullptr, nullptr);
        BeaconTest::TearDown();
    }

    // German date text `minutes` after now.
    std::string At(long minutes) const
    {
        std::tm local{};
        ::localtime_r(&now_, &local);
        // The minute may leave the range 0 to 59; timegm carries it into hour and date, so 59 plus
        // 1 becomes the next full hour. Treating the local fields as UTC in both directions keeps
        // a daylight-saving change from shifting the result.
        local.tm_min += static_cast<int>(minutes);
        local.tm_isdst = 0;
        const std::time_t shifted = ::timegm(&local);
        std::tm wall{};
        ::gmtime_r(&shifted, &wall);
        char text[32];
        std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &wall);
        return text;
    }

    static std::string Feed(const std::string& title, const std::string& items)
    {
        return "<rss><channel><title>" + title + "</title>" + items + "</channel></rss>";
    }

    // The guids (or titles) of what ReadNews appended, in order.
    std::vector<std::string> Read(const std::string& category, bool includeRead, bool includeHidden, int& count)
    {
        // This Read hides the one of the base class, so tests that want a file's text must call
        // BeaconTest::Read.
        CVnXmlDocument output;
        output.LoadXmlText(VN_RSS_SKELETON);
        CVnXmlNode channel = output.SelectSingle("channel");
        ReadNews(channel, "PROD", category, includeRead, includeHidden, count, now_);
        std::vector<std::string> seen;
        CVnXmlNodeList children = channel.SelectAll("*");
        while (children.NextNode()) {
            const CVnXmlNode child = children.CurrentNode();
            // Feed titles get a prefix, so the list shows where each feed begins and can't mix
            // them up with guids.
            if (child.GetNodeName() == "title")
                seen.push_back("title:" + child.GetNodeText());
            else
                seen.push_back(child.SelectSingle("guid").IsEmpty() ? "(no guid)" : child.SelectSingle("guid").GetNodeText());
            // Not cleared between calls: it gathers the feed URLs of all items read so far in the
            // test.
            if (child.GetNodeName() == "item")
                feedUrls_.push_back(child.GetAttributeText("feedurl", ""));
        }
        return seen;
    }

    // Handed to ReadNews as the current time and used by At, so validity limits are judged against
    // the same moment whatever the clock says.
    const std::time_t now_ = 1781000000;
    std::string first_;
    std::string second_;
    std::vector<std::string> shown_;
    std::vector<std::string> feedUrls_;
};

TEST_F(NewsFeedsTest, ItemsOfAllFeedsInIndexOrderWithValidityAndConditions)
{
    // "bis" ends an item's validity and "von" starts it, so "past" and "later" drop out. An
    // unreadable "von" sets no limit, which keeps "badvon". A condition that can't be judged hides
    // its item just as a false one does, and without a message.
    Write("Feeds/first.xml",
          Feed("Eins", "<item><guid>a</guid><category>x</category></item>"
                       "<item><guid>past</guid><bis>" + At(-1) + "</bis></item>"
                       "<item><guid>soon</guid><bis>" + At(1) + "</bis></item>"
                       "<item><guid>later</guid><von>" + At(1) + "</von></item>"
                       "<item><guid>started</guid><von>" + At(-1) + "</von></item>"
                       "<item><guid>badvon</guid><von>irgendwann</von></item>"
                       "<item><guid>no</guid><if><false/></if></item>"
                       "<item><guid>invalid</guid><if><bogus/></if></item>"
                       "<item><guid>yes</guid><if><true/></if></item>"
                       "<item><title>ohne</title></item>"));
    // The item sits one level deeper, inside quill2, and must still be found.
    Write("Feeds/second.xml", Feed("Zwei", "<quill2><item><guid>q</guid><category>x</category></item></quill2>"));
    int count = -1;
    EXPECT_EQ(Read("", true, true, count),
              (std::vector<std::string>{"title:Eins", "a", "soon", "started", "badvon", "yes", "(no guid)",
                                        "title:Zwei", "q"}));
    // Only items count, not feed titles: six from the first feed and one from the second.
    EXPECT_EQ(count, 7);
    EXPECT_EQ(feedUrls_.front(), first_);
    EXPECT_EQ(feedUrls_.back(), second_);
    EXPECT_TRUE(shown_.empty());

    // Items without a category are left out once one is asked for, but the feed titles still
    // appear.
    EXPECT_EQ(Read("x", true, true, count), (std::vector<std::string>{"title:Eins", "a", "title:Zwei", "q"}));
    // The quote must be taken as plain text; it matches no item and raises no error.
    EXPECT_EQ(Read("it's", true, true, count), (std::vector<std::string>{"title:Eins", "title:Zwei"}));
    EXPECT_EQ(count, 0);
}

TEST_F(NewsFeedsTest, StateHidesReadAndHiddenItems)
{
    Write("Feeds/first.xml", Feed("Eins", "<item><guid>r1</guid></item><item><guid>r2</guid></item>"
                                          "<item><guid>h</guid></item><item><title>ohne</title></item>"));
    int count = 0;
    EXPECT_EQ(Read("", false, false, count), (std::vector<std::string>{"title:Eins", "r1", "r2", "h", "(no guid)"}));

    // The third argument is the read mark, the fourth the hidden mark, and -1 leaves a mark alone.
    // Only a read mark of 1 hides an item when read ones are left out; r2 with 2 stays visible.
    EXPECT_EQ(RecordNewsItemState(first_, "r1", 1, -1), 0);
    EXPECT_EQ(RecordNewsItemState(first_, "r2", 2, -1), 0);
    EXPECT_EQ(RecordNewsItemState(first_, "h", -1, 1), 0);
    EXPECT_EQ(Read("", false, false, count), (std::vector<std::string>{"title:Eins", "r2"}));
    EXPECT_EQ(Read("", true, true, count), (std::vector<std::string>{"title:Eins", "r1", "r2", "h"}))
        << "with a state, an item without guid is no longer shown";
    EXPECT_EQ(Read("", false, true, count), (std::vector<std::string>{"title:Eins", "r2", "h"}));
}

TEST_F(NewsFeedsTest, RecordingState)
{
    Write("Feeds/first.xml", Feed("Eins", "<item><guid>g</guid></item><item><guid>it's</guid></item>"));
    const std::string statePath = VnPatchdesk::GetFeedStatePath(first_);
    EXPECT_EQ(RecordNewsItemState(first_, "g", 1, -1), 0);
    EXPECT_EQ(BeaconTest::Read(statePath),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss><channel><item><guid>g</guid><read>1</read></item>"
              "</channel></rss>\n");
    EXPECT_EQ(RecordNewsItemState(first_, "g", -1, -1), 0);
    // Replaces the read mark in the existing entry instead of adding a second one for the same
    // guid.
    EXPECT_EQ(RecordNewsItemState(first_, "g", 0, 1), 0);
    // With both marks at -1, an item not yet recorded still gets an entry, holding only its guid.
    EXPECT_EQ(RecordNewsItemState(first_, "it's", -1, -1), 0);
    EXPECT_EQ(BeaconTest::Read(statePath),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss><channel><item><guid>g</guid><read>0</read>"
              "<dontshow>1</dontshow></item><item><guid>it's</guid></item></channel></rss>\n");

    // An unknown guid, an empty guid and a missing feed file are refused by the return value
    // alone, without a message.
    EXPECT_EQ(RecordNewsItemState(first_, "unknown", 1, 1), E_INVALIDARG);
    EXPECT_EQ(RecordNewsItemState(first_, "", 1, 1), E_INVALIDARG);
    EXPECT_EQ(RecordNewsItemState(Path("Feeds/none.xml"), "g", 1, 1), E_INVALIDARG);
    EXPECT_TRUE(shown_.empty());

    Write("Feeds/broken.xml", "<rss>");
    EXPECT_LT(RecordNewsItemState(Path("Feeds/broken.xml"), "g", 1, 1), 0);
    ASSERT_EQ(shown_.size(), 1u);
    // Finding the text at position 0 is a prefix check; the parser's details after it are left
    // open.
    EXPECT_EQ(shown_[0].rfind("Es trat ein Fehler bei SetNewsItemState auf.\nXML ParseError:", 0), 0u) << shown_[0];
}

TEST_F(NewsFeedsTest, DamagedStateFileIsDeletedAndBrokenFeedEndsTheWalk)
{
    Write("Feeds/first.xml", Feed("Eins", "<item><guid>g</guid></item><item><title>ohne</title></item>"));
    const std::string statePath = VnPatchdesk::GetFeedStatePath(first_);
    // Write takes a path relative to root_, so the root and the separator after it are cut off.
    Write(statePath.substr(root_.size() + 1), "<rss><channel>");
    Write("Feeds/second.xml", "<rss><channel>");
    int count = 0;
    // With the damaged state discarded, the item without a guid shows again, as it does for a feed
    // without state. What was read before the broken second feed is kept.
    EXPECT_EQ(Read("", true, true, count), (std::vector<std::string>{"title:Eins", "g", "(no guid)"}));
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(std::filesystem::exists(statePath));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].rfind("Es trat ein Fehler beim Lesen der News f\xC3\xBCr das Produkt 'PROD' auf.\nFehler: 2\n"
                              "XML ParseError:", 0),
              0u)
        << shown_[0];
}

// A state file that can't be read holds the user's marks still: it stays, and the feed is read
// without it (permissions are checked in the host tests, run as another user).
TEST_F(NewsFeedsTest, StateThatCannotBeReadIsKept)
{
    Write("Feeds/first.xml", Feed("Eins", "<item><guid>g</guid></item><item><title>ohne</title></item>"));
    const std::string statePath = VnPatchdesk::GetFeedStatePath(first_);
    // A folder in the file's place makes reading fail whatever rights the test runs with.
    std::filesystem::create_directories(statePath);
    int count = 0;
    EXPECT_EQ(Read("", true, true, count), (std::vector<std::string>{"title:Eins", "g", "(no guid)"}));
    EXPECT_TRUE(std::filesystem::is_directory(statePath));
    EXPECT_TRUE(shown_.empty()) << "logged, not shown";
}

TEST_F(NewsFeedsTest, ProductWithoutIndexGivesNothing)
{
    CVnXmlDocument output;
    output.LoadXmlText(VN_RSS_SKELETON);
    CVnXmlNode channel = output.SelectSingle("channel");
    // Starts at a value other than 0 to prove that ReadNews resets it.
    int count = 5;
    ReadNews(channel, "OTHER", "", true, true, count, now_);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(channel.SelectSingle("*").IsEmpty());
}

} // namespace
