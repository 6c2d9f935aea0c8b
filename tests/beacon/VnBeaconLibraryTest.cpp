// The exported surface of libvnbeacon.so, called as a host calls it.
#include "VnBeaconFixture.h"

#include "beacon/vnbeacon.h"
#include "platform/VnText.h"

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// Takes over the returned string: it is copied, checked and then freed, so the caller must not use
// the pointer again.
std::string Utf8(VnBeaconString text)
{
    // The length counts 16-bit units, hence the factor of two for the byte copy.
    const std::uint32_t length = VnBeaconStringLength(text);
    std::string bytes(reinterpret_cast<const char*>(text), length * 2);
    EXPECT_EQ(text[length], 0) << "zero-terminated";
    // Freed only after the copy and the check of the terminator, both of which still read the
    // buffer.
    VnBeaconFreeString(text);
    return VnUtf16LeToUtf8(bytes);
}

// Repeats the message capture of the call tests through the library's own exported handler, with
// the caption and kind recorded too.
class BeaconLibraryTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        VnBeaconSetMessageHandler(
            [](const char* text, const char* caption, int kind, void* user) {
                // One record looks like caption|kind|text, which lets a test compare all three at
                // once.
                static_cast<std::vector<std::string>*>(user)->push_back(std::string(caption) + "|" +
                                                                        std::to_string(kind) + "|" + text);
            },
            &shown_);
    }
    void TearDown() override
    {
        // Removed before shown_ is destroyed, since the library keeps its address.
        VnBeaconSetMessageHandler(nullptr, nullptr);
        BeaconTest::TearDown();
    }

    // Waits for a file the started program writes (it runs on its own, detached).
    static bool WaitFor(const std::string& path)
    {
        // Polls every 10 ms up to 1000 times, so a program that never writes its file fails the
        // test after about ten seconds instead of hanging it.
        for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(path);
    }

    std::vector<std::string> shown_;
};

// Texts cross the library boundary as UTF-16, so a name with non-ASCII letters has to survive the
// way there and back.
TEST_F(BeaconLibraryTest, TextResultsAreWideStrings)
{
    const std::string installed = Write("Data/installed.ini", "[Header]\n[App]\nDateVer=1\nUpdate=1\n");
    // The literal is split before the e because a hex escape would otherwise take it in as a
    // further digit. App is listed despite its Update flag, as the offer's DateVer 2 is newer than
    // 1.
    const std::string offer = Write("Data/offer.ini", "[Header]\n[App]\nName=Gr\xC3\xBC\xC3\x9F" "e\nDateVer=2\n");
    const std::string markup = Utf8(GetUpdates(installed.c_str(), offer.c_str(), 0, 0, 0));
    EXPECT_NE(markup.find("<Name>Gr\xC3\xBC\xC3\x9F" "e</Name>"), std::string::npos) << markup;
    // Null file names give an empty but well-formed result, which still has to be freed.
    EXPECT_EQ(Utf8(GetUpdates(nullptr, nullptr, 0, 0, 0)), "<Updates/>\n");
    EXPECT_EQ(Utf8(GetPakToDownload(nullptr)), "<paks/>");
    VnBeaconFreeString(nullptr);
}

TEST_F(BeaconLibraryTest, DocumentsAreReferencesTheCallerReleases)
{
    int news = -1, updates = -1, days = -1;
    // The address 1 is a marker that is only compared, never dereferenced: it shows that a refused
    // call leaves the output pointer alone.
    VnBeaconDocument* document = reinterpret_cast<VnBeaconDocument*>(1);
    EXPECT_EQ(GetUpdateInfos("", &news, &updates, &days, &document), static_cast<int>(0x80070057));
    EXPECT_EQ(document, reinterpret_cast<VnBeaconDocument*>(1));
    // PROD is not registered anywhere, yet the call succeeds and hands out a document with zero
    // counts.
    EXPECT_EQ(GetUpdateInfos("PROD", &news, &updates, &days, &document), 0);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(Utf8(VnBeaconDocumentGetXml(document)),
              "<?xml version=\"1.0\"?>\n<rss><channel/><Info><Updates>0</Updates><News>0</News><Days>-1</Days>"
              "</Info></rss>\n");
    // The reference from GetUpdateInfos must be given back before the variable is reused below, or
    // the document would leak.
    VnBeaconDocumentRelease(document);
    EXPECT_EQ(GetNews("PROD", nullptr, &document), 0);
    // Having no news is a success with a null document, so a host has to check the pointer as well
    // as the return code.
    EXPECT_EQ(document, nullptr);
    EXPECT_EQ(GetUpdateMode(), 1);
}

TEST_F(BeaconLibraryTest, ShowPatchdeskItemStartsTheProgramWithItsSwitches)
{
    // The program folder holds a stand-in that records its arguments.
    const std::string folder = Path("Patchdesk");
    // The program's folder is looked up in the registry, which lets the test put its own script
    // there.
    SetRegistryText(VnHive::LocalMachine, "Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse", "Prog",
                    folder);
    // The arguments go to a temporary file that is then renamed, so WaitFor, which only checks for
    // existence, cannot see a half-written list.
    const std::string program = Write("Patchdesk/VnPatchdesk.exe",
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\n");
    ::chmod(program.c_str(), 0755);
    const std::string args = program + ".args";

    // The space in the product name must stay within one argument, and the null item adds no
    // switch.
    EXPECT_EQ(ShowPatchdeskItem(1, "abc def", nullptr), 0);
    ASSERT_TRUE(WaitFor(args));
    EXPECT_EQ(Read(args), "/product:abc def\n/page:News\n");
    // Without this the next WaitFor would find the old file at once and the test would compare
    // stale arguments.
    std::filesystem::remove(args);

    EXPECT_EQ(ShowPatchdeskItem(5, "", ""), 0);
    ASSERT_TRUE(WaitFor(args));
    // With no arguments printf still runs its format once, which leaves a single line break.
    EXPECT_EQ(Read(args), "\n") << "no switches at all";
    std::filesystem::remove(args);

    ::chmod(program.c_str(), 0644);
    // The file exists but may not be run: -2 and no message, as the count at the end confirms.
    EXPECT_EQ(ShowPatchdeskItem(0, "p", "i"), -2) << "not executable";

    std::filesystem::remove(program);
    // PATH is pointed at a folder the test does not create, so no program of that name can be
    // found there, and it is restored for the tests that follow.
    const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", Path("bin").c_str(), 1);
    EXPECT_EQ(ShowPatchdeskItem(2, "p", "i"), -1);
    ::setenv("PATH", savedPath.c_str(), 1);
    // Of all the calls above only the one with the missing file shows a message, with the full
    // path in its text.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], "vnbeacon|1|Die Datei " + folder + "/VnPatchdesk.exe ist nicht vorhanden.");
}

// The exported functions pass on the return codes of the calls beneath them.
TEST_F(BeaconLibraryTest, FlagWritersAndItemState)
{
    const std::string file = Path("state.ini");
    EXPECT_EQ(UpdateAsUpdated("E", file.c_str(), 1), -1);
    // The one-character name is refused before the file is opened for writing, so none is created.
    EXPECT_FALSE(std::filesystem::exists(file));
    // A missing file is created on the first accepted write, together with the section.
    EXPECT_EQ(UpdateAsDownloaded("Entry", file.c_str(), 1), 0);
    EXPECT_EQ(Read(file), "[Entry]\nDownload=1\n");
    EXPECT_EQ(UpdateStatus("Entry", "x", file.c_str()), -1);
    EXPECT_EQ(SetNewsItemState(nullptr, nullptr, 1, 1), static_cast<int>(0x80070057));
    EXPECT_EQ(MergePak(nullptr, nullptr), -3);
    EXPECT_EQ(IsLocalUpdateAvailable(nullptr), 0);
}

} // namespace
