/*
 * The tests write an installed file and an offer file, let CDownloadInfo compare them and check
 * which offered entries are needed. CompareFiles loads both, settles the needed and updated flags
 * and drops entries that don't apply. EvaluateUpdates then fills a vector with the chosen entries
 * and writes the flags back into the offer file, so a later run on the same files starts from
 * changed input. The remaining tests render or count updates from such a pair of files.
 */
#include "VnBeaconFixture.h"

#include "beacon/VnDownloadInfo.h"
#include "beacon/VnDownloadItemGroup.h"
#include "beacon/VnMessage.h"

#include <algorithm>
#include <vector>

namespace {

class UpdateSelectionTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        // Messages are swallowed here, as these tests look at results and not at texts.
        VnSetMessageHandler([](const char*, const char*, int, void*) {}, nullptr);
        CreateRegistryKey(VnHive::LocalMachine, "Software\\Present");
    }
    void TearDown() override
    {
        VnSetMessageHandler(nullptr, nullptr);
        BeaconTest::TearDown();
    }

    // Writes both files under fixed names, so a second call in the same test replaces the pair
    // that an earlier comparison may have changed.
    void Files(const std::string& installed, const std::string& offer)
    {
        installed_ = Write("Data/installed.ini", installed);
        offer_ = Write("Data/offer.ini", offer);
    }

    static std::vector<std::string> Sections(const std::vector<CDownloadItem*>& entries)
    {
        std::vector<std::string> sections;
        for (const CDownloadItem* entry : entries)
            sections.push_back(entry->GetSection());
        return sections;
    }

    std::string installed_;
    std::string offer_;
};

// Not applicable on any machine: the key this token names does not exist.
constexpr const char* kNowhere = "Installiert=/FHKLM\\Software\\Absent\\Value\n";

TEST_F(UpdateSelectionTest, CompareFilesDecidesWhatIsNeeded)
{
    // Same has equal DateVer but was never marked updated, so it is needed. Older is offered with
    // 3 against 9 and is not. Newer has 2 against 1, and Fresh isn't installed at all, so both
    // are. Foreign and Gone carry the token that rules them out.
    Files("[Header]\nDateVer=1\n[Same]\nDateVer=5\nUpdate=0\n[Older]\nDateVer=9\nUpdate=1\n"
          "[Newer]\nDateVer=1\nUpdate=1\n[Gone]\nDateVer=1\nUpdate=1\n",
          "[Header]\nDateVer=1\n[Same]\nDateVer=5\n[Older]\nDateVer=3\n[Newer]\nDateVer=2\n"
          "[Fresh]\nDateVer=1\n[Foreign]\nDateVer=1\n" + std::string(kNowhere) +
          "[Gone]\nDateVer=2\n" + kNowhere);
    CDownloadInfo info;
    EXPECT_EQ(info.CompareFiles(installed_.c_str(), offer_.c_str()), 3); // same, newer, fresh
    auto& offered = info.OfferedMap();
    EXPECT_EQ(offered.at("same")->IsNeeded(), 1) << "same DateVer, installed Update 0";
    EXPECT_EQ(offered.at("older")->IsNeeded(), 0);
    // The offered entry had no Update key; the 1 is taken over from the installed one.
    EXPECT_EQ(offered.at("older")->IsUpdated(), 1);
    EXPECT_EQ(offered.at("newer")->IsNeeded(), 1);
    EXPECT_EQ(offered.count("foreign"), 0u) << "not applicable, not installed: removed";
    EXPECT_EQ(offered.count("gone"), 0u) << "not needed and not applicable: removed";
    // The header, Same, Older, Newer and Fresh are left. Entries are removed from the list as well
    // as from the map.
    EXPECT_EQ(info.OfferedList().size(), 5u);
    EXPECT_EQ(info.CompareFiles(nullptr, offer_.c_str()), -1);
    EXPECT_EQ(info.CompareFiles(installed_.c_str(), Path("none.ini").c_str()), -3);
}

TEST_F(UpdateSelectionTest, EvaluateUpdatesSelectsAndWritesBack)
{
    Files("[Header]\n[Older]\nDateVer=9\nUpdate=1\nDownload=1\n[Same]\nDateVer=5\n",
          "[Header]\n[Older]\nDateVer=3\n[Same]\nDateVer=5\n[Fresh]\nDateVer=1\n[Foreign]\nDateVer=1\n" +
              std::string(kNowhere));
    CDownloadInfo info;
    std::vector<CDownloadItem*> needed;
    // The return value is a status and not a count as in CompareFiles; the number of selected
    // entries is the size of the vector.
    EXPECT_EQ(info.EvaluateUpdates(needed, installed_.c_str(), offer_.c_str(), 0, 0), 0);
    EXPECT_EQ(Sections(needed), (std::vector<std::string>{"same", "fresh"}));
    const std::string written = Read(offer_);
    // Older isn't selected, yet its installed Update and Download flags are carried into the offer
    // file.
    EXPECT_NE(written.find("[Older]\nDateVer=3\nUpdate=1\nDownload=1\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("[Foreign]\nDateVer=1\nInstalliert=/FHKLM\\Software\\Absent\\Value\nUpdate"),
              std::string::npos)
        << "removed entries are not written back";

    CDownloadInfo all;
    std::vector<CDownloadItem*> everything;
    // The fourth argument set to 1 selects entries that aren't needed as well, which adds Older.
    // The header is left out in both modes, and Foreign, still present in the file, is dropped
    // again.
    EXPECT_EQ(all.EvaluateUpdates(everything, installed_.c_str(), offer_.c_str(), 1, 0), 0);
    EXPECT_EQ(Sections(everything), (std::vector<std::string>{"older", "same", "fresh"}));
}

TEST_F(UpdateSelectionTest, DnloadEntry)
{
    Files("[Header]\n[dnload]\nDateVer=4\nUpdate=1\n[App]\nDateVer=1\n",
          "[Header]\n[dnload]\nDateVer=4\n[App]\nDateVer=2\n");
    CDownloadInfo info;
    std::vector<CDownloadItem*> selected;
    EXPECT_EQ(info.EvaluateUpdates(selected, installed_.c_str(), offer_.c_str(), 1, 0), 0);
    // Even when everything is asked for, a dnload entry has to be needed to be selected. Here it
    // has the same DateVer and is already marked updated.
    EXPECT_EQ(Sections(selected), (std::vector<std::string>{"app"})) << "a dnload entry that is not needed";
    // The installed section has only Update=1, but both flags are written for the dnload entry.
    EXPECT_NE(Read(offer_).find("[dnload]\nDateVer=4\nDownload=1\nUpdate=1\n"), std::string::npos) << Read(offer_);

    Files("[Header]\n[dnload]\nDateVer=3\nUpdate=1\n[App]\nDateVer=1\n",
          "[Header]\n[dnload]\nDateVer=4\n[App]\nDateVer=2\n[Other]\nDateVer=1\n");
    CDownloadInfo wanted;
    selected.clear();
    // With the last argument 1, a needed dnload entry (4 against 3) is selected alone, although
    // App and Other are needed too.
    EXPECT_EQ(wanted.EvaluateUpdates(selected, installed_.c_str(), offer_.c_str(), 0, 1), 0);
    EXPECT_EQ(Sections(selected), (std::vector<std::string>{"dnload"}));
}

TEST_F(UpdateSelectionTest, EmptyInstalledStateSelectsNothing)
{
    Files("", "[Header]\n[App]\nDateVer=2\n");
    CDownloadInfo info;
    std::vector<CDownloadItem*> selected;
    // The installed file exists but has no sections, which is an error here and not a reason to
    // offer everything as new.
    EXPECT_EQ(info.EvaluateUpdates(selected, installed_.c_str(), offer_.c_str(), 1, 0), -1);
    EXPECT_TRUE(selected.empty());
    // The rendering has no error code to return, so a missing installed file gives an empty list
    // document.
    EXPECT_EQ(RenderUpdateList(Path("none.ini").c_str(), offer_.c_str(), 0, 0), "<Updates/>\n");
}

TEST_F(UpdateSelectionTest, GroupsCompareMemberByMember)
{
    Files("[Header]\n[Pak]\nDateVer=1\n[A]\nMyGroup=pak\nDateVer=2\nUpdate=1\n[B]\nMyGroup=pak\nDateVer=2\nUpdate=1\n",
          "[Header]\n[Pak]\nDateVer=1\n[A]\nMyGroup=pak\nDateVer=2\n[B]\nMyGroup=pak\nDateVer=3\n");
    CDownloadInfo info;
    // A has equal DateVer and is marked updated, so it isn't needed; B is offered with 3 against
    // 2. The result is 1, although both B and its group report that they are needed.
    EXPECT_EQ(info.CompareFiles(installed_.c_str(), offer_.c_str()), 1);
    auto* group = dynamic_cast<CDownloadItemGroup*>(info.OfferedMap().at("pak"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Members()[0]->IsNeeded(), 0);
    EXPECT_EQ(group->Members()[0]->IsUpdated(), 1);
    EXPECT_EQ(group->Members()[1]->IsNeeded(), 1);
    EXPECT_EQ(group->IsNeeded(), 1);
}

TEST_F(UpdateSelectionTest, UpdateListDocument)
{
    Files("[Header]\n[App]\nDateVer=1\nUpdate=1\n",
          "[Header]\n[App]\nName=Die App\nDateVer=2\nSize=300\nInfo=t;f\nFile=a.exe\nFileURL=http://x/a.exe\n"
          "Destination=" + Path("Target") + "\nState=neu\n");
    // The order of the elements differs from the document of a single entry, where Size comes
    // before InfoText, so the expected texts of the two can't be shared.
    EXPECT_EQ(RenderUpdateList(installed_.c_str(), offer_.c_str(), 0, 0),
              "<Updates><Update><Section>app</Section><Name>Die App</Name><Tooltip/><InfoText>t</InfoText>"
              "<InfoFile>f</InfoFile><Size>300</Size><DateVer>2</DateVer><FileURL>http://x/a.exe</FileURL>"
              "<File>a.exe</File><Destination>" + Path("Target") + "</Destination><Download>0</Download>"
              "<Update>0</Update><State/></Update></Updates>\n");
}

TEST_F(UpdateSelectionTest, LocalCopyCheck)
{
    SetRegistryText(VnHive::LocalMachine, "Software\\Copy", "Dir", Path("Copies"));
    const std::string offerCopy = "[Header]\n[App]\nDateVer=2\n[Tool]\nDateVer=7\n";
    // The copy is looked for under the installed file's own name inside the LocalURL folder, so
    // these names must match the one used below.
    Write("Copies/sub/installed.ini", offerCopy);
    Write("Plain/installed.ini", offerCopy);
    const struct {
        std::string localURL;
        int expected;
    } cases[] = {
        {"", 0},
        {Path("Plain"), 1},                                // stops at the first needed match
        {"/rHKLM\\Software\\Copy\\Dir;sub", 1},
        {"/RHKLM\\Software\\Copy\\Missing;sub", 0},        // a folder named after the text: none
        {Path("Nothing"), 0},
    };
    for (const auto& c : cases) {
        // LocalURL is read from the header of the installed file, so that file is written anew for
        // each case.
        installed_ = Write("Data/installed.ini", "[Header]\nLocalURL=" + c.localURL + "\n[App]\nDateVer=1\n"
                                                                                      "[Tool]\nDateVer=1\n");
        EXPECT_EQ(CountLocalCopyUpdates(installed_), c.expected) << c.localURL;
    }
    // App (2 against 1) and Tool (7 against 1) are both newer. Counting with the last argument 1
    // goes through all entries and finds 2, where the check above stopped at 1.
    EXPECT_EQ(CountLocalUpdates(installed_.c_str(), Path("Plain/installed.ini").c_str(), 1), 2);
    EXPECT_EQ(CountLocalUpdates(nullptr, installed_.c_str(), 1), -1);
}

} // namespace
