/*
 * The tests write small update information files, load them with LoadUpdateFile and check the
 * entries, groups, messages and resolved paths that result. Load puts the same entries into list_,
 * which keeps file order, and map_, which is searched by lower-case section name. Entry and
 * Sections read these two back, while Collect gathers the messages raised on the way into shown_.
 * A test that loads more than once empties the list and the map in between. Later tests also read
 * the written file back from disk, since setting a flag can change both the entry and its file.
 */
#include "VnBeaconFixture.h"

#include "beacon/VnDownloadItemGroup.h"
#include "beacon/VnMessage.h"
#include "beacon/VnUpdateFile.h"

#include <filesystem>
#include <vector>

namespace {

// One message as the handler got it. The texts are copied into strings, so a test can look at them
// after the call that raised the message has returned.
struct Shown {
    std::string text;
    std::string caption;
    int kind;
};

void Collect(const char* text, const char* caption, int kind, void* user)
{
    // `user` is the pointer registered in SetUp. It travels as void*, so this cast must name
    // exactly the type of shown_.
    static_cast<std::vector<Shown>*>(user)->push_back({text, caption, kind});
}

class UpdateFileTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        // The handler keeps a raw pointer to shown_, a member of this fixture, so the registration
        // must not outlast the test.
        VnSetMessageHandler(Collect, &shown_);
    }
    void TearDown() override
    {
        // Taken off before the base class cleans up, so a message raised after this point can't be
        // written into a vector that is about to be destroyed.
        VnSetMessageHandler(nullptr, nullptr);
        BeaconTest::TearDown();
    }

    // Loads an update information file written from `content`; the result code of the load.
    int Load(const std::string& content, const std::string& name = "offer.ini")
    {
        // The path stays in file_, so tests can read the file back after a write and compare it
        // with what the entries report as their source.
        file_ = Write(name, content);
        return LoadUpdateFile(file_.c_str(), &list_, &map_);
    }

    // Expects the section name in lower case, however the file spells it. Gives null when the map
    // has no such entry, which is also the case for a section that has been moved into a group.
    CDownloadItem* Entry(const std::string& section) const
    {
        const auto found = map_.find(section);
        return found == map_.end() ? nullptr : found->second;
    }

    // Section names in list order, which is the order of the file. Group members are not listed,
    // as they are reached through their group.
    std::vector<std::string> Sections() const
    {
        std::vector<std::string> sections;
        for (const auto& entry : list_)
            sections.push_back(entry->GetSection());
        return sections;
    }

    std::vector<Shown> shown_;
    std::string file_;
    CDownloadItemList list_;
    CDownloadItemMap map_;
};

TEST_F(UpdateFileTest, LoadErrors)
{
    // -1 stands for no file name, -2 for no list and -3 for a file that isn't there. x.ini doesn't
    // exist either, yet the second call gives -2: the list is checked before the file is opened.
    EXPECT_EQ(LoadUpdateFile(nullptr, &list_, &map_), -1);
    EXPECT_EQ(LoadUpdateFile(Path("x.ini").c_str(), nullptr, &map_), -2);
    EXPECT_EQ(LoadUpdateFile(Path("missing.ini").c_str(), &list_, &map_), -3);
    EXPECT_TRUE(list_.empty());
}

TEST_F(UpdateFileTest, EntryFieldsAndTheirRules)
{
    ASSERT_EQ(Load("[Header]\nName=Katalog\nDateVer=20260101\nPush=1\nRedirURL=http://r/x.ini\n"
                   "LocalURL=/srv/copy\nShowhtm=s.htm\nStopMsg=stop\nSize=5\n"
                   "[Prog1]\nDateVer=7\nSize=120\nUpdate=7\nDownload=1\nElster=1\nReDistribute=2\n"
                   "Info=Lies mich;readme.txt;rest\nTooltip=tip\nFile=setup.exe\nFileURL=http://f/setup.exe\n"
                   "Run=run.exe\nState=s\nSeverity=hoch\nSummary=sum\nClose=c\nShellExecute=e\nSilentRun=q\n"
                   "DelFile=d\nDestination=/opt/dest\n"
                   "[Prog2]\nName=Zweites\nSize=2 MB\nInfo=nur Text\nReDistribute=3\n"
                   "[Prog3]\nSize=120kb\nName=" + std::string(300, 'n') + "\n"
                   "[~Hidden]\n[Konfiguration]\n[DNLOAD]\nDateVer=1\n"),
              0);
    // Section names are stored in lower case and keep the order of the file. The list takes the
    // header and the special sections too, so code that walks it must ask IsRegularEntry.
    EXPECT_EQ(Sections(), (std::vector<std::string>{"header", "prog1", "prog2", "prog3", "~hidden",
                                                     "konfiguration", "dnload"}));
    CDownloadItem* header = Entry("header");
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->IsHeader());
    EXPECT_EQ(header->GetDisplayName(), "Katalog");
    EXPECT_EQ(header->GetDateVer(), 20260101);
    EXPECT_EQ(header->GetPush(), 1);
    EXPECT_EQ(header->GetRedirURL(), "http://r/x.ini");
    EXPECT_EQ(header->GetLocalURL(), "/srv/copy");
    EXPECT_EQ(header->GetShowhtm(), "s.htm");
    EXPECT_EQ(header->GetSizeText(), "") << "a header reads none of the entry keys";
    EXPECT_FALSE(header->IsRegularEntry());
    EXPECT_EQ(header->GetIniFile(), file_);

    CDownloadItem* first = Entry("prog1");
    ASSERT_NE(first, nullptr);
    // Prog1 has no Name, so the section name stands in, in the spelling of the file and not in the
    // lower-case form used for lookups.
    EXPECT_EQ(first->GetDisplayName(), "Prog1");
    EXPECT_EQ(first->GetSizeText(), "120 kB");
    EXPECT_EQ(first->GetSizeKB(), 120);
    EXPECT_EQ(first->IsUpdated(), 0) << "Update=7 counts as 0";
    EXPECT_EQ(first->IsDownloaded(), 1);
    EXPECT_EQ(first->IsElster(), 1);
    EXPECT_EQ(first->GetReDistribute(), 2);
    // Info is split at semicolons: the first part is the text, the second the file name, and the
    // third, "rest", shows up in neither.
    EXPECT_EQ(first->GetInfoText(), "Lies mich");
    EXPECT_EQ(first->GetInfoFile(), "readme.txt");
    EXPECT_EQ(first->GetFileURL(), "http://f/setup.exe");
    EXPECT_EQ(first->GetRun(), "run.exe");
    // An entry counts as needed straight after loading; it takes a comparison with another file to
    // clear that.
    EXPECT_EQ(first->IsNeeded(), 1);
    EXPECT_TRUE(first->IsRegularEntry());
    EXPECT_TRUE(first->IsValid());

    CDownloadItem* second = Entry("prog2");
    EXPECT_EQ(second->GetDisplayName(), "Zweites");
    // The value is put in lower case and still gets " kB" behind its own unit. The number is taken
    // as it stands: 2 MB gives 2, not 2048.
    EXPECT_EQ(second->GetSizeText(), "2 mb kB");
    EXPECT_EQ(second->GetSizeKB(), 2);
    EXPECT_EQ(second->GetInfoText(), "nur Text");
    EXPECT_EQ(second->GetInfoFile(), "");
    // ReDistribute=3 is read as 0, while the 2 of Prog1 was kept, so a value out of range falls
    // back to 0 and isn't clamped to the nearest one allowed.
    EXPECT_EQ(second->GetReDistribute(), 0);
    EXPECT_FALSE(second->IsValid());

    CDownloadItem* third = Entry("prog3");
    // "120kb" without its last three characters is "12".
    EXPECT_EQ(third->GetSizeKB(), 12) << "three characters go, not two";
    EXPECT_EQ(third->GetDisplayName().size(), 258u);

    // A leading tilde and the name Konfiguration take a section out of the regular entries. dnload
    // is special too, but stays regular.
    EXPECT_FALSE(Entry("~hidden")->IsRegularEntry());
    EXPECT_FALSE(Entry("konfiguration")->IsRegularEntry());
    EXPECT_TRUE(Entry("dnload")->IsDnload());
    EXPECT_TRUE(Entry("dnload")->IsRegularEntry());
    EXPECT_TRUE(shown_.empty());
}

// 258 characters as the hosts count them: UTF-16 code units, a character beyond U+FFFF two.
TEST_F(UpdateFileTest, ValuesAreCutAt258Characters)
{
    auto times = [](int count, const std::string& piece) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    const std::string umlaut = "\xC3\xBC";     // one unit, two bytes
    const std::string face = "\xF0\x9F\x98\x80"; // two units, four bytes
    // Traced in units: 300 umlauts are 600 bytes and keep 258 units, which is 516 bytes. 257
    // letters and a face make 259 units, so the whole face goes and 257 remain. With 256 letters
    // the face ends exactly at 258 and only the "b" is lost. The euro sign takes three bytes but
    // one unit, so 100 of them leave room for 158 letters.
    const struct {
        std::string value;
        std::string expected;
    } cases[] = {
        {times(250, umlaut), times(250, umlaut)},
        {times(300, umlaut), times(258, umlaut)},
        {times(257, "a") + face, times(257, "a")}, // the pair is not split
        {times(256, "a") + face + "b", times(256, "a") + face},
        {times(100, "\xE2\x82\xAC") + times(200, "e"), times(100, "\xE2\x82\xAC") + times(158, "e")},
    };
    for (const auto& c : cases) {
        // Each round loads a section of the same name, so the list and the map are emptied
        // together first; otherwise [Entry] would meet its predecessor.
        list_.clear();
        map_.clear();
        ASSERT_EQ(Load("[Entry]\nName=" + c.value + "\n"), 0);
        EXPECT_EQ(Entry("entry")->GetDisplayName(), c.expected) << c.value.size() << " bytes";
    }
}

TEST_F(UpdateFileTest, DuplicateSectionIsLoadedOnceAndReportedOnce)
{
    // [foo] and [Foo] are the same section, as names are compared without regard to case. The
    // first one stays in the list, the message spells the name as the repeated header does, and
    // the load still succeeds with 0.
    ASSERT_EQ(Load("[foo]\nDateVer=1\n[bar]\n[Foo]\nDateVer=2\n"), 0);
    EXPECT_EQ(Sections(), (std::vector<std::string>{"foo", "bar"}));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "Der Eintrag [Foo] wird mehrfach in der Konfigurationsdatei verwendet!");
    EXPECT_EQ(shown_[0].caption, "Fehler in der Konfigurationsdatei");
    EXPECT_EQ(shown_[0].kind, static_cast<int>(VnMessageKind::Warning));
}

TEST_F(UpdateFileTest, GroupsCollectTheirMembers)
{
    // A section becomes a group once another one names it in MyGroup, in any case. Members needn't
    // follow their head directly: Teil2 comes after Solo and still joins. The dnload entry keeps
    // its own place in the list although it names the group.
    ASSERT_EQ(Load("[Header]\n[Paket]\nDateVer=5\n[Teil1]\nMyGroup=PAKET\nSize=100\nUpdate=1\nElster=1\n"
                   "[Solo]\nDateVer=1\n[Teil2]\nMyGroup=paket\nSize=20\nDownload=1\n[dnload]\nMyGroup=paket\n"),
              0);
    EXPECT_EQ(Sections(), (std::vector<std::string>{"header", "paket", "solo", "dnload"}));
    EXPECT_EQ(Entry("teil1"), nullptr) << "members leave the map";
    // The head has become a CDownloadItemGroup under the same key and at the same place in the
    // list, so the cast tells a group from a plain entry.
    auto* group = dynamic_cast<CDownloadItemGroup*>(Entry("paket"));
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->Members().size(), 2u);
    EXPECT_EQ(group->GetDateVer(), 5);

    // Teil1 is updated, Teil2 not: only Teil2 is considered.
    EXPECT_EQ(group->IsUpdated(), 0);
    // Teil1 would add 100 kB and its Elster flag, but as an updated member it is left out: 20 kB,
    // Elster 0 and Download 1 all come from Teil2 alone.
    EXPECT_EQ(group->GetSizeKB(), 20);
    EXPECT_EQ(group->GetSizeText(), "20 kB");
    EXPECT_EQ(group->IsElster(), 0);
    EXPECT_EQ(group->IsDownloaded(), 1);
    EXPECT_EQ(group->GetFile(), "");
    EXPECT_EQ(group->IsApplicable(), 1);

    // Setting the flag on the group reaches its members. Once all are updated, all of them count
    // again: 100 + 20 = 120 kB. One member with Elster is enough for the group, but Download has
    // to be set on every member considered, and Teil1 lacks it.
    group->SetUpdated(1);
    EXPECT_EQ(group->IsUpdated(), 1);
    EXPECT_EQ(group->GetSizeKB(), 120);
    EXPECT_EQ(group->IsElster(), 1);
    EXPECT_EQ(group->IsDownloaded(), 0);

    // The group's need follows from its members: clearing it clears them, and a single needed
    // member makes the whole group needed again.
    group->SetNeeded(0);
    EXPECT_EQ(group->IsNeeded(), 0);
    group->Members()[1]->SetNeeded(1);
    EXPECT_EQ(group->IsNeeded(), 1);

    std::vector<std::string> walked;
    // ResetCursor puts the cursor on the first member, so the loop reads before it advances.
    // NextMember returns false past the last one and leaves CurrentMember null, so the cursor must
    // be reset before another walk.
    group->ResetCursor();
    do
        walked.push_back(group->CurrentMember()->GetSection());
    while (group->NextMember());
    EXPECT_EQ(walked, (std::vector<std::string>{"teil1", "teil2"}));
    EXPECT_EQ(group->CurrentMember(), nullptr);

    // A null file name means the file the entry was loaded from. The flag goes into the section of
    // the head and of each member: a key that exists is overwritten in place, a new one is added
    // at the end of its section.
    EXPECT_EQ(group->WriteUpdated(1, nullptr), 0);
    const std::string written = Read(file_);
    EXPECT_NE(written.find("[Teil1]\nMyGroup=PAKET\nSize=100\nUpdate=1"), std::string::npos) << written;
    EXPECT_NE(written.find("[Paket]\nDateVer=5\nUpdate=1"), std::string::npos) << written;
    EXPECT_NE(written.find("Download=1\nUpdate=1\n[dnload]"), std::string::npos) << written;
}

TEST_F(UpdateFileTest, NestedGroupsAreWalkedThroughTheirMembers)
{
    // The inner head comes after its members: moving it into the outer group takes it out of the
    // map, so members listed behind it would find no group.
    ASSERT_EQ(Load("[Outer]\nDateVer=1\n[A]\nMyGroup=inner\n[B]\nMyGroup=inner\n"
                   "[Inner]\nDateVer=1\nMyGroup=outer\n[C]\nMyGroup=outer\n"),
              0);
    auto* outer = dynamic_cast<CDownloadItemGroup*>(Entry("outer"));
    ASSERT_NE(outer, nullptr);
    std::vector<std::string> walked;
    // The cursor goes down into the inner group and returns A and B in its place; the head of the
    // inner group itself is never visited.
    outer->ResetCursor();
    do
        walked.push_back(outer->CurrentMember()->GetSection());
    while (outer->NextMember());
    EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c"}));
    list_.clear();
    map_.clear();
    // Here [Inner] has already left the map for the outer group when [A] looks for it, so the load
    // fails.
    EXPECT_EQ(Load("[Outer]\nDateVer=1\n[Inner]\nDateVer=1\nMyGroup=outer\n[A]\nMyGroup=inner\n"), -5);
}

TEST_F(UpdateFileTest, BadGroupsFailTheLoad)
{
    const char* cases[] = {
        "[A]\nMyGroup=nowhere\n",               // names a missing section
        "[Head]\n[A]\nMyGroup=head\n",          // group head without DateVer
        "[Head]\nDateVer=1\nMyGroup=head\n",    // a head that names itself
    };
    for (const char* content : cases) {
        list_.clear();
        map_.clear();
        // All three mistakes give the same code, so a caller can't tell from -5 which rule was
        // broken.
        EXPECT_EQ(Load(content), -5) << content;
    }
}

TEST_F(UpdateFileTest, FlagsAreWrittenIntoTheEntrysSection)
{
    // The remark and the mixed-case header are there to show that a write adds its key and leaves
    // the other lines as they are.
    ASSERT_EQ(Load("; keep me\n[MixedCase]\nDateVer=3\n"), 0);
    CDownloadItem* entry = Entry("mixedcase");
    EXPECT_EQ(entry->WriteDownloaded(1, nullptr), 0);
    EXPECT_EQ(entry->IsDownloaded(), 1);
    const std::string other = Path("other.ini");
    // other.ini doesn't exist yet and is created. With no header there to match, the section is
    // written under its lower-case name.
    EXPECT_EQ(entry->WriteUpdated(1, other.c_str()), 0);
    // The Update flag went to the other file only, so this one has gained nothing but Download.
    EXPECT_EQ(Read(file_), "; keep me\n[MixedCase]\nDateVer=3\nDownload=1\n");
    EXPECT_EQ(Read(other), "[mixedcase]\nUpdate=1\n");
    entry->SetState("x", nullptr);
    EXPECT_EQ(entry->GetState(), "");
}

TEST_F(UpdateFileTest, FileURLInRegistryForm)
{
    SetRegistryText(VnHive::LocalMachine, "Software\\U", "Base", "http://updates.example/base");
    SetRegistryText(VnHive::LocalMachine, "Software\\U", "Slash", "/srv/updates/");
    // The text holds a registry path whose last part is the value name, then a semicolon and the
    // file. Exactly one slash joins base and file, whether or not the base ends in one, and
    // backslashes in the file part become slashes. Without a file part the base still gets its
    // slash. What can't be resolved comes back unchanged, so callers get no separate error.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"/rHKLM\\Software\\U\\Base;setup.exe", "http://updates.example/base/setup.exe"},
        {"/rHKLM\\Software\\U\\Base;dl\\v2\\setup.exe", "http://updates.example/base/dl/v2/setup.exe"},
        {"-RHKLM\\Software\\U\\Base", "http://updates.example/base/"},
        {"/rHKLM\\Software\\U\\Slash;a.exe", "/srv/updates/a.exe"},
        {"/rHKLM\\Software\\U\\Missing;a.exe", "/rHKLM\\Software\\U\\Missing;a.exe"},
        {"/r", "/r"},
        {"http://plain/x", "http://plain/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveFileURL(c.text), c.expected) << c.text;
}

TEST_F(UpdateFileTest, Destinations)
{
    const std::string program = Write("Programs/Tool/TOOL.EXE", "x");
    // One value names a program file and the other a folder, as a destination can be taken from
    // either.
    SetRegistryText(VnHive::LocalMachine, "Software\\D", "Exe", program);
    SetRegistryText(VnHive::LocalMachine, "Software\\D", "Dir", Path("Programs/Tool"));
    ASSERT_EQ(Load("[Exe]\nDestination=/RHKLM\\Software\\D\\Exe;Sub\n"
                   "[ExeOnly]\nDestination=/rHKLM\\Software\\D\\Exe\n"
                   "[Dir]\nDestination=-RHKLM\\Software\\D\\Dir;New\n"
                   "[Plain]\nDestination=" + Path("Plain") + "\n"
                   "[None]\n[Missing]\nDestination=/RHKLM\\Software\\D\\Nothing\n[Sys]\nDestination=/S\n"
                   "[Odd]\nDestination=/Q\n[Srv]\nDestination=/srv/nonexistent/app\n"
                   "[Lost]\nDestination=/RHKLM\\Software\\D\\Nothing;VnLostSub\n"
                   "[Deeper]\nDestination=" + Path("Plain") + "\\Deeper\n",
                   "Data/Offer.ini"),
              0);
    // The folder of the loaded file is the fallback for an entry without a destination, with an
    // unknown marker or with a registry value that doesn't exist.
    const std::string folder = Path("Data");
    // When the registry value names a file, its folder is the base: Programs/Tool/TOOL.EXE with
    // "Sub" gives Programs/Tool/Sub. "/S" counts as the marker for the system folder only when it
    // isn't the start of a longer path.
    const struct {
        const char* section;
        std::string expected;
    } cases[] = {
        {"exe", Path("Programs/Tool/Sub")},
        {"exeonly", Path("Programs/Tool")},
        {"dir", Path("Programs/Tool/New")},
        {"plain", Path("Plain")},
        {"none", folder},
        {"missing", folder},
        {"sys", "/usr/lib"},
        {"odd", folder},
        {"srv", "/srv/nonexistent/app"}, // an absolute path, not the system folder marker
        {"lost", ""},                        // a subfolder of a missing base: no folder at all
        {"deeper", Path("Plain/Deeper")},
    };
    // Resolving also creates folders, so the order of the cases matters: "plain" must come before
    // "deeper", because only the last level is created and Plain/Deeper needs Plain to exist.
    for (const auto& c : cases)
        EXPECT_EQ(ResolveDestination(*Entry(c.section)), c.expected) << c.section;
    // Missing folders are created, one level deep.
    EXPECT_TRUE(std::filesystem::is_directory(Path("Programs/Tool/Sub")));
    EXPECT_TRUE(std::filesystem::is_directory(Path("Plain")));
    EXPECT_TRUE(std::filesystem::is_directory(Path("Plain/Deeper")));
    // An empty base joined with the subfolder would give "/VnLostSub", hence the look at the root.
    EXPECT_FALSE(std::filesystem::exists("/VnLostSub")) << "nothing is created at the root";
}

TEST_F(UpdateFileTest, DestinationOfAFileNamedWithBackslashes)
{
    // The helper Load isn't used here, as it passes on the path that Write returned. On this
    // platform a backslash is an ordinary character in a file name, so the loader has to convert
    // it to find the file at all.
    Write("Data/Offer.ini", "[None]\n");
    const std::string windowsStyle = root_ + "\\Data\\Offer.ini";
    ASSERT_EQ(LoadUpdateFile(windowsStyle.c_str(), &list_, &map_), 0);
    EXPECT_EQ(ResolveDestination(*Entry("none")), root_ + "/Data");
}

TEST_F(UpdateFileTest, EntryDocument)
{
    ASSERT_EQ(Load("[Paket]\nName=P & Co\nDateVer=5\nInfo=i;f\n[Teil]\nMyGroup=paket\nSize=7\nFile=x.exe\n"
                   "Download=1\nElster=1\n"),
              0);
    // For a group, Name, DateVer and the Info parts come from the head, while Size, Download and
    // Elster are worked out from the member. File stays empty although the member has one. Size is
    // the bare number without " kB", and the ampersand is escaped.
    EXPECT_EQ(RenderEntryDocument(*Entry("paket")).RootNode().GetXml(),
              "<Update><Section>paket</Section><Name>P &amp; Co</Name><Tooltip/><Size>7</Size>"
              "<InfoText>i</InfoText><InfoFile>f</InfoFile><FileURL/><DateVer>5</DateVer><File/>"
              "<Destination/><State/><Severity/><Summary/><Download>1</Download><Update>0</Update>"
              "<Elster>1</Elster><WantDownload>1</WantDownload></Update>");
}

} // namespace
