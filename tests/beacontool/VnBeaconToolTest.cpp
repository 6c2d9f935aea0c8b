// vnbeacon-tool run as a user runs it: a table of command lines on small files, checking what it
// prints and its exit status.
#include "tests/beacon/VnBeaconFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this array of the process environment; Run filters a
// copy of it for the child.
extern char** environ;

namespace {

// The status stays -1 when the tool could not be started or was ended by a signal. No row of the
// table expects -1, so neither case can pass for a normal exit.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class BeaconToolTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        std::filesystem::create_directories(root_ + "/bin");
    }

    // Runs the tool in a world of its own: configuration folders and PATH inside the test folder.
    Outcome Run(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            // Both the XDG_CONFIG_ variables and PATH are dropped before the new values are added,
            // because a name that occurs twice in an environment leaves it open which value a
            // lookup finds. The test for PATH includes the equals sign so that longer names
            // beginning with PATH stay.
            if (!text.starts_with("XDG_CONFIG_") && !text.starts_with("PATH="))
                env.emplace_back(text);
        }
        env.push_back("XDG_CONFIG_HOME=" + Path("home"));
        env.push_back("XDG_CONFIG_DIRS=" + Path("etc"));
        // With only this folder on PATH, a program the tool looks up there exists only if a test
        // put it there. That is why the ShowPatchdeskItem row of the table can count on a failure.
        env.push_back("PATH=" + Path("bin"));

        std::vector<std::string> argv = {VN_BEACON_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Files are used instead of pipes so that the parent can simply wait for the child first
        // and read afterwards; a full pipe would block the child while nobody reads.
        const std::string outFile = Path("stdout.txt"), errFile = Path("stderr.txt");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Each run uses the same two files. Without O_TRUNC a short output would keep the tail of
        // a longer one from an earlier run.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Outcome outcome;
        pid_t child = -1;
        // The two pointer vectors are temporaries that live until the call returns, and they point
        // into argv and env, which live longer. posix_spawn does not search PATH, so argv[0] must
        // be the path of the tool. It returns an error number instead of setting errno.
        const int spawned = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, Pointers(argv).data(),
                                        Pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return outcome;
        int status = 0;
        ::waitpid(child, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Reading comes after waitpid, when the tool has ended and its output is complete.
        outcome.out = Read(outFile);
        outcome.err = Read(errFile);
        return outcome;
    }

    // Builds the null-terminated array that posix_spawn expects. The pointers lead into the
    // caller's strings, so they hold only while that vector and its strings stay unchanged.
    static std::vector<char*> Pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (std::string& text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    // Polls up to 1000 times with 10 ms between looks, so it gives up after roughly ten seconds.
    // The last look decides the result and still counts a file that appeared during the final
    // sleep.
    static bool WaitFor(const std::string& path)
    {
        for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(path);
    }

    std::string root_;
};

struct Case {
    std::vector<std::string> arguments;  // "@" starts a name inside the test folder
    int status;
    std::string out;         // exact standard output, unless it starts with "~": then a part of it
    std::string errPart;     // a part of standard error ("" checks nothing)
    std::string absent = {}; // a text standard output must not hold
};

// The rows run in order in one folder, so a file changed by one row is seen by the rows after it
// and by the two checks at the end. Moving a row can change what later ones find.
TEST_F(BeaconToolTest, CommandLines)
{
    // App is needed (newer offer); Old is installed in a later version than offered.
    Write("installed.ini",
          "[Header]\n[dnload]\nDateVer=3\nUpdate=1\n[App]\nDateVer=1\nUpdate=1\n[Old]\nDateVer=9\nUpdate=1\n");
    // DateVer decides what is offered: dnload 4 against 3 and App 2 against 1 are newer, Old 3
    // against 9 is not. The literal is split after \x9F because the following "e" would otherwise
    // be read as another hex digit.
    Write("offer.ini", "[Header]\n[dnload]\nDateVer=4\n[App]\nName=Gr\xC3\xBC\xC3\x9F" "e\nDateVer=2\n"
                       "[Old]\nDateVer=3\n");
    Write("feed.xml", "<rss><channel><item><guid>g</guid></item></channel></rss>");
    const std::string bareInfo = "News: 0\nUpdates: 0\nDays: -1\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<rss>\n  <channel/>\n  <Info>\n    <Updates>0</Updates>\n    <News>0</News>\n"
                                 "    <Days>-1</Days>\n  </Info>\n</rss>\n";
    const Case cases[] = {
        // The command line itself.
        {{}, 2, "", "usage: vnbeacon-tool <command>"},
        {{"--help"}, 0, "~  GetUpdates <installed-state-file> <offer-file> [--include-all] [--dnload-only]\n", ""},
        {{"GetNews", "--help"}, 0, "~usage: vnbeacon-tool GetNews <product> [<category>]\n", ""},
        {{"getupdates"}, 2, "", "unknown command 'getupdates'"},
        {{"GetUpdates", "@installed.ini"}, 2, "", "GetUpdates: too few arguments"},
        {{"GetUpdateMode", "x"}, 2, "", "GetUpdateMode: too many arguments"},
        {{"GetUpdates", "@installed.ini", "@offer.ini", "--all"}, 2, "", "unknown option '--all'"},
        {{"UpdateAsDownloaded", "Entry", "@state.ini", "1x"}, 2, "", "value '1x' is no whole number"},
        {{"ShowPatchdeskItem", "News"}, 2, "", "page 'News' is no whole number"},
        {{"SetNewsItemState", "@feed.xml", "g", "-1", "99999999999"}, 2, "", "dontshow '99999999999'"},
        // Each export.
        {{"GetUpdates", "@installed.ini", "@missing.ini"}, 0, "<Updates/>\n", ""},
        {{"GetUpdates", "@installed.ini", "@offer.ini", "--dnload-only"},
         0, "~<Updates>\n  <Update>\n    <Section>dnload</Section>\n", "", "<Section>app"},
        {{"GetUpdates", "@installed.ini", "@offer.ini", "--include-all"}, 0, "~<Section>old</Section>", ""},
        {{"GetUpdates", "@installed.ini", "@offer.ini"},
         0, "~  <Update>\n    <Section>app</Section>\n    <Name>Gr\xC3\xBC\xC3\x9F" "e</Name>\n", "", "<Section>old"},
        {{"IsLocalUpdateAvailable", "@installed.ini"}, 0, "0\n", ""},
        {{"GetPakToDownload"}, 0, "<paks/>\n", ""},
        {{"UpdateAsDownloaded", "Entry", "@state.ini", "7"}, 0, "0\n", ""},
        {{"UpdateAsUpdated", "E", "@state.ini", "1"}, 1, "-1\n", "UpdateAsUpdated failed: -1"},
        {{"UpdateStatus", "Entry", "Done", "@state.ini"}, 0, "0\n", ""},
        {{"GetUpdateInfos", ""}, 1, "0x80070057 (E_INVALIDARG)\n", "GetUpdateInfos failed"},
        {{"GetUpdateInfos", "PROD"}, 0, bareInfo, ""},
        {{"GetNews", "PROD"}, 0, "(no document)\n", ""},
        {{"GetUpdateMode"}, 0, "1\n", ""},
        {{"SetNewsItemState", "@feed.xml", "nothing", "1", "-1"}, 1, "0x80070057 (E_INVALIDARG)\n", ""},
        {{"SetNewsItemState", "@feed.xml", "g", "1", "-1"}, 0, "0\n", ""},
        {{"MergePak", "@missing.ini", "@installed.ini"}, 1, "-3\n", "MergePak failed: -3"},
        {{"ShowPatchdeskItem", "0", "p", "i"}, 1, "-1\n", "VnPatchdesk.exe ist nicht vorhanden."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        std::string shown;
        for (const std::string& argument : c.arguments) {
            // "@state.ini" becomes the full path of state.ini in the test folder, while the
            // failure text keeps the short form from the table.
            arguments.push_back(argument.starts_with("@") ? Path(argument.substr(1)) : argument);
            shown += " " + argument;
        }
        const Outcome outcome = Run(arguments);
        EXPECT_EQ(outcome.status, c.status) << shown << "\n" << outcome.err;
        if (c.out.starts_with("~")) {
            EXPECT_NE(outcome.out.find(c.out.substr(1)), std::string::npos) << shown << "\n" << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, c.out) << shown;
        }
        // An empty errPart is found at position 0, so such rows pass without a special case.
        EXPECT_NE(outcome.err.find(c.errPart), std::string::npos) << shown << "\n" << outcome.err;
        // The guard is needed here because an empty text is found in every output and would fail
        // the check.
        if (!c.absent.empty()) {
            EXPECT_EQ(outcome.out.find(c.absent), std::string::npos) << shown << "\n" << outcome.out;
        }
    }
    // The whole file is compared, so the rejected value "1x", the failed call for section E and
    // the UpdateStatus call, which returns 0, must all leave no trace.
    EXPECT_EQ(Read(Path("state.ini")), "[Entry]\nDownload=7\n") << "only the valid writer call wrote";
    // The offer was written without any Update line, so this one can only come from the runs
    // above.
    EXPECT_NE(Read(Path("offer.ini")).find("[Old]\nDateVer=3\nUpdate=1\n"), std::string::npos)
        << "GetUpdates wrote its flags back";
}

TEST_F(BeaconToolTest, ShowPatchdeskItemStartsTheProgramFoundOnThePath)
{
    // The script writes its arguments to a temporary file and then renames it, so the awaited file
    // appears complete. It calls mv by its full path because PATH holds only the test's bin
    // folder.
    const std::string program =
        Write("bin/VnPatchdesk.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\n/bin/mv \"$0.tmp\" \"$0.args\"\n");
    ::chmod(program.c_str(), 0755);
    const Outcome outcome = Run({"ShowPatchdeskItem", "1", "abc def", "it"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "0\n");
    // The started program may still be running when the tool has already exited, so the test waits
    // for its file.
    ASSERT_TRUE(WaitFor(program + ".args"));
    // Page number 1 arrives as the name News, and "abc def" stays a single argument despite its
    // space, since the script prints one argument per line.
    EXPECT_EQ(Read(program + ".args"), "/product:abc def\n/page:News\n/item:it\n");
}

} // namespace
