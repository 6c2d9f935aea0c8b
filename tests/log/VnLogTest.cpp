/*
 * Writes records through the free log functions and checks them by reading the files back from
 * disk. A fixture gives every test its own folder by pointing an environment variable at it, so
 * this has to happen before the first path is asked for. The tests cover record layout and length,
 * then disturb the log between records by moving, deleting or replacing it or a folder above it,
 * and finally write from several processes and threads at once. The disturbances sit in a table
 * that drives one parameterised test, whose steps return the place where the earlier record can
 * still be found.
 */
#include "platform/VnLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Points the roaming folder at a fresh temporary directory for each test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vnlogtest.XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Opens the path afresh on each call, so it sees the file now at that place and not one that
    // was moved away. A missing log gives an empty list.
    std::vector<std::string> LogLines() const
    {
        std::ifstream in(GetLogFilePath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string root_;
};

TEST_F(LogTest, DataFolderIsCreatedPrivateUnderTheRoamingFolder)
{
    const std::string folder = GetDataFolder();
    EXPECT_EQ(folder, root_ + "/Varnel/VnConduva/Konfiguration");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits that stat also puts into st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(GetLogFilePath(), folder + "/VnConduva.log");
    EXPECT_EQ(GetTempFilePath(), folder + "/VnConduva.tmp");
    EXPECT_EQ(GetConfigFilePath(), folder + "/VnConduva.xml");
}

TEST_F(LogTest, RecordHasTheTimeStampProcessIdAndTwoBlanks)
{
    LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::Execute", "Failed.", 12029);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // regex_match has to cover the whole line, so stray text before the stamp or after the message
    // fails the test as well.
    const std::regex layout(R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\] (\d+)  (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
    EXPECT_EQ(std::stoi(match[1]), ::getpid());
    EXPECT_EQ(match[2], "Error in method [CVnWebRequest::Execute]. Message: Failed. Error code: 12029.");
}

std::string LocalTimeStamp(std::time_t when)
{
    std::tm local {};
    ::localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "[%Y.%m.%d %H:%M:%S]", &local);
    return text;
}

// The time stamp is the wall clock's second when the record is written, also for records of one
// thread on both sides of a second's end.
TEST_F(LogTest, TimeStampsFollowTheClockAcrossASecond)
{
    std::vector<std::pair<std::time_t, std::time_t>> taken;  // the clock before and after each record
    const std::time_t start = std::time(nullptr);
    // Runs until the clock is two seconds past the start value. Starting at 100.9, it ends at 102
    // and so crosses two second boundaries.
    while (taken.empty() || taken.back().second < start + 2) {
        const std::time_t before = std::time(nullptr);
        LogMessage("tick");
        taken.emplace_back(before, std::time(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), taken.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string stamp = lines[i].substr(0, lines[i].find(']') + 1);
        // The second may turn between the two clock readings: with 100 before and 101 after,
        // either stamp is right.
        EXPECT_TRUE(stamp == LocalTimeStamp(taken[i].first) || stamp == LocalTimeStamp(taken[i].second)) << lines[i];
    }
}

// Whatever the message, the record is cut to 2048 characters, its prefix included.
TEST_F(LogTest, LongMessagesAreCutTo2048CharactersPerRecord)
{
    const std::string huge(3000, 'y');
    LogMessage("%s%s", "start ", huge.c_str());
    // This message has 2042 characters and would fit by itself. Only with the prefix, at least 25
    // characters more, does it pass 2048, which shows that the prefix counts towards the limit.
    LogMessage("%d %s", 7, std::string(2040, 'z').c_str());
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_EQ(line.size(), 2048u);
    EXPECT_NE(lines[0].find("  start yyy"), std::string::npos);
    EXPECT_NE(lines[1].find("  7 zzz"), std::string::npos);
}

TEST_F(LogTest, MessageWithLineBreaksSpansSeveralLines)
{
    LogMessage("first\nsecond");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].front(), '[');
    EXPECT_EQ(lines[1], "second");
}

TEST_F(LogTest, ReadOnlyLogStillReceivesRecords)
{
    LogMessage("one");
    // Permissions are checked when a file is opened; a descriptor already open for writing stays
    // usable after this change.
    ASSERT_EQ(::chmod(GetLogFilePath().c_str(), 0400), 0);
    LogMessage("two");
    EXPECT_EQ(LogLines().size(), 2u);
}

// What happens to the log, or to a folder on its path, between two records; where the first
// record went, if it was kept ("" when it is gone).
struct LogChange {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. The table is built
    // before any fixture exists, so the folder is passed in and the log path is worked out only
    // when the step runs.
    std::string (*apply)(const std::string& root);
};

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns a string.
std::string Renamed(const std::string& from, const std::string& to, const std::string& kept)
{
    EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
    return kept;
}

const std::string kTail = "/Varnel/VnConduva/Konfiguration";

const LogChange kLogChanges[] = {
    {"MovedAway",
     [](const std::string&) { return Renamed(GetLogFilePath(), GetLogFilePath() + ".1", GetLogFilePath() + ".1"); }},
    {"Deleted",
     [](const std::string&) {
         // Only the name goes away: a descriptor still open leads to the nameless file, and a
         // record written there would be lost.
         EXPECT_EQ(::unlink(GetLogFilePath().c_str()), 0);
         return std::string();
     }},
    {"ReplacedByAnotherFile",
     [](const std::string&) {
         const std::string other = GetLogFilePath() + ".new";
         // The temporary stream closes at the end of this statement, leaving an empty file to
         // rename over the log. The path then still exists but names a different file, so testing
         // for existence alone would not reveal the change.
         std::ofstream(other) << "";
         return Renamed(other, GetLogFilePath(), std::string());
     }},
    {"DataFolderDeleted",
     [](const std::string& root) {
         fs::remove_all(root + "/Varnel");
         return std::string();
     }},
    {"DataFolderMovedAway",
     [](const std::string& root) {
         const std::string folder = root + kTail;
         return Renamed(folder, folder + ".old", folder + ".old/VnConduva.log");
     }},
    {"FolderAboveMovedAway",
     [](const std::string& root) {
         // The log and its own folder keep their names here; only a level further up changes, yet
         // the old path no longer leads to them.
         return Renamed(root + "/Varnel", root + "/Varnel.old", root + "/Varnel.old/VnConduva/Konfiguration/VnConduva.log");
     }},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of LogChange;
// failures then show the case name instead of raw bytes.
void PrintTo(const LogChange& change, std::ostream* out) { *out << change.name; }

// LogTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LogChangeTest : public LogTest, public ::testing::WithParamInterface<LogChange> {};

// The log stays open between records; the record after the change starts a log anew at its
// place (the folder levels created again), and the kept log holds nothing of it.
TEST_P(LogChangeTest, TheNextRecordGoesToALogAtThePath)
{
    LogMessage("one");
    const std::string kept = GetParam().apply(root_);
    LogMessage("two");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("two"), std::string::npos);
    if (!kept.empty()) {
        const std::string keptText = ReadText(kept);
        EXPECT_NE(keptText.find("one"), std::string::npos);
        EXPECT_EQ(keptText.find("two"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, LogChangeTest, ::testing::ValuesIn(kLogChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// Attributes changed but the file still in place: records go on into the same file.
TEST_F(LogTest, ALogWhoseModeChangedKeepsItsRecords)
{
    LogMessage("one");
    ASSERT_EQ(::chmod(GetLogFilePath().c_str(), 0640), 0);
    LogMessage("two");
    ASSERT_EQ(::chmod(GetLogFilePath().c_str(), 0600), 0);
    LogMessage("three");
    EXPECT_EQ(LogLines().size(), 3u);
}

// A forked child logs through a watch of its own: the parent still notices the log moved away.
TEST_F(LogTest, AParentNoticesAMoveAfterItsChildLogged)
{
    LogMessage("parent one");
    const std::string kept = GetLogFilePath() + ".1";
    ASSERT_EQ(::rename(GetLogFilePath().c_str(), kept.c_str()), 0);
    const pid_t child = ::fork();
    // The child must leave through _exit: returning would carry on with the rest of the test run
    // in a second process and remove the folder the parent still uses.
    if (child == 0) {
        LogMessage("child");
        ::_exit(0);
    }
    int status = 0;
    // Waiting here fixes the order of the two lines. The child has already started the new log,
    // and the parent has to join that file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    LogMessage("parent two");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("child"), std::string::npos);
    EXPECT_NE(lines[1].find("parent two"), std::string::npos);
    EXPECT_EQ(ReadText(kept).find("parent two"), std::string::npos);
}

TEST_F(LogTest, ConcurrentProcessesLoseAndInterleaveNothing)
{
    constexpr int kProcesses = 4;
    constexpr int kRecords = 500;
    const std::string payload(300, 'p');
    std::vector<pid_t> children;
    LogMessage("parent");  // a child starts with its parent's record prefix in hand
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < kRecords; ++i)
                LogMessage("record %d %s end", i, payload.c_str());
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
    }
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kRecords + 1));
    // The parent's record was written before the first fork, so it is the first line; its process
    // id is not among the children.
    lines.erase(lines.begin());
    // The exact run of 300 letters between number and end mark exposes a record cut short or
    // broken into by another process.
    const std::regex whole(R"(\[[^\]]+\] (\d+)  record \d+ p{300} end)");
    std::smatch match;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        // Also shows that a child replaces the process id in the prefix it inherited.
        ASSERT_NE(std::find(children.begin(), children.end(), std::stoi(match[1])), children.end()) << line;
    }
}

// Threads share the open log; moving it away under them loses no record and mixes none.
TEST_F(LogTest, ConcurrentThreadsLoseNothingWhileTheLogIsMovedAway)
{
    constexpr int kThreads = 4;
    constexpr int kRecords = 500;
    constexpr int kMoves = 5;
    LogMessage("first");
    {
        // The jthreads join when this block ends, so all records are written before the files are
        // counted.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < kRecords; ++i)
                    LogMessage("thread %d record %d end", t, i);
            });
        for (int m = 0; m < kMoves; ++m) {
            // The result of the rename is not checked, since no new log may exist yet if nothing
            // was written since the previous move.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::rename(GetLogFilePath().c_str(), (GetLogFilePath() + "." + std::to_string(m)).c_str());
        }
    }
    std::size_t records = 0;
    const std::regex whole(R"(\[[^\]]+\] \d+  (first|thread \d record \d+ end))");
    // Adds up the lines of the current log and of every moved one, 4 * 500 + 1 = 2001 in total,
    // wherever each record landed.
    for (const auto& entry : fs::directory_iterator(fs::path(GetLogFilePath()).parent_path())) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line); ++records)
            ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(records, static_cast<std::size_t>(kThreads * kRecords + 1));
}

TEST_F(LogTest, WithoutARoamingFolderPathsNameTheRoot)
{
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
    const std::string savedHome = home ? home : "";
    ::unsetenv("HOME");
    EXPECT_EQ(GetDataFolder(), "");
    EXPECT_EQ(GetLogFilePath(), "/VnConduva.log");
    if (!savedHome.empty())
        ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
