/*
 * Checks the beacon calls through their return codes, the files they rewrite and the XML they
 * build. Each test writes small INI, PAK or feed files into the fixture's temporary folder, makes
 * the calls and compares the files byte for byte or searches the markup. Installed products are
 * simulated by registry entries that point to such a PAK file. Messages the code under test would
 * show are collected in a list, so a test can also assert that nothing was shown.
 */
#include "VnBeaconFixture.h"

#include "beacon/VnBeaconCalls.h"
#include "beacon/VnMessage.h"
#include "beacon/VnPatchdeskSettings.h"
#include "tests/platform/VnTestFolder.h"

#include <vector>

namespace {

// Adds message capture to the private folders and registry of BeaconTest. The handler is global
// state, so it is installed and removed around each test.
class BeaconCallsTest : public BeaconTest {
protected:
    void SetUp() override
    {
        // The base goes first because it creates the folder and points the registry at it.
        BeaconTest::SetUp();
        // The lambda captures nothing, so that it converts to a plain function pointer; the list
        // reaches it through the user pointer instead.
        VnSetMessageHandler(
            [](const char* text, const char*, int, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
            &shown_);
    }
    void TearDown() override
    {
        // The handler holds the address of shown_, which dies with this fixture object; a message
        // arriving later would write into a destroyed vector.
        VnSetMessageHandler(nullptr, nullptr);
        BeaconTest::TearDown();
    }

    // Makes a product known to the calls by writing its name and the path of its PAK file under
    // the machine hive. The key doubles as the display name.
    void Product(const std::string& key, const std::string& pak)
    {
        SetRegistryText(VnHive::LocalMachine, "Software\\Varnel\\Installiert\\" + key, "Name", key);
        SetRegistryText(VnHive::LocalMachine, "Software\\Varnel\\Installiert\\" + key, "PAK", pak);
    }

    std::vector<std::string> shown_;
};

// A section name, file name or status of a single character, or a null one, is refused with -1
// before anything is written.
TEST_F(BeaconCallsTest, FlagWritersNeedTextsOfTwoCharacters)
{
    const std::string file = Write("state.ini", "[mixedcase]\nDateVer=1\n");
    EXPECT_EQ(CallUpdateAsUpdated("A", file.c_str(), 1), -1);
    EXPECT_EQ(CallUpdateAsUpdated("Entry", "x", 1), -1);
    EXPECT_EQ(CallUpdateAsUpdated(nullptr, file.c_str(), 1), -1);
    // The refused calls must leave the file exactly as it was written.
    EXPECT_EQ(Read(file), "[mixedcase]\nDateVer=1\n");
    // Section names match without regard to case: MixedCase finds [mixedcase], so the flag is
    // added there and no second section appears.
    EXPECT_EQ(CallUpdateAsDownloaded("MixedCase", file.c_str(), 1), 0);
    // An unknown section is appended with the spelling given, and the number is stored as passed,
    // here 7 and not 1.
    EXPECT_EQ(CallUpdateAsUpdated("NewEntry", file.c_str(), 7), 0);
    EXPECT_EQ(Read(file), "[mixedcase]\nDateVer=1\nDownload=1\n[NewEntry]\nUpdate=7\n");
    EXPECT_EQ(CallUpdateStatus("Entry", "done", file.c_str()), 0);
    EXPECT_EQ(CallUpdateStatus("Entry", "d", file.c_str()), -1);
}

// Both calls carry the Update and Download flags from the installed file over to another file;
// GetUpdates additionally lists what is still to be installed.
TEST_F(BeaconCallsTest, GetUpdatesAndMergePak)
{
    const std::string installed = Write("Data/installed.ini", "[Header]\n[App]\nDateVer=1\nUpdate=1\nDownload=1\n");
    const std::string offer = Write("Data/offer.ini", "[Header]\n[App]\nDateVer=1\n[Neu]\nDateVer=1\n");
    // Without an installed file there is nothing to compare with, so the list is empty although
    // the offer has entries.
    EXPECT_EQ(CallGetUpdates(Path("none.ini").c_str(), offer.c_str(), 0, 0, 0), "<Updates/>\n");
    // App has the same DateVer in both files and is already flagged as updated, so only Neu is
    // listed, with its section name in lower case.
    const std::string first = CallGetUpdates(installed.c_str(), offer.c_str(), 0, 0, 0);
    EXPECT_NE(first.find("<Section>neu</Section>"), std::string::npos) << first;
    EXPECT_EQ(first.find("<Section>app</Section>"), std::string::npos) << first;
    EXPECT_EQ(CallGetUpdates(installed.c_str(), offer.c_str(), 0, 12345, 0), first) << "the fourth argument is ignored";
    // App gained the installed flags, while Neu has no installed counterpart and stays unflagged.
    // The offer is therefore an output of GetUpdates as well as an input.
    EXPECT_EQ(Read(offer), "[Header]\n[App]\nDateVer=1\nUpdate=1\nDownload=1\n[Neu]\nDateVer=1\n");

    // The first argument of CallMergePak is the file that is rewritten, the second the source of
    // the flags.
    const std::string catalogue = Write("Data/fresh.pak", "[Header]\n[App]\nDateVer=1\n");
    EXPECT_EQ(CallMergePak(catalogue.c_str(), installed.c_str()), 0);
    EXPECT_EQ(Read(catalogue), "[Header]\n[App]\nDateVer=1\nUpdate=1\nDownload=1\n");
    // A missing source gives -3, distinct from the -1 of a failed write in the next test.
    EXPECT_EQ(CallMergePak(catalogue.c_str(), Path("none.ini").c_str()), -3);
    EXPECT_EQ(CallMergePak(nullptr, installed.c_str()), -3) << "a null text is an empty file name";
}

// The flags go into the offer file in one write; when that write fails the file stays as it was,
// MergePak fails, and GetUpdates still hands out its list.
TEST_F(BeaconCallsTest, FailedWriteBackKeepsTheFileAndTheList)
{
    const std::string installed = Write("Data/installed.ini", "[Header]\n[App]\nDateVer=1\nUpdate=1\nDownload=1\n");
    const std::string catalogue = Write("Data/fresh.pak", "[Header]\n[App]\nDateVer=1\n");
    const std::string offer = Write("Data/offer.ini", "[Header]\n[App]\nDateVer=1\n[Neu]\nDateVer=1\n");
    {
        // The files must exist before the limit starts, since the offer alone has 41 bytes. The
        // catalogue has 25 and would need 45 with Update=1 and Download=1 added, so its write-back
        // fails at 40.
        CVnFileSizeLimit limit(40);
        EXPECT_EQ(CallMergePak(catalogue.c_str(), installed.c_str()), -1);
        const std::string listed = CallGetUpdates(installed.c_str(), offer.c_str(), 0, 0, 0);
        EXPECT_NE(listed.find("<Section>neu</Section>"), std::string::npos) << listed;
    }
    // Neither file may be truncated or half flagged after the failed writes.
    EXPECT_EQ(Read(catalogue), "[Header]\n[App]\nDateVer=1\n");
    EXPECT_EQ(Read(offer), "[Header]\n[App]\nDateVer=1\n[Neu]\nDateVer=1\n");
    // The limit ended with the block above, so the same call now succeeds, which shows that the
    // failure left nothing behind that blocks a retry.
    EXPECT_EQ(CallMergePak(catalogue.c_str(), installed.c_str()), 0);
    EXPECT_EQ(Read(catalogue), "[Header]\n[App]\nDateVer=1\nUpdate=1\nDownload=1\n");
}

TEST_F(BeaconCallsTest, GetUpdateInfos)
{
    // The value 7 is one the calls below do not produce, so an output that was written by mistake
    // shows up.
    int news = 7, updates = 7, days = 7;
    CVnXmlDocument document;
    EXPECT_EQ(CallGetUpdateInfos("", &news, &updates, &days, &document), E_INVALIDARG);
    // Three untouched sevens add up to 21.
    EXPECT_EQ(news + updates + days, 21) << "untouched";

    // With Push=0 the pending section Teil is not reported: the counts are 0 and the days -1.
    Product("QUIET", Write("Paks/quiet.pak", "[Header]\nPush=0\n[Teil]\nDateVer=1\n"));
    // Two of the four sections count as updates: Teil has no Update flag, and Nochmal is listed
    // despite Update=1 because it has a Run entry. Fertig is done, and konfiguration is left out.
    Product("LOUD", Write("Paks/loud.pak", "[Header]\nPush=1\n[Teil]\nDateVer=1\n[Fertig]\nDateVer=1\nUpdate=1\n"
                                           "[Nochmal]\nDateVer=1\nUpdate=1\nRun=x.exe\n[konfiguration]\n"));
    EXPECT_EQ(CallGetUpdateInfos("QUIET", &news, &updates, &days, &document), 0);
    EXPECT_EQ(document.RootNode().GetXml(),
              "<rss><channel/><Info><Updates>0</Updates><News>0</News><Days>-1</Days></Info></rss>");
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(days, -1);

    // The product is registered as LOUD, so this also checks that the lookup ignores case.
    EXPECT_EQ(CallGetUpdateInfos("loud", &news, &updates, &days, &document), 0);
    EXPECT_EQ(updates, 2);
    const CVnXmlNodeList listed = document.SelectAll("Updates/Update/Section");
    EXPECT_EQ(listed.Count(), 2u);
    // XPath positions start at 1, so this is the second and last entry, again with its name in
    // lower case.
    EXPECT_EQ(document.SelectSingle("Updates/Update[2]/Section").GetNodeText(), "nochmal");
    EXPECT_EQ(document.SelectSingle("Info/Updates").GetNodeText(), "2");
    EXPECT_TRUE(shown_.empty());
}

// An empty product name is an error, but a product without feeds is a success with an empty
// document.
TEST_F(BeaconCallsTest, NewsAndItemState)
{
    CVnXmlDocument document;
    EXPECT_EQ(CallGetNews("", "", &document), E_INVALIDARG);
    EXPECT_EQ(CallGetNews("NOFEEDS", "", &document), 0);
    EXPECT_TRUE(document.IsEmpty());

    const std::string feed = Write("Feeds/f.xml", "<rss><channel><item><guid>g</guid></item></channel></rss>");
    // Passing -1 for both states changes neither: the item comes out without any mark, yet the
    // state file is still written.
    EXPECT_EQ(CallSetNewsItemState(feed.c_str(), "g", -1, -1), 0);
    // The state goes to a path derived from the feed's own, and the written copy gains an XML
    // declaration and a final line break.
    EXPECT_EQ(Read(VnPatchdesk::GetFeedStatePath(feed)),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss><channel><item><guid>g</guid></item></channel></rss>\n");
    EXPECT_EQ(CallSetNewsItemState(nullptr, "g", 1, 1), E_INVALIDARG);
    EXPECT_EQ(CallGetUpdateMode(), 1);
    EXPECT_EQ(CallIsLocalUpdateAvailable(nullptr), 0);
}

} // namespace
