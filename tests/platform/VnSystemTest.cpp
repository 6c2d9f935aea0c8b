// Special folders, the operating system version and the file helpers.
#include "platform/VnFileSystem.h"
#include "platform/VnOsVersion.h"
#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"
#include "tests/platform/VnTestFolder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// Sets environment variables for one test and restores them afterwards.
class CEnvironmentScope {
public:
    // Goes backwards so that a variable set twice ends with its first saved value. With "old" set
    // to "a" and then to "b", the list holds "old", "a". Restoring "a" first and "old" last gives
    // the original.
    ~CEnvironmentScope()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    // A null value unsets the variable, which lets a table row ask for "not set". The old value is
    // copied before the change, because getenv's pointer may not outlive it.
    void Set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

private:
    // One entry for each call of Set, in call order. An empty optional means that the variable was
    // not set before that call.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// One row for a special folder. A null pointer means that the variable is unset for the case,
// which is how the default rows are made.
struct FolderCase {
    const char* rule;
    VnFolder folder;
    const char* home;
    const char* configHome;
    const char* dataHome;
    const char* configDirs;
    const char* tmpDir;
    const char* expected;
};

// A slash at the end of a setting is dropped, and a relative setting counts as none. For the list
// "x:/etc/a/:/etc/b" this means that "x" is skipped and "/etc/a" is the result. Without a home and
// without a setting there is nothing to build on, so the result is empty.
const FolderCase kFolderCases[] = {
    {"roaming from XDG_CONFIG_HOME", VnFolder::RoamingAppData, "/home/u", "/cfg/", nullptr, nullptr, nullptr, "/cfg"},
    {"roaming default", VnFolder::RoamingAppData, "/home/u", nullptr, nullptr, nullptr, nullptr, "/home/u/.config"},
    {"roaming ignores a relative setting", VnFolder::RoamingAppData, "/home/u", "rel", nullptr, nullptr, nullptr,
     "/home/u/.config"},
    {"roaming without any home", VnFolder::RoamingAppData, nullptr, nullptr, nullptr, nullptr, nullptr, ""},
    {"local from XDG_DATA_HOME", VnFolder::LocalAppData, "/home/u", nullptr, "/data", nullptr, nullptr, "/data"},
    {"local default", VnFolder::LocalAppData, "/home/u", nullptr, nullptr, nullptr, nullptr, "/home/u/.local/share"},
    {"common: first absolute entry", VnFolder::CommonAppData, "/home/u", nullptr, nullptr, "x:/etc/a/:/etc/b", nullptr,
     "/etc/a"},
    {"common default", VnFolder::CommonAppData, "/home/u", nullptr, nullptr, nullptr, nullptr, "/etc/xdg"},
    {"program files", VnFolder::ProgramFiles, "/home/u", nullptr, nullptr, nullptr, nullptr, "/opt"},
    {"common program files", VnFolder::CommonProgramFiles, "/home/u", nullptr, nullptr, nullptr, nullptr, "/opt"},
    {"system", VnFolder::System, "/home/u", nullptr, nullptr, nullptr, nullptr, "/usr/lib"},
    {"windows", VnFolder::Windows, "/home/u", nullptr, nullptr, nullptr, nullptr, "/usr"},
    {"temp from TMPDIR", VnFolder::Temp, "/home/u", nullptr, nullptr, nullptr, "/var/tmp/", "/var/tmp"},
    {"temp default", VnFolder::Temp, "/home/u", nullptr, nullptr, nullptr, nullptr, "/tmp"},
    {"home", VnFolder::Home, "/home/u/", nullptr, nullptr, nullptr, nullptr, "/home/u"},
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of FolderCase.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.rule; }

class SpecialFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SpecialFolder, MapsToItsLinuxHome)
{
    const FolderCase& c = GetParam();
    // Restores the environment when the test ends, also after a failed check. All five variables
    // are set or unset for each row, so the settings of whoever runs the tests don't matter.
    CEnvironmentScope environment;
    environment.Set("HOME", c.home);
    environment.Set("XDG_CONFIG_HOME", c.configHome);
    environment.Set("XDG_DATA_HOME", c.dataHome);
    environment.Set("XDG_CONFIG_DIRS", c.configDirs);
    environment.Set("TMPDIR", c.tmpDir);
    EXPECT_EQ(VnGetSpecialFolder(c.folder), c.expected) << c.rule;
}

// The case's rule as a test name: letters and digits, words joined in camel case.
std::string RuleName(const ::testing::TestParamInfo<FolderCase>& info)
{
    std::string name;
    // Each character that is no letter or digit is dropped and makes the next one a capital. "temp
    // from TMPDIR" becomes "TempFromTMPDIR". GoogleTest needs names that are unique and free of
    // spaces, so two rules must not differ in punctuation alone.
    bool wordStart = true;
    for (const char* at = info.param.rule; *at; ++at) {
        // isalnum and toupper are defined only for values of unsigned char and EOF, so a negative
        // char must not reach them.
        const unsigned char c = static_cast<unsigned char>(*at);
        if (!std::isalnum(c)) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        wordStart = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Folders, SpecialFolder, ::testing::ValuesIn(kFolderCases), RuleName);

TEST(SpecialFolders, CreateMakesUserFoldersPrivate)
{
    CVnTestFolder folder;
    CEnvironmentScope environment;
    const std::string roaming = folder.File("a/b/config");
    environment.Set("XDG_CONFIG_HOME", roaming.c_str());
    environment.Set("XDG_CONFIG_DIRS", folder.File("machine").c_str());

    // None of the three levels exists yet, so the call has to make a, b and config and still
    // return the plain path.
    EXPECT_EQ(VnGetSpecialFolder(VnFolder::RoamingAppData, true), roaming);
    struct stat info {};
    ASSERT_EQ(::stat(roaming.c_str(), &info), 0);
    // Only the owner may enter the folder. The mask strips the file type bits, which st_mode holds
    // as well.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Machine folders are never made.
    EXPECT_EQ(VnGetSpecialFolder(VnFolder::CommonAppData, true), folder.File("machine"));
    EXPECT_FALSE(VnPathExists(folder.File("machine")));
    // A folder that can't be made gives "".
    VnWriteTestFile(folder.File("file"), "x");
    // Sets the same variable a second time, which the scope's backward restore has to undo in the
    // right order.
    environment.Set("XDG_CONFIG_HOME", folder.File("file/below").c_str());
    EXPECT_EQ(VnGetSpecialFolder(VnFolder::RoamingAppData, true), "");
}

struct ReleaseCase {
    const char* release;
    bool parsed;
    std::uint32_t major;
    std::uint32_t minor;
};

const ReleaseCase kReleaseCases[] = {
    {"6.1.0-13-amd64", true, 6, 1},
    {"5.15.90.1-microsoft-standard-WSL2", true, 5, 15},
    {"4.19", true, 4, 19},
    {"3", true, 3, 0},
    {"10.0-rc1", true, 10, 0},
    {"", false, 0, 0},
    {"linux-6.1", false, 0, 0},
};

TEST(OsVersion, ReadsKernelRelease)
{
    for (const ReleaseCase& c : kReleaseCases) {
        // A new object for each row, so numbers from the row before can't hide a parse that sets
        // nothing.
        VnOsVersion version;
        EXPECT_EQ(VnParseKernelRelease(c.release, version), c.parsed) << c.release;
        // The platform must be right also for the rows that can't be parsed.
        EXPECT_EQ(version.platformId, VN_PLATFORM_LINUX);
        EXPECT_EQ(version.major, c.major) << c.release;
        EXPECT_EQ(version.minor, c.minor) << c.release;
    }
}

TEST(OsVersion, TextOfTheRunningKernel)
{
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    VnOsVersion expected;
    ASSERT_TRUE(VnParseKernelRelease(names.release, expected));
    // The text is "3." followed by the kernel's major and minor number, so release 6.1.0-13-amd64
    // gives "3.6.1". The expected numbers come from the parser tested above, and the test runs on
    // whatever kernel is there.
    EXPECT_EQ(VnGetOsVersionText(), "3." + std::to_string(expected.major) + "." + std::to_string(expected.minor));
}

TEST(FileSystem, ExistenceByKind)
{
    CVnTestFolder folder;
    VnWriteTestFile(folder.File("sub/file.txt"), "x");
    // Backslashes are taken as separators, so this names the same file as the first row.
    const std::string windowsStyle = folder.Path() + "\\sub\\file.txt";
    struct {
        std::string path;
        bool exists;
        bool file;
        bool isFolder;
    } const cases[] = {
        {folder.File("sub/file.txt"), true, true, false},
        {windowsStyle, true, true, false},
        {folder.File("sub"), true, false, true},
        {folder.File("sub/"), true, false, true},
        {folder.File("missing"), false, false, false},
        {"", false, false, false},
        {"/dev/null", true, false, false},
    };
    // "/dev/null" exists but is neither a regular file nor a folder, so existence can't be worked
    // out from the other two answers.
    for (const auto& c : cases) {
        EXPECT_EQ(VnPathExists(c.path), c.exists) << c.path;
        EXPECT_EQ(VnFileExists(c.path), c.file) << c.path;
        EXPECT_EQ(VnFolderExists(c.path), c.isFolder) << c.path;
    }
}

TEST(FileSystem, CreateFolderMakesEveryLevel)
{
    CVnTestFolder folder;
    EXPECT_TRUE(VnCreateFolder(folder.File("a/b/c")));
    EXPECT_TRUE(VnFolderExists(folder.File("a/b/c")));
    // Takes backslashes and one at the end, and makes only the level that is missing, since a and
    // b are there from the call above.
    EXPECT_TRUE(VnCreateFolder(folder.Path() + "\\a\\b\\d\\"));
    EXPECT_TRUE(VnFolderExists(folder.File("a/b/d")));
    EXPECT_TRUE(VnCreateFolder(folder.File("a/b/c")));  // already there
    VnWriteTestFile(folder.File("plain"), "x");
    // A folder that is already there counts as success, but a file of that name does not.
    EXPECT_FALSE(VnCreateFolder(folder.File("plain")));
    EXPECT_FALSE(VnCreateFolder(folder.File("plain/below")));
    EXPECT_FALSE(VnCreateFolder(""));
}

TEST(FileSystem, JoinPath)
{
    // Exactly one separator ends up between the parts, whether neither, one or both bring their
    // own. A backslash at the end of the first part counts as one and is kept. If one part is
    // empty, the other comes back alone.
    struct {
        const char* first;
        const char* second;
        const char* expected;
    } const cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/a/", "/b", "/a/b"},
        {"", "b", "b"},      {"/a", "", "/a"},     {"a\\", "b", "a\\b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VnJoinPath(c.first, c.second), c.expected) << c.first << " + " << c.second;
    }
}

TEST(FileSystem, ReplaceFileFollowsLinksAndKeepsMode)
{
    CVnTestFolder folder;
    VnWriteTestFile(folder.File("real.txt"), "old");
    ASSERT_EQ(::chmod(folder.File("real.txt").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(folder.File("real.txt").c_str(), folder.File("link.txt").c_str()), 0);
    // The write goes through the link to its target. Renaming a new file over the link itself
    // would turn it into a plain file and leave real.txt with the old text.
    ASSERT_TRUE(VnReplaceFile(folder.File("link.txt"), "new"));
    EXPECT_EQ(VnReadTestFile(folder.File("real.txt")), "new");
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(::lstat(folder.File("link.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(folder.File("real.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The folder has to exist already, because replacing a file doesn't make one.
    EXPECT_FALSE(VnReplaceFile(folder.File("missing/x.txt"), "x"));
}

TEST(FileSystem, ReplaceFileInAClosedFolderWritesInPlace)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission bits don't bind root";
    }
    CVnTestFolder folder;
    // The old text is longer than the new one, so a write in place that forgets to cut the file
    // would leave a rest behind.
    VnWriteTestFile(folder.File("shared/data.ini"), "old and long");
    // No file can be created or renamed in this folder now, but the file itself stays writable.
    // The replacement then falls back to writing into it.
    ASSERT_EQ(::chmod(folder.File("shared").c_str(), 0555), 0);
    EXPECT_TRUE(VnReplaceFile(folder.File("shared/data.ini"), "new"));
    EXPECT_EQ(VnReadTestFile(folder.File("shared/data.ini")), "new");
    // A file that doesn't exist yet has nothing to fall back to, so this one fails.
    EXPECT_FALSE(VnReplaceFile(folder.File("shared/other.ini"), "x"));
    ::chmod(folder.File("shared").c_str(), 0755);
}

// The permission bits and what happens to an existing file, mode by mode.
struct ReplaceCase {
    const char* name;
    VnReplace how;
    bool existing;
    bool replaced;
    // The bits expected on the file at the end, also in the case where it must be left alone.
    unsigned bits;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

class ReplaceFileModes : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceFileModes, SetBitsAndKeepOrReplace)
{
    const ReplaceCase& c = GetParam();
    CVnTestFolder folder;
    const std::string file = folder.File("data.txt");
    if (c.existing) {
        VnWriteTestFile(file, "old");
        // 0640 differs from the 0600 asked for below, so the bits at the end tell whether the old
        // ones were kept or the new ones set.
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    EXPECT_EQ(VnReplaceFile(file, "new", 0600, c.how), c.replaced);
    if (!c.replaced) {
        // errno is checked before any other file call, which could overwrite it.
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(VnReadTestFile(file), c.replaced ? "new" : "old");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.bits);
    // The folder was empty at the start, so data.txt must be its only entry, whether the
    // replacement went through or was refused.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(FileSystem, ReplaceFileModes,
                         ::testing::Values(ReplaceCase {"KeepOnExisting", VnReplace::KeepPermissions, true, true, 0640},
                                           ReplaceCase {"KeepOnNew", VnReplace::KeepPermissions, false, true, 0600},
                                           ReplaceCase {"SetOnExisting", VnReplace::SetPermissions, true, true, 0600},
                                           ReplaceCase {"OnlyIfNewOnNew", VnReplace::OnlyIfNew, false, true, 0600},
                                           ReplaceCase {"OnlyIfNewOnExisting", VnReplace::OnlyIfNew, true, false, 0640}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSystem, ReplaceFileNamesTheStepThatFailed)
{
    CVnTestFolder folder;
    VnReplaceStep step = VnReplaceStep::None;
    // The new content can't even be put down in a folder that doesn't exist, so the first step is
    // the one reported.
    EXPECT_FALSE(VnReplaceFile(folder.File("missing/x.txt"), "x", 0644, VnReplace::KeepPermissions, &step));
    EXPECT_EQ(step, VnReplaceStep::Create);
    // A folder in the file's place can't be replaced by a file.
    std::filesystem::create_directories(folder.File("taken/inside"));
    // Here the new content can be written beside the target, and it fails only when it is to take
    // the place of a folder.
    EXPECT_FALSE(VnReplaceFile(folder.File("taken"), "x", 0644, VnReplace::KeepPermissions, &step));
    EXPECT_EQ(step, VnReplaceStep::Rename);
    // The step still holds Rename from the call before, so a success has to set it back to None.
    EXPECT_TRUE(VnReplaceFile(folder.File("fine.txt"), "x", 0644, VnReplace::KeepPermissions, &step));
    EXPECT_EQ(step, VnReplaceStep::None);
}

TEST(FileSystem, StaleReplacementsGoHeldOnesStay)
{
    CVnTestFolder folder;
    const std::string file = folder.File("data.txt");
    VnWriteTestFile(file, "kept");
    // The names decide first: ".Stale1" and ".Held12" have six characters after the dot, while
    // ".other" has five and must be left alone.
    VnWriteTestFile(file + ".Stale1", "left by an interrupted write");
    VnWriteTestFile(file + ".other", "not ours");
    // A lock marks a replacement that is still being written. flock belongs to the open file, not
    // to the process, so the cleanup meets this lock even though the same process holds it. The
    // descriptor has to stay open until the checks are done.
    const CVnFileDescriptor held(::open((file + ".Held12").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    VnRemoveStaleReplacements(file);
    EXPECT_FALSE(VnPathExists(file + ".Stale1"));
    EXPECT_TRUE(VnPathExists(file + ".Held12"));
    EXPECT_TRUE(VnPathExists(file + ".other"));
    EXPECT_EQ(VnReadTestFile(file), "kept");
}

TEST(Text, CaseFoldingAndUtf16)
{
    // Umlauts fold but the multiplication sign must not. Its code lies in the same range, and the
    // same step of 0x20 would turn it into the division sign. The sharp s stays as it is too.
    EXPECT_EQ(VnFoldCase("ABC \xC3\x84\xC3\x96\xC3\x9C\xC3\x9F \xC3\x97"), "abc \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F \xC3\x97");
    EXPECT_TRUE(VnEqualNoCase("Gr\xC3\x9C\xC3\x9F" "E", "gr\xC3\xBC\xC3\x9F" "e"));
    EXPECT_FALSE(VnEqualNoCase("a", "ab"));

    const std::string text = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, a-umlaut, euro, emoji
    const std::string wide = VnUtf8ToUtf16Le(text);
    // Five code units of two bytes each. The emoji lies above U+FFFF and takes a surrogate pair.
    // The length is given because the text holds null bytes, at which a plain C string would end.
    EXPECT_EQ(wide, std::string("A\0\xE4\0\xAC\x20\x3D\xD8\x00\xDE", 10));
    EXPECT_EQ(VnUtf16LeToUtf8(wide), text);
    // The first half of a pair is followed by a normal letter. Only the lone half becomes the
    // replacement character, and the letter is kept.
    EXPECT_EQ(VnUtf16LeToUtf8(std::string("\x3D\xD8" "A\0", 4)), "\xEF\xBF\xBD" "A");  // lone surrogate
    EXPECT_EQ(VnUtf8ToUtf16Le("\xFF"), std::string("\xFD\xFF", 2));                     // malformed byte
}

TEST(Text, EqualNoCaseFoldsLikeFoldCase)
{
    // Compares each word with each other one and with itself, 121 pairs in all, so the two
    // functions can't drift apart. The lone \xC3 is a sequence cut off at the end of the string,
    // where a comparison must not read on.
    const char* const words[] = {"", "abc", "ABC", "aBd", "\xC3\x84rger", "\xC3\xA4rger", "\xC3\x97", "\xC3\xB7",
                                 "\xC3", "\xC3\x9F", "\xC3\xBF"};
    for (const char* a : words) {
        for (const char* b : words)
            EXPECT_EQ(VnEqualNoCase(a, b), VnFoldCase(a) == VnFoldCase(b)) << a << " / " << b;
    }
}

TEST(Text, TrimTakesWhiteSpaceOrTheGivenCharacters)
{
    EXPECT_EQ(VnTrim(" \t\r\n\v\fa b\f\v\n"), "a b");
    // The named set holds no vertical tab, so nothing is taken off here, while the default set in
    // the line above does remove it.
    EXPECT_EQ(VnTrim("\va\v", VN_BLANKS_AND_LINE_ENDS), "\va\v");
    EXPECT_EQ(VnTrim(" \r\n"), "");
    EXPECT_EQ(VnTrim(""), "");
}

TEST(Text, Utf16CodeUnitsAndValidUtf8)
{
    const std::string text = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(VnToUtf16(text), u"A\u00E4\u20AC\U0001F600");
    EXPECT_EQ(VnFromUtf16(VnToUtf16(text)), text);
    // The first three characters take one unit each and the emoji takes two, so the length is 5
    // although there are four characters and ten bytes.
    EXPECT_EQ(VnUtf16Length(text), 5u);
    EXPECT_EQ(VnFromUtf16(std::u16string(u"a") + char16_t(0xD800)), "a\xEF\xBF\xBD");  // lone surrogate at the end
    // A second half without a first one before it is replaced on its own, and the "b" after it
    // stays.
    EXPECT_EQ(VnFromUtf16(std::u16string(1, char16_t(0xDC00)) + u"b"), "\xEF\xBF\xBD" "b");
    // The string is five bytes long, but the conversion stops at the null byte inside it.
    EXPECT_EQ(VnToUtf16(std::string("ab\0cd", 5)), u"ab");  // a C string's end
    EXPECT_EQ(VnValidUtf8("an\xFFna"), "an\xEF\xBF\xBDna");
    // \xC3 opens a two-byte sequence, but "i" can't continue it. Only the opening byte is
    // replaced, and the "i" is not swallowed.
    EXPECT_EQ(VnValidUtf8("geh\xC3im"), "geh\xEF\xBF\xBDim");
    // A replacement character that is already in the text is valid UTF-8 and passes through
    // unchanged.
    EXPECT_EQ(VnValidUtf8("\xEF\xBF\xBD ok"), "\xEF\xBF\xBD ok");

    std::string secret = "geheim";
    VnWipe(secret);
    EXPECT_TRUE(secret.empty());
}

} // namespace
