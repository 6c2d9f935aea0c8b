// The private profile functions against small INI files, one table per group of rules.
#include "platform/VnIniDocument.h"
#include "platform/VnProfile.h"
#include "platform/VnText.h"
#include "tests/platform/VnTestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One lookup in a file with the given content. A null defaultValue is allowed and acts as an empty
// string.
struct ReadCase {
    const char* rule;
    const char* content;
    const char* section;
    const char* key;
    const char* defaultValue;
    const char* expected;
};

// A result of "def" means that nothing was found, so it tells a missing key from an empty value,
// which gives "". Literals such as "\xBC" "ber" are split because b and e are hex digits and would
// otherwise extend the escape.
const ReadCase kReadCases[] = {
    // Lookup ignores case; values keep theirs.
    {"key case", "[section1]\nname1=Val1\n", "section1", "NaMe1", "def", "Val1"},
    {"section case", "[Section1]\nname1=VaL1\n", "SECTION1", "name1", "def", "VaL1"},
    {"umlaut case", "[\xC3\x84nderung]\n\xC3\x9C" "ber=ja\n", "\xC3\xA4nderung", "\xC3\xBC" "ber", "def", "ja"},
    // Blanks, tabs and vertical tabs around values; blanks around keys.
    {"value blanks", "[s]\nk= \t\vvalue one \t\v\n", "s", "k", "def", "value one"},
    {"key blanks", "[s]\n   key   =v\n", "s", "key", "def", "v"},
    {"key tab", "[s]\n\tkey\t=v\n", "s", "key", "def", "v"},
    // Section lines.
    {"section blanks", "[ section1 ]\nk=v\n", "section1", "k", "def", "v"},
    {"blanks before bracket", "   [s]\nk=v\n", "s", "k", "def", "v"},
    {"no closing bracket", "[open\nk=v\n", "open", "k", "def", "v"},
    {"name stops at bracket", "[s]x]\nk=v\n", "s", "k", "def", "v"},
    {"text after bracket", "[s] ; comment\nk=v\n", "s", "k", "def", "v"},
    // Arguments lose blanks, not tabs.
    {"section argument blanks", "[s]\nk=v\n", "  s  ", "k", "def", "v"},
    {"key argument blanks", "[s]\nk=v\n", "s", "  k ", "def", "v"},
    {"section argument tab", "[s]\nk=v\n", "\ts", "k", "def", "def"},
    {"key argument tab", "[s]\nk=v\n", "s", "k\t", "def", "def"},
    // Quotes.
    {"double quotes", "[s]\nk=\"v\"\n", "s", "k", "def", "v"},
    {"single quotes", "[s]\nk='v'\n", "s", "k", "def", "v"},
    {"mismatched quotes", "[s]\nk=\"v'\n", "s", "k", "def", "\"v'"},
    {"one quote", "[s]\nk=\"\n", "s", "k", "def", "\""},
    {"empty quotes", "[s]\nk=\"\"\n", "s", "k", "def", ""},
    {"blanks inside quotes", "[s]\nk= \" v \" \n", "s", "k", "def", " v "},
    {"only outer pair", "[s]\nk=\"\"v\"\"\n", "s", "k", "def", "\"v\""},
    {"quoted section name", "[\"s\"]\nk=v\n", "\"s\"", "k", "def", "v"},
    {"quoted section unquoted lookup", "[\"s\"]\nk=v\n", "s", "k", "def", "def"},
    {"quoted key name", "[s]\n\"k\"=v\n", "s", "\"k\"", "def", "v"},
    {"quoted key unquoted lookup", "[s]\n\"k\"=v\n", "s", "k", "def", "def"},
    // Duplicates: first section, first key.
    {"duplicate section", "[s]\na=1\n[S]\nb=2\n", "s", "b", "def", "def"},
    {"duplicate section first", "[s]\na=1\n[S]\na=2\n", "s", "a", "def", "1"},
    {"duplicate key", "[s]\nk=1\nK=2\n", "s", "k", "def", "1"},
    // Defaults.
    {"missing key", "[s]\nk=v\n", "s", "x", "def", "def"},
    {"missing section", "[s]\nk=v\n", "t", "k", "def", "def"},
    {"default trailing blanks", "[s]\n", "s", "k", "default  ", "default"},
    {"default inner blanks", "[s]\n", "s", "k", " one two  ", " one two"},
    {"default tab stays", "[s]\n", "s", "k", "d\t", "d\t"},
    {"null default", "[s]\n", "s", "k", nullptr, ""},
    {"empty section argument", "[s]\nk=v\n", "", "k", "def", "def"},
    {"empty key argument", "[s]\n=v\n", "s", "", "def", "def"},
    {"empty value is no default", "[s]\nk=\n", "s", "k", "def", ""},
    // Lines before the first section; line ends.
    {"before first section", "k=v\n[s]\nj=w\n", "s", "k", "def", "def"},
    {"crlf", "[s]\r\nk=v\r\n", "s", "k", "def", "v"},
    {"cr", "[s]\rk=v\rj=w\r", "s", "j", "def", "w"},
    {"no final line end", "[s]\nk=v", "s", "k", "def", "v"},
    // Comments.
    {"comment line", "[s]\n;k=v\n", "s", "k", "def", "def"},
    {"indented comment", "[s]\n   ;k=v\n", "s", "k", "def", "def"},
    {"no inline comment", "[s]\nk=a ;b\n", "s", "k", "def", "a ;b"},
    {"hash is no comment", "[s]\n#k=v\n", "s", "#k", "def", "v"},
    {"first equals splits", "[s]\nk=a=b\n", "s", "k", "def", "a=b"},
};

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, GivesValueOrDefault)
{
    const ReadCase& c = GetParam();
    CVnTestFolder folder;
    const std::string file = folder.File("test.ini");
    VnWriteTestFile(file, c.content);

    char buffer[256];
    // The fill leaves no zero byte behind, so the string comparison succeeds only if the call
    // writes its own terminator.
    std::memset(buffer, 'x', sizeof buffer);
    const std::uint32_t count = VnGetPrivateProfileString(c.section, c.key, c.defaultValue, buffer, sizeof buffer, file.c_str());
    EXPECT_STREQ(buffer, c.expected) << c.rule;
    // The count leaves out the terminator.
    EXPECT_EQ(count, std::strlen(c.expected)) << c.rule;
    // The string form must agree with the buffer form, trimming of the default included. It gets
    // "" in place of a null default.
    EXPECT_EQ(VnGetProfileString(c.section, c.key, c.defaultValue ? c.defaultValue : "", file), c.expected) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileRead, ::testing::ValuesIn(kReadCases));

TEST(Profile, MissingFileGivesDefault)
{
    CVnTestFolder folder;
    char buffer[32];
    // Even without a file the default loses its trailing blanks, so 3 characters are counted and
    // not 5.
    EXPECT_EQ(VnGetPrivateProfileString("s", "k", "def  ", buffer, sizeof buffer, folder.File("none.ini").c_str()), 3u);
    EXPECT_STREQ(buffer, "def");
    // A null file name is treated like a missing file and gives the default.
    EXPECT_EQ(VnGetPrivateProfileString("s", "k", "def", buffer, sizeof buffer, nullptr), 3u);
    EXPECT_STREQ(buffer, "def");
    EXPECT_EQ(VnGetPrivateProfileInt("s", "k", 7, folder.File("none.ini").c_str()), 7u);
}

// Each step changes the file by another route, and the next read must not return a remembered
// value.
TEST(Profile, SeesEveryChangeOfTheFile)
{
    CVnTestFolder folder;
    const std::string file = folder.File("changing.ini");
    VnWriteTestFile(file, "[s]\nk=1\n");
    EXPECT_EQ(VnGetProfileString("s", "k", "", file), "1");
    VnWriteTestFile(file, "[s]\nk=2\n");  // same size, same moment
    EXPECT_EQ(VnGetProfileString("s", "k", "", file), "2");
    // A write through the profile functions must be as visible to later reads as a change made
    // behind their back.
    ASSERT_TRUE(VnWritePrivateProfileString("s", "k", "3", file.c_str()));
    EXPECT_EQ(VnGetProfileString("s", "k", "", file), "3");
    std::filesystem::remove(file);
    EXPECT_EQ(VnGetProfileString("s", "k", "gone", file), "gone");
}

// Ways another process changes a file without changing its size.
struct ChangeCase {
    const char* route;
    // A plain function pointer, so the table takes only lambdas without captures. It runs in a
    // child process and must leave a file of the same size.
    void (*change)(const std::string& file, const std::string& bytes);
};

// The new file exists beside the old one before the rename, so the name ends up on a different
// inode. The name changes over in one step, and no reader finds the file half written.
void RenameOver(const std::string& file, const std::string& bytes)
{
    VnWriteTestFile(file + ".new", bytes);
    std::filesystem::rename(file + ".new", file);
}

const ChangeCase kChangeCases[] = {
    {"rewritten in place", [](const std::string& file, const std::string& bytes) { VnWriteTestFile(file, bytes); }},
    {"renamed over", RenameOver},
    {"renamed over with the old times",
     [](const std::string& file, const std::string& bytes) {
         // The times must be taken before the rename, after which the old file can no longer be
         // reached by its name.
         struct stat old {};
         ::stat(file.c_str(), &old);
         RenameOver(file, bytes);
         // utimensat expects access time first, then modification time. With size and both times
         // equal, only the inode and the change time still tell the files apart.
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
     }},
};

class ProfileChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ProfileChange, IsSeenWhetherTheCacheTrustsTheFileOrNot)
{
    const ChangeCase& c = GetParam();
    CVnTestFolder folder;
    const std::string file = folder.File("changed.ini");
    // The first round changes the file right after writing it, the second after a pause; the two
    // rounds cover both ways of deciding whether remembered content is still good.
    for (const bool settled : {false, true}) {
        VnWriteTestFile(file, "[s]\nk=1\n");
        if (settled) {
            // Past the clock tick of the change, the cache keeps the file on its times alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ASSERT_EQ(VnGetProfileString("s", "k", "", file), "1") << c.route;
        // The second read repeats the first, so a value kept from the first read may already be in
        // use before the change comes.
        ASSERT_EQ(VnGetProfileString("s", "k", "", file), "1") << c.route;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The change happens in another process, so nothing in the parent's memory learns of it.
        // The child leaves through _exit, which runs no destructors or exit handlers on its copies
        // of the test's objects.
        if (child == 0) {
            c.change(file, "[s]\nk=2\n");
            ::_exit(0);
        }
        int status = -1;
        // Waiting for the child ensures that the change is complete before the parent reads again.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(VnGetProfileString("s", "k", "", file), "2") << c.route << (settled ? ", settled" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ProfileChange, ::testing::ValuesIn(kChangeCases));

TEST(Profile, FolderInPlaceOfTheFile)
{
    CVnTestFolder folder;
    char buffer[16];
    // A path that opens as a folder counts as an unreadable file: reads give the default and
    // writes fail.
    EXPECT_EQ(VnGetPrivateProfileString("s", "k", "def", buffer, sizeof buffer, folder.Path().c_str()), 3u);
    EXPECT_STREQ(buffer, "def");
    EXPECT_FALSE(VnWritePrivateProfileString("s", "k", "v", folder.Path().c_str()));
}

TEST(Profile, LongValuesReadWhole)
{
    CVnTestFolder folder;
    const std::string file = folder.File("long.ini");
    // Longer than 65535, so a length kept in 16 bits would cut the value.
    const std::string value(70000, 'v');
    VnWriteTestFile(file, "[s]\nk=" + value + "\nnext=1\n");
    // One byte more than the value, for the terminator; a buffer without it would lose the last
    // character.
    std::vector<char> buffer(value.size() + 1);
    EXPECT_EQ(VnGetPrivateProfileString("s", "k", "", buffer.data(), static_cast<std::uint32_t>(buffer.size()), file.c_str()),
              value.size());
    EXPECT_EQ(std::string(buffer.data()), value);
    // The line after the long one must still be found, so the long value may not upset the
    // splitting into lines.
    EXPECT_EQ(VnGetProfileString("s", "next", "", file), "1");
}

struct BufferCase {
    const char* rule;
    const char* section;  // nullptr lists sections
    const char* key;      // nullptr lists keys
    // Size of the caller's buffer, terminators included.
    std::uint32_t size;
    std::uint32_t expectedCount;
    // Its length sets how many bytes are compared, so it can include the zeros behind the counted
    // part, and it must not exceed size.
    std::string expectedBytes;  // compared over expectedCount + 2 bytes (or size when smaller)
};

// Holds a repeated section, a line without an equals sign, a comment and a section without keys.
// The section list keeps the repetition, while the key list of section1 stops before its second
// occurrence, so "later" is not in it.
const char* const kBufferFileContent =
    "[section1]\nname1=val1\nname2=\"val2\"\nnoequals\n;c=3\nname4=a\n[section2]\n[section1]\nlater=1\n";

// A list that does not fit is cut to size - 2 bytes and ends in two zeros: 16 bytes hold 14 of the
// list. A single value is cut to size - 1 and ends in one: 4 bytes hold "val". The strings are
// built with explicit lengths because they contain zeros.
const BufferCase kBufferCases[] = {
    {"section names in order with duplicates", nullptr, "ignored", 64, 27, std::string("section1\0section2\0section1\0\0", 28)},
    {"section names cut", nullptr, "ignored", 16, 14, std::string("section1\0secti\0\0", 16)},
    {"section names cut after a name", nullptr, "ignored", 11, 9, std::string("section1\0\0\0", 11)},
    {"keys with equals only, first section", "section1", nullptr, 64, 18, std::string("name1\0name2\0name4\0\0", 19)},
    {"keys cut", "section1", nullptr, 16, 14, std::string("name1\0name2\0na\0\0", 16)},
    {"keys of a section without keys give the default", "section2", nullptr, 64, 7, std::string("default\0", 8)},
    {"value cut", "section1", "name1", 4, 3, std::string("val\0", 4)},
    {"value exact fit", "section1", "name1", 5, 4, std::string("val1\0", 5)},
    {"one byte buffer", "section1", "name4", 1, 0, std::string("\0", 1)},
};

class ProfileBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(ProfileBuffer, FillsLikeTheWindowsCall)
{
    const BufferCase& c = GetParam();
    CVnTestFolder folder;
    const std::string file = folder.File("list.ini");
    VnWriteTestFile(file, kBufferFileContent);
    // The buffer has exactly the size passed on, and the fill makes each zero in it the work of
    // the call.
    std::vector<char> buffer(c.size, 'x');
    const std::uint32_t count = VnGetPrivateProfileString(c.section, c.key, "default", buffer.data(), c.size, file.c_str());
    EXPECT_EQ(count, c.expectedCount) << c.rule;
    EXPECT_EQ(std::string(buffer.data(), c.expectedBytes.size()), c.expectedBytes) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileBuffer, ::testing::ValuesIn(kBufferCases));

TEST(Profile, ZeroSizeBufferIsUntouched)
{
    CVnTestFolder folder;
    const std::string file = folder.File("z.ini");
    VnWriteTestFile(file, "[s]\nk=v\n");
    char buffer[4] = {'a', 'b', 'c', '\0'};
    // With size 0 there is no room even for a terminator, so the call returns 0 and writes
    // nothing.
    EXPECT_EQ(VnGetPrivateProfileString("s", "k", "d", buffer, 0, file.c_str()), 0u);
    EXPECT_STREQ(buffer, "abc");
}

TEST(Profile, ListsThroughConvenienceForms)
{
    CVnTestFolder folder;
    const std::string file = folder.File("list.ini");
    VnWriteTestFile(file, kBufferFileContent);
    EXPECT_EQ(VnGetProfileSectionNames(file), (std::vector<std::string>{"section1", "section2", "section1"}));
    // The section argument is trimmed and matched without case here too, as in the buffer form.
    EXPECT_EQ(VnGetProfileKeyNames(" SECTION1 ", file), (std::vector<std::string>{"name1", "name2", "name4"}));
    EXPECT_TRUE(VnGetProfileSectionNames(folder.File("none.ini")).empty());
}

struct IntCase {
    const char* value;  // nullptr: the key is missing
    std::int32_t defaultValue;
    std::uint32_t expected;
};

// Digits are read up to the first other character, so "42A" gives 42 and "0x10" gives 0. Results
// wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1, and -1 gives 0xFFFFFFFF. The default is
// used for a missing or empty value, but not for text without digits: "B" gives 0.
const IntCase kIntCases[] = {
    {"42", 5, 42},
    {"42A", 5, 42},
    {"B", 5, 0},
    {"+1", 5, 1},
    {"-1", 5, 0xFFFFFFFFu},
    {"4294967296", 5, 0},
    {"4294967297", 5, 1},
    {"\"7\"", 5, 7},
    {"0x10", 5, 0},
    {"", 5, 5},
    {nullptr, 5, 5},
    {nullptr, -1, 0xFFFFFFFFu},
};

class ProfileInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ProfileInt, ReadsLeadingDecimalDigits)
{
    const IntCase& c = GetParam();
    CVnTestFolder folder;
    const std::string file = folder.File("int.ini");
    // For a null value only the section header is written, so the key is missing and not empty.
    VnWriteTestFile(file, std::string("[s]\n") + (c.value ? std::string("k=") + c.value + "\n" : ""));
    EXPECT_EQ(VnGetPrivateProfileInt("s", "k", c.defaultValue, file.c_str()), c.expected) << (c.value ? c.value : "(missing)");
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileInt, ::testing::ValuesIn(kIntCases));

struct WriteCase {
    const char* rule;
    const char* before;  // nullptr: no file
    const char* section;
    // A null key deletes the whole section, whatever the value is.
    const char* key;
    // A null value deletes the key, while an empty one stores "key=".
    const char* value;
    bool expectedResult;
    const char* after;   // nullptr: no file
};

// The expected files show where edits land. A new key goes behind the last key of its section,
// ahead of blank lines and comments that follow. A changed line is rewritten without its blanks
// but keeps the key's spelling: "  MyKey = old " becomes "MyKey=new". Deleting a section takes its
// comment lines along. Refused arguments would change the structure when read back: a value "a\nb"
// would become two lines.
const WriteCase kWriteCases[] = {
    {"creates the file", nullptr, "App", "key", "string", true, "[App]\nkey=string\n"},
    {"empty value", nullptr, "App", "key", "", true, "[App]\nkey=\n"},
    {"new section at the end", "[App1]\nkey1=string1\n[App2]\nkey4=string4\n", "App3", "key5", "string5", true,
     "[App1]\nkey1=string1\n[App2]\nkey4=string4\n[App3]\nkey5=string5\n"},
    {"new section after an unterminated last line", "[a]\nk=v", "b", "k", "w", true, "[a]\nk=v\n[b]\nk=w\n"},
    {"new key after the section's keys", "[a]\nk1=1\nk2=2\n\n; about b\n[b]\nk=v\n", "a", "k3", "3", true,
     "[a]\nk1=1\nk2=2\nk3=3\n\n; about b\n[b]\nk=v\n"},
    {"new key in an empty section", "[a]\n[b]\n", "a", "k", "v", true, "[a]\nk=v\n[b]\n"},
    {"change in place keeps the key's case", "[Sec]\n  MyKey = old \nother=1\n", "sec", "mykey", "new", true,
     "[Sec]\nMyKey=new\nother=1\n"},
    {"section of another case receives the key", "[MixedCase]\na=1\n", "MIXEDCASE", "b", "2", true,
     "[MixedCase]\na=1\nb=2\n"},
    {"new section keeps the caller's letters", "[x]\n", "MixedCase", "k", "v", true, "[x]\n[MixedCase]\nk=v\n"},
    {"first of duplicate sections", "[s]\na=1\n[s]\nb=2\n", "s", "b", "3", true, "[s]\na=1\nb=3\n[s]\nb=2\n"},
    {"first of duplicate keys", "[s]\nk=1\nk=2\n", "s", "k", "3", true, "[s]\nk=3\nk=2\n"},
    {"arguments lose blanks", "[s]\n", " s ", " k ", " v ", true, "[s]\nk= v \n"},
    {"crlf file keeps crlf", "[s]\r\nk=v\r\n", "s", "j", "w", true, "[s]\r\nk=v\r\nj=w\r\n"},
    {"delete key", "[App1]\nkey1=string1\nkey2=string2\nkey3=string3\n", "App1", "key2", nullptr, true,
     "[App1]\nkey1=string1\nkey3=string3\n"},
    {"delete missing key", "[App1]\nkey1=string1\n", "App1", "key2", nullptr, true, "[App1]\nkey1=string1\n"},
    {"delete last key leaves the header", "[App3]\nkey5=string5\n", "App3", "key5", nullptr, true, "[App3]\n"},
    {"delete section", "[App1]\nkey1=1\n; note\n[App2]\nkey4=4\n", "app1", nullptr, "ignored", true, "[App2]\nkey4=4\n"},
    {"delete section without value", "[App2]\nkey4=4\n[App3]\nkey5=5\n", "App2", nullptr, nullptr, true, "[App3]\nkey5=5\n"},
    {"delete in a missing file creates nothing", nullptr, "s", "k", nullptr, true, nullptr},
    {"bytes before the first section survive", "garbage \x01 here\n; c\n[s]\nk=v\n", "s", "k", "w", true,
     "garbage \x01 here\n; c\n[s]\nk=w\n"},
    {"untouched odd lines survive", "  [s]  ; x\n  k  =  v  \nnoequals\n\t;c\n[t]\nz=1\n", "t", "z", "2", true,
     "  [s]  ; x\n  k  =  v  \nnoequals\n\t;c\n[t]\nz=2\n"},
    {"no section argument", "[s]\n", nullptr, "k", "v", false, "[s]\n"},
    {"line break in a value is refused", "[s]\n", "s", "k", "a\nb", false, "[s]\n"},
    {"bracket in a section name is refused", "[s]\n", "a]b", "k", "v", false, "[s]\n"},
    {"equals in a key is refused", "[s]\n", "s", "a=b", "v", false, "[s]\n"},
    {"comment-like key is refused", "[s]\n", "s", ";k", "v", false, "[s]\n"},
};

class ProfileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyWhatItMust)
{
    const WriteCase& c = GetParam();
    CVnTestFolder folder;
    const std::string file = folder.File("w.ini");
    // Without this write the file does not exist, which is how the cases with a null before start.
    if (c.before) {
        VnWriteTestFile(file, c.before);
    }
    EXPECT_EQ(VnWritePrivateProfileString(c.section, c.key, c.value, file.c_str()), c.expectedResult) << c.rule;
    struct stat info {};
    if (c.after) {
        // The whole file is compared, so lines that the edit should not touch are checked as well.
        EXPECT_EQ(VnReadTestFile(file), c.after) << c.rule;
    } else {
        // stat must fail here: a delete in a missing file succeeds but may not leave an empty file
        // behind.
        EXPECT_NE(::stat(file.c_str(), &info), 0) << c.rule;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileWrite, ::testing::ValuesIn(kWriteCases));

TEST(Profile, WriteNeedsTheFolder)
{
    CVnTestFolder folder;
    // Writing creates a missing file but not a missing folder, so this fails.
    const std::string file = folder.File("missing/w.ini");
    EXPECT_FALSE(VnWritePrivateProfileString("s", "k", "v", file.c_str()));
    EXPECT_FALSE(VnWritePrivateProfileString("s", "k", "v", ""));
}

TEST(Profile, WriteThenReadBack)
{
    CVnTestFolder folder;
    const std::string file = folder.File("rw.ini");
    ASSERT_TRUE(VnWritePrivateProfileString("Eintrag", "Download", "1", file.c_str()));
    // The section is found despite its different case, so the key joins the existing one under its
    // first spelling and no second header appears.
    ASSERT_TRUE(VnWritePrivateProfileString("EINTRAG", "Update", "2", file.c_str()));
    EXPECT_EQ(VnGetPrivateProfileInt("eintrag", "download", 0, file.c_str()), 1u);
    EXPECT_EQ(VnGetPrivateProfileInt("eintrag", "update", 0, file.c_str()), 2u);
    EXPECT_EQ(VnReadTestFile(file), "[Eintrag]\nDownload=1\nUpdate=2\n");
}

TEST(Profile, BackslashesInThePathSeparateFolders)
{
    CVnTestFolder folder;
    VnWriteTestFile(folder.File("sub/x.ini"), "[s]\nk=v\n");
    // Only the path is Windows style; the file was written through the slash form, and both must
    // name the same file.
    const std::string windowsStyle = folder.Path() + "\\sub\\x.ini";
    EXPECT_EQ(VnGetProfileString("s", "k", "", windowsStyle), "v");
}

TEST(Profile, Utf16FilesAreReadAndWrittenAsUtf16)
{
    CVnTestFolder folder;
    const std::string file = folder.File("wide.ini");
    // The literal is split after \x9F because the e that follows is a hex digit. Text is UTF-8
    // inside the program and is converted only for the file.
    const std::string text = "[Stra\xC3\x9F" "e]\r\nName=M\xC3\xBCller\r\n";
    VnWriteTestFile(file, std::string(VN_UTF16LE_BOM) + VnUtf8ToUtf16Le(text));

    // The section matches without case although it contains a letter outside ASCII, and the value
    // comes back as UTF-8.
    EXPECT_EQ(VnGetProfileString("STRA\xC3\x9F" "E", "name", "", file), "M\xC3\xBCller");
    ASSERT_TRUE(VnWritePrivateProfileString("Stra\xC3\x9F" "e", "Ort", "K\xC3\xB6ln", file.c_str()));
    // The new line takes over the file's CRLF ends and its encoding, and the byte order mark must
    // appear once, at the front.
    const std::string expected = text + "Ort=K\xC3\xB6ln\r\n";
    EXPECT_EQ(VnReadTestFile(file), std::string(VN_UTF16LE_BOM) + VnUtf8ToUtf16Le(expected));
}

TEST(Profile, Utf8ByteOrderMarkIsSkippedAndKept)
{
    CVnTestFolder folder;
    const std::string file = folder.File("bom.ini");
    // The mark stands directly before the bracket. A reader that took it as text would not see a
    // section line, and the key would count as standing before the first section.
    VnWriteTestFile(file, std::string(VN_UTF8_BOM) + "[s]\nk=v\n");
    EXPECT_EQ(VnGetProfileString("s", "k", "", file), "v");
    ASSERT_TRUE(VnWritePrivateProfileString("s", "k", "w", file.c_str()));
    // The edit changes the value only; the mark stays the first bytes of the file.
    EXPECT_EQ(VnReadTestFile(file), std::string(VN_UTF8_BOM) + "[s]\nk=w\n");
}

TEST(Profile, WriteKeepsFileMode)
{
    CVnTestFolder folder;
    const std::string file = folder.File("mode.ini");
    VnWriteTestFile(file, "[s]\nk=v\n");
    // An unusual mode, so a file created anew with common default permissions would not pass by
    // chance.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(VnWritePrivateProfileString("s", "k", "w", file.c_str()));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and leaves permissions and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Sections of more than a few lines are looked up through an index: it must keep the first
// key of a name and follow the edits.
TEST(IniDocument, LongSectionsFollowEdits)
{
    std::string text = "[big]\n";
    for (int i = 0; i < 40; ++i) {
        text.append("k").append(std::to_string(i)).append("=").append(std::to_string(i)).append("\n");
    }
    // Adds a second k5 in other case at the end of the section, and a second section of the same
    // name. Both must stay hidden until the entry in front of them is deleted.
    text += "K5=later\n\n; trailing\n[big]\nk1=second section\n";
    CVnIniDocument document = CVnIniDocument::FromBytes(text);
    // Of the two k5 lines the first wins, as in short sections.
    EXPECT_EQ(document.Value("BIG", "k5"), "5");
    EXPECT_EQ(document.Value("big", "k39"), "39");

    // The key goes behind K5=later, ahead of the blank line and the comment, and must be found at
    // once.
    document.SetValue("big", "new", "n");
    EXPECT_EQ(document.Value("big", "NEW"), "n");
    ASSERT_TRUE(document.DeleteKey("big", "k5"));
    EXPECT_EQ(document.Value("big", "k5"), "later") << "the next key of that name comes forward";
    // The deleted line stood ahead of k6 and of the new key, so their positions have moved; stale
    // positions would give a neighbour's value.
    EXPECT_EQ(document.Value("big", "k6"), "6");
    EXPECT_EQ(document.Value("big", "new"), "n");
    // Changing a value must not disturb the lookup of a key in the middle of the section.
    document.SetValue("big", "k20", "changed");
    EXPECT_EQ(document.Value("big", "k20"), "changed");

    // Only the first section of the name goes, along with its blank line and comment, as the final
    // bytes show.
    ASSERT_TRUE(document.DeleteSection("big"));
    EXPECT_EQ(document.Value("big", "k1"), "second section") << "the next section of that name comes forward";
    EXPECT_EQ(document.ToBytes(), "[big]\nk1=second section\n");
}

TEST(ProfileBatch, ReadsSeePendingWritesAndTheFileIsWrittenAtTheEnd)
{
    CVnTestFolder folder;
    const std::string file = folder.File("batch.ini");
    VnWriteTestFile(file, "[a]\nk=1\n");
    {
        // From here to the end of the block, writes to this file are collected in memory and not
        // saved one by one.
        CVnProfileWriteBatch batch(file);
        ASSERT_TRUE(VnWritePrivateProfileString("a", "k", "2", file.c_str()));
        ASSERT_TRUE(VnWritePrivateProfileString("b", "x", "y", file.c_str()));
        // Reads on this thread consult the pending edits, again without regard to case.
        EXPECT_EQ(VnGetProfileString("A", "K", "", file), "2");
        EXPECT_EQ(VnGetPrivateProfileInt("a", "k", 0, file.c_str()), 2u);
        EXPECT_EQ(VnGetProfileSectionNames(file), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(VnReadTestFile(file), "[a]\nk=1\n") << "nothing written yet";
        std::string otherThread;
        // The thread is joined at once, so its result is complete before the comparison and access
        // to otherThread cannot overlap.
        std::thread([&] { otherThread = VnGetProfileString("a", "k", "", file); }).join();
        EXPECT_EQ(otherThread, "1") << "other threads see the file";

        // Flush saves the collected edits but does not end the batch: the deletion that follows is
        // pending again, seen by reads while the file still holds section b.
        ASSERT_TRUE(batch.Flush());
        EXPECT_EQ(VnReadTestFile(file), "[a]\nk=2\n[b]\nx=y\n");
        ASSERT_TRUE(VnWritePrivateProfileString("b", nullptr, nullptr, file.c_str()));
        EXPECT_EQ(VnGetProfileString("b", "x", "gone", file), "gone");
        EXPECT_EQ(VnReadTestFile(file), "[a]\nk=2\n[b]\nx=y\n");
    }
    // Leaving the block saved the last deletion without an explicit Flush.
    EXPECT_EQ(VnReadTestFile(file), "[a]\nk=2\n");

    const std::string missing = folder.File("missing.ini");
    {
        CVnProfileWriteBatch batch(missing);
        // The deletion succeeds although there is nothing to delete, and Flush then has nothing to
        // save and reports success.
        ASSERT_TRUE(VnWritePrivateProfileString("a", "k", nullptr, missing.c_str()));
        EXPECT_TRUE(batch.Flush());
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "deleting in a missing file creates nothing";
}

TEST(ProfileBatch, FailedWriteIsReportedAndKeepsTheFile)
{
    CVnTestFolder folder;
    const std::string file = folder.File("full.ini");
    VnWriteTestFile(file, "[a]\nk=1\n");
    // The original file has 8 bytes. The twenty new lines add 10 * 11 + 10 * 12 = 230, so the
    // result of 238 bytes exceeds the limit of 64. The batch is declared after the limit and is
    // therefore destroyed while the limit still stands.
    CVnFileSizeLimit limit(64);
    CVnProfileWriteBatch batch(file);
    for (int i = 0; i < 20; ++i) {
        // Each call succeeds because it only changes the pending text; the failure shows at Flush,
        // whose result is the one to check.
        ASSERT_TRUE(VnWritePrivateProfileString("a", ("key" + std::to_string(i)).c_str(), "value", file.c_str()));
    }
    EXPECT_FALSE(batch.Flush());
    // The old content must survive whole, without a partly written new version in its place.
    EXPECT_EQ(VnReadTestFile(file), "[a]\nk=1\n");
    // A failed Flush discards the pending edits, so the batch does not go on showing values that
    // were never saved.
    EXPECT_EQ(VnGetProfileString("a", "key0", "dropped", file), "dropped") << "reads show the file as it is";
    // Counts the folder's entries; the one left is the INI file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << "no temporary file left";
}

} // namespace
