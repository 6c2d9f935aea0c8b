// The registry store on hive files written by the tests.
#include "platform/VnRegistry.h"
#include "platform/VnText.h"
#include "tests/platform/VnTestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Points both hives into a test folder and puts the environment back afterwards.
class RegistryTest : public ::testing::Test {
protected:
    // Saves both variables first, then points them at the test folder and resets the cache, so no
    // test reads the hives of the user who runs it. The machine list starts with a relative entry
    // that must be skipped. The test folder's "machine" is then the first absolute entry and wins
    // over /etc/xdg.
    void SetUp() override
    {
        Remember("XDG_CONFIG_HOME");
        Remember("XDG_CONFIG_DIRS");
        ::setenv("XDG_CONFIG_HOME", m_folder.File("user").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", ("relative/ignored:" + m_folder.File("machine") + ":/etc/xdg").c_str(), 1);
        // Comes after the variables are set, so that nothing cached from an earlier test's folder
        // can answer for the new paths.
        CVnRegistry::ResetCache();
    }
    void TearDown() override
    {
        // An empty optional stands for a variable that was not set. It is unset again, because
        // setting it to "" would leave a different environment behind.
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        CVnRegistry::ResetCache();
    }

    // These two paths must match the folders given to the variables in SetUp, with
    // Varnel/registry.reg below each.
    std::string UserFile() const { return m_folder.File("user/Varnel/registry.reg"); }
    std::string MachineFile() const { return m_folder.File("machine/Varnel/registry.reg"); }

    // Opens the key and reads one value as text, folding a failure into the returned string so
    // that one table column can expect either. A missing key or value gives "<2>" and a value that
    // is not text gives "<1630>". The status pointer is optional and receives the plain number.
    static std::string Query(VnHive hive, const char* key, const char* value, long* status = nullptr)
    {
        CVnRegistryKey handle;
        std::string text;
        long result = handle.Open(hive, key);
        if (result == VN_ERROR_SUCCESS) {
            result = handle.QueryString(value, text);
        }
        if (status) {
            *status = result;
        }
        return result == VN_ERROR_SUCCESS ? text : "<" + std::to_string(result) + ">";
    }

    // Lists subkeys by counting the index up from 0 until EnumKey returns something other than
    // success. The marker "<no key>" keeps a key that can't be opened apart from one that has no
    // subkeys, which gives an empty list.
    static std::vector<std::string> SubKeys(VnHive hive, const char* key)
    {
        CVnRegistryKey handle;
        std::vector<std::string> names;
        if (handle.Open(hive, key) != VN_ERROR_SUCCESS) {
            return {"<no key>"};
        }
        std::string name;
        for (std::uint32_t i = 0; handle.EnumKey(i, name) == VN_ERROR_SUCCESS; ++i) {
            names.push_back(name);
        }
        return names;
    }

    // GoogleTest builds a new fixture object for each test, so hive files written by one test are
    // not seen by the next.
    CVnTestFolder m_folder;

private:
    // Copies the value into a string, because the pointer from getenv may no longer be valid once
    // setenv changes the variable. A null result is kept as an empty optional.
    void Remember(const char* name)
    {
        const char* value = std::getenv(name);
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// One hive with a sample of each rule. The AutoDial key has two blocks, and "Twice" is set in
// both. "Removed" is set and then taken back by "=-". A hex value runs on over a line end, and a
// comment and a line that is no value sit among the others. "produkta" is first implied by its Sub
// block and gets its own block later in another case. Several tests compare whole files or name
// lists with this text, so a change here reaches them too.
const char* const kUserHive =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\AutoDial]\r\n"
    "\"EnableAutodial\"=dword:00000001\r\n"
    "\"DefaultInternet\"=\"Firma \\\"VPN\\\"\"\r\n"
    "\"Path\"=\"C:\\\\Programme\\\\Varnel\"\r\n"
    "@=\"the default\"\r\n"
    "\"Yes\"=\"WAHR\"\r\n"
    "\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
    "\"Multi\"=hex(1):4c,00,69,00,6e,00,\\\r\n"
    "  65,00,00,00\r\n"
    "\"Blob\"=hex:01,02,03\r\n"
    "\"Removed\"=\"x\"\r\n"
    "\"Removed\"=-\r\n"
    "\"Twice\"=\"first\"\r\n"
    "; a comment\r\n"
    "this line is not a value\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\Installiert\\ProduktB]\r\n"
    "\"Name\"=\"Produkt B\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\Installiert\\produkta\\Sub]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\Installiert\\ProduktA]\r\n"
    "\"Name\"=\"Produkt A\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\Installiert\\ProduktC]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Wrong\\Hive]\r\n"
    "\"Name\"=\"not in this file\"\r\n"
    "\r\n"
    "[-HKEY_CURRENT_USER\\Software\\Removal]\r\n"
    "\"Name\"=\"ignored\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\AutoDial]\r\n"
    "\"Twice\"=\"second\"\r\n";

// One row of the read table. The expected text is what Query returns, so it holds either the value
// or a status in angle brackets. The rule is printed when the row fails.
struct QueryCase {
    const char* rule;
    VnHive hive;
    const char* key;
    const char* value;
    const char* expected;
};

// An empty value name asks for the key's default, the "@" line. "Twice" gives "second" because the
// later block overrides "first". The class rows look below Software\Classes, in the user file
// first and then in the machine file. The current config row is answered from the Hardware
// Profiles\Current key of the machine file.
const QueryCase kQueryCases[] = {
    {"escaped quotes", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "DefaultInternet", "Firma \"VPN\""},
    {"escaped backslashes", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Path", "C:\\Programme\\Varnel"},
    {"key and value case", VnHive::CurrentUser, "SOFTWARE\\varnel\\autodial", "PATH", "C:\\Programme\\Varnel"},
    {"separators tidied", VnHive::CurrentUser, "\\Software\\\\Varnel\\AutoDial\\", "Yes", "WAHR"},
    {"default value", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "", "the default"},
    {"dword as text", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "EnableAutodial", "1"},
    {"expandable string", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Expand", "%TEMP%"},
    {"continued hex string", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Multi", "Line"},
    {"binary is no text", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Blob", "<1630>"},
    {"removed value", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Removed", "<2>"},
    {"later line wins", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Twice", "second"},
    {"missing value", VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Nope", "<2>"},
    {"missing key", VnHive::CurrentUser, "Software\\Varnel\\Nope", "Name", "<2>"},
    {"other hive's block in this file", VnHive::CurrentUser, "Software\\Wrong\\Hive", "Name", "<2>"},
    {"removal block", VnHive::CurrentUser, "Software\\Removal", "Name", "<2>"},
    {"machine hive", VnHive::LocalMachine, "Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse", "Daten",
     "/srv/patchdesk/daten"},
    {"user classes over machine classes", VnHive::ClassesRoot, "de.varnel.Thing", "", "user"},
    {"machine classes", VnHive::ClassesRoot, "de.varnel.Other", "", "machine"},
    {"current config", VnHive::CurrentConfig, "Software", "Profile", "current"},
};

// RegistryTest already derives from ::testing::Test, so only the parameter interface is added
// here. TestWithParam would bring in a second Test base.
class RegistryQuery : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(RegistryQuery, ReadsTheHiveFiles)
{
    const QueryCase& c = GetParam();
    VnWriteTestFile(UserFile(), kUserHive);
    // The added block ends its lines with a bare newline while the rest uses carriage return and
    // newline, so the reader has to cope with both in one file.
    VnWriteTestFile(UserFile(), std::string(kUserHive)
                                    + "\n[HKEY_CURRENT_USER\\Software\\Classes\\de.varnel.Thing]\n@=\"user\"\n");
    // de.varnel.Thing is in both files with different defaults, which shows that the user's entry
    // wins. de.varnel.Other is only here, which shows the step on to the machine file.
    VnWriteTestFile(MachineFile(),
                    "Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse]\n"
                    "\"Daten\"=\"/srv/patchdesk/daten\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\de.varnel.Thing]\n@=\"machine\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\de.varnel.Other]\n@=\"machine\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software]\n"
                    "\"Profile\"=\"current\"\n");
    EXPECT_EQ(Query(c.hive, c.key, c.value), c.expected) << c.rule;
}

// Without a name function the rows are numbered from 0, so the rule in the failure message tells
// which one failed.
INSTANTIATE_TEST_SUITE_P(Values, RegistryQuery, ::testing::ValuesIn(kQueryCases));

TEST_F(RegistryTest, SubkeysInFileOrderIncludingImpliedOnes)
{
    VnWriteTestFile(UserFile(), kUserHive);
    // "produkta" takes its place and its spelling from the Sub block, which comes before the
    // ProduktA block. That later block is the same key in another case and adds no second entry.
    // The backslash at the end of the path is dropped.
    EXPECT_EQ(SubKeys(VnHive::CurrentUser, "Software\\Varnel\\Installiert\\"),
              (std::vector<std::string>{"ProduktB", "produkta", "ProduktC"}));
    // The block for the other hive and the removal block also name keys below Software, but
    // neither may show up here.
    EXPECT_EQ(SubKeys(VnHive::CurrentUser, "Software"), (std::vector<std::string>{"Varnel"}));
    EXPECT_EQ(SubKeys(VnHive::CurrentUser, "Software\\Varnel\\Installiert\\ProduktC"), std::vector<std::string>{});
    // An implied key (only a key below it has a block) opens too.
    CVnRegistryKey implied;
    EXPECT_EQ(implied.Open(VnHive::CurrentUser, "Software\\Varnel\\Installiert"), VN_ERROR_SUCCESS);
    std::string name;
    // The key has three subkeys with the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(implied.EnumKey(3, name), VN_ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, ValueNamesSkipRemovedOnes)
{
    VnWriteTestFile(UserFile(), kUserHive);
    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::CurrentUser, "Software\\Varnel\\AutoDial"), VN_ERROR_SUCCESS);
    std::vector<std::string> names;
    std::string name;
    for (std::uint32_t i = 0; key.EnumValue(i, name) == VN_ERROR_SUCCESS; ++i) {
        names.push_back(name);
    }
    // Names come in the order of their first line. The "@" line is listed as an empty name,
    // "Twice" is listed once although two blocks set it, and "Removed" is missing.
    EXPECT_EQ(names, (std::vector<std::string>{"EnableAutodial", "DefaultInternet", "Path", "", "Yes", "Expand", "Multi",
                                               "Blob", "Twice"}));
}

TEST_F(RegistryTest, TypedReads)
{
    VnWriteTestFile(UserFile(), kUserHive);
    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::CurrentUser, "Software\\Varnel\\AutoDial"), VN_ERROR_SUCCESS);
    std::uint32_t number = 0;
    EXPECT_EQ(key.QueryDword("EnableAutodial", number), VN_ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);
    // A value of the wrong type and a missing value must give different statuses, so that a caller
    // can tell them apart.
    EXPECT_EQ(key.QueryDword("Path", number), VN_ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(key.QueryDword("Nope", number), VN_ERROR_FILE_NOT_FOUND);
    std::string text;
    // The limit has to leave room for one character beyond the text, as for a C string's end.
    // "WAHR" has four letters, so 5 is enough and 4 is not.
    EXPECT_EQ(key.QueryString("Yes", text, 5), VN_ERROR_SUCCESS);
    EXPECT_EQ(text, "WAHR");
    EXPECT_EQ(key.QueryString("Yes", text, 4), VN_ERROR_MORE_DATA);
    // The failed read must clear the "WAHR" left by the call before, so that no old or shortened
    // text is taken for the value.
    EXPECT_EQ(text, "");
    // QueryValue hands out the type and the raw bytes, so it can read the same blob that
    // QueryString refuses as no text.
    VnRegValue blob;
    EXPECT_EQ(key.QueryValue("Blob", blob), VN_ERROR_SUCCESS);
    EXPECT_EQ(blob.type, VN_REG_BINARY);
    EXPECT_EQ(blob.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    // A handle that was never opened is reported as a wrong parameter, not as a missing value.
    CVnRegistryKey closed;
    EXPECT_EQ(closed.QueryString("x", text), VN_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, MissingFilesAreEmptyHives)
{
    CVnRegistryKey key;
    EXPECT_EQ(key.Open(VnHive::CurrentUser, "Software\\Varnel"), VN_ERROR_FILE_NOT_FOUND);
    // The root of a hive, named by an empty path, opens even when the hive has no file. It then
    // has no subkeys, so index 0 is already past the end.
    EXPECT_EQ(key.Open(VnHive::LocalMachine, ""), VN_ERROR_SUCCESS);
    std::string name;
    EXPECT_EQ(key.EnumKey(0, name), VN_ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, Utf16HiveFile)
{
    // The string literals are split after \x9F because a hex escape takes in every hex digit that
    // follows, and the "e" would become part of it.
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Gr\xC3\xBC\xC3\x9F" "e]\r\n"
                             "\"Name\"=\"\xC3\x84rger\"\r\n";
    VnWriteTestFile(UserFile(), std::string(VN_UTF16LE_BOM) + VnUtf8ToUtf16Le(text));
    // The key is asked for with a capital umlaut and stored with a small one, so folding has to
    // reach beyond ASCII. The sharp s has the same bytes in both spellings.
    EXPECT_EQ(Query(VnHive::CurrentUser, "software\\GR\xC3\x9C\xC3\x9F" "E", "name"), "\xC3\x84rger");

    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::CurrentUser, "Software\\Gr\xC3\xBC\xC3\x9F" "e"), VN_ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Neu", "1"), VN_ERROR_SUCCESS);
    // The new line has to follow the file's own form: it goes at the end of the block with a
    // carriage return and newline, and the file stays UTF-16 with its byte order mark.
    const std::string expected = text + "\"Neu\"=\"1\"\r\n";
    EXPECT_EQ(VnReadTestFile(UserFile()), std::string(VN_UTF16LE_BOM) + VnUtf8ToUtf16Le(expected));
}

TEST_F(RegistryTest, WritesKeepEveryOtherLine)
{
    VnWriteTestFile(UserFile(), kUserHive);
    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::CurrentUser, "software\\varnel\\autodial"), VN_ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Path", "/opt/varnel"), VN_ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("EnableAutodial", 0x2a), VN_ERROR_SUCCESS);
    // Must change the line that counts, the one in the second block. Changing "first" instead
    // would leave "second" in force and the write without effect.
    ASSERT_EQ(key.SetString("Twice", "third"), VN_ERROR_SUCCESS);

    std::string expected = kUserHive;
    // Builds the expected file by editing the sample text, so comparing the whole file also covers
    // comments, stray lines, foreign blocks and line ends. A failing ASSERT in here leaves only
    // the lambda, not the test.
    auto replace = [&](const std::string& from, const std::string& to) {
        const std::size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("\"Path\"=\"C:\\\\Programme\\\\Varnel\"", "\"Path\"=\"/opt/varnel\"");
    // A dword is written as eight lower-case hex digits, so 0x2a becomes 0000002a.
    replace("\"EnableAutodial\"=dword:00000001", "\"EnableAutodial\"=dword:0000002a");
    replace("\"Twice\"=\"second\"", "\"Twice\"=\"third\"");
    EXPECT_EQ(VnReadTestFile(UserFile()), expected);
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Twice"), "third");
}

TEST_F(RegistryTest, NewValuesJoinTheKeysLastBlock)
{
    VnWriteTestFile(UserFile(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n\n"
                                "[HKEY_CURRENT_USER\\Software\\B]\n\"y\"=\"2\"\n");
    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::CurrentUser, "Software\\A"), VN_ERROR_SUCCESS);
    // Quotes and backslashes are escaped in the file and come back unchanged through Query below.
    ASSERT_EQ(key.SetString("z", "say \"hi\" \\ bye"), VN_ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("", "default"), VN_ERROR_SUCCESS);
    // Both new lines go directly after "x", before the blank line that parts the blocks, and in
    // the order they were set. The empty name is written as "@", and block B stays as it was.
    EXPECT_EQ(VnReadTestFile(UserFile()),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n"
              "\"z\"=\"say \\\"hi\\\" \\\\ bye\"\n@=\"default\"\n\n"
              "[HKEY_CURRENT_USER\\Software\\B]\n\"y\"=\"2\"\n");
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\A", "z"), "say \"hi\" \\ bye");
}

TEST_F(RegistryTest, CreateMakesTheFolderFileAndKey)
{
    CVnRegistryKey key;
    // Neither the folder nor the file exists yet. Create makes both and writes the heading, a
    // blank line and the key's block, which SetDword then fills.
    ASSERT_EQ(key.Create(VnHive::CurrentUser, "Software\\Varnel\\AutoDial"), VN_ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("EnableAutodial", 1), VN_ERROR_SUCCESS);
    EXPECT_EQ(VnReadTestFile(UserFile()),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Varnel\\AutoDial]\n"
              "\"EnableAutodial\"=dword:00000001\n");
    CVnRegistryKey again;
    // Creating a key that exists opens it regardless of case. The list below still shows one entry
    // in the first spelling, so no second block became a key of its own.
    ASSERT_EQ(again.Create(VnHive::CurrentUser, "SOFTWARE\\Varnel\\autodial"), VN_ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(VnHive::CurrentUser, "Software\\Varnel"), std::vector<std::string>{"AutoDial"});
}

TEST_F(RegistryTest, LineBreaksInTextsCannotBreakTheFile)
{
    CVnRegistryKey key;
    ASSERT_EQ(key.Create(VnHive::CurrentUser, "Software\\T"), VN_ERROR_SUCCESS);
    // Written as it stands, this text would end the value early and start a block of its own. It
    // must read back unchanged, and the key named inside it must not exist.
    ASSERT_EQ(key.SetString("multi", "line one\n[HKEY_CURRENT_USER\\Software\\Evil]\n\"x\"=\"y\""), VN_ERROR_SUCCESS);
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\T", "multi"), "line one\n[HKEY_CURRENT_USER\\Software\\Evil]\n\"x\"=\"y\"");
    CVnRegistryKey evil;
    EXPECT_EQ(evil.Open(VnHive::CurrentUser, "Software\\Evil"), VN_ERROR_FILE_NOT_FOUND);
    // Value texts may hold line breaks, but value names and key names may not. Both are refused
    // with a status.
    EXPECT_EQ(key.SetString("bad\nname", "v"), VN_ERROR_INVALID_PARAMETER);
    CVnRegistryKey badKey;
    EXPECT_EQ(badKey.Create(VnHive::CurrentUser, "Software\\bad\nkey"), VN_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DeleteValueAndKeyTree)
{
    VnWriteTestFile(UserFile(), kUserHive);
    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::CurrentUser, "Software\\Varnel\\AutoDial"), VN_ERROR_SUCCESS);
    EXPECT_EQ(key.DeleteValue("twice"), VN_ERROR_SUCCESS);
    EXPECT_EQ(key.DeleteValue("twice"), VN_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\Varnel\\AutoDial", "Twice"), "<2>");
    // Both lines have to go. If only "second" were removed, the older "first" would become the
    // value again.
    EXPECT_EQ(VnReadTestFile(UserFile()).find("Twice"), std::string::npos);

    CVnRegistryKey installed;
    ASSERT_EQ(installed.Open(VnHive::CurrentUser, "Software\\Varnel\\Installiert"), VN_ERROR_SUCCESS);
    // Has to remove the block of the key and the one of its Sub key, whatever their case. A Sub
    // block left behind would keep the deleted key alive as an implied one.
    EXPECT_EQ(installed.DeleteSubKey("PRODUKTA"), VN_ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(VnHive::CurrentUser, "Software\\Varnel\\Installiert"),
              (std::vector<std::string>{"ProduktB", "ProduktC"}));
    EXPECT_EQ(installed.DeleteSubKey("ProduktA"), VN_ERROR_FILE_NOT_FOUND);
    // An empty name would point at the open key itself, so it is refused instead of deleting the
    // whole tree.
    EXPECT_EQ(installed.DeleteSubKey(""), VN_ERROR_INVALID_PARAMETER);
    // The deleted key's values are gone; the open handle now finds nothing.
    CVnRegistryKey product;
    EXPECT_EQ(product.Open(VnHive::CurrentUser, "Software\\Varnel\\Installiert\\ProduktA"), VN_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\Varnel\\Installiert\\ProduktB", "Name"), "Produkt B");
}

TEST_F(RegistryTest, SeesWritesOfAnotherProcess)
{
    VnWriteTestFile(UserFile(), "[HKEY_CURRENT_USER\\Software\\S]\n\"v\"=\"aaaa\"\n");
    // This first read loads the hive, so a stale copy in memory could show up in the reads that
    // follow.
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\S", "v"), "aaaa");

    // Same size, rewritten in place within the same clock tick: still seen.
    VnWriteTestFile(UserFile(), "[HKEY_CURRENT_USER\\Software\\S]\n\"v\"=\"bbbb\"\n");
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\S", "v"), "bbbb");

    // The child writes through its own copy of the registry's memory, so the parent can learn of
    // the change only from the file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code and leaves by _exit. Returning would run the rest of
    // the tests and the fixture's cleanup a second time, in the child.
    if (child == 0) {
        CVnRegistryKey key;
        const bool ok = key.Open(VnHive::CurrentUser, "Software\\S") == VN_ERROR_SUCCESS
            && key.SetString("v", "from the child") == VN_ERROR_SUCCESS;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Query(VnHive::CurrentUser, "Software\\S", "v"), "from the child");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    CVnRegistryKey key;
    // The key has to exist before the processes split, because each child only opens it.
    ASSERT_EQ(key.Create(VnHive::CurrentUser, "Software\\Race"), VN_ERROR_SUCCESS);
    constexpr int kWriters = 3;
    constexpr int kValuesEach = 20;
    std::vector<pid_t> children;
    // All children are started before the first is waited for, so their writes can overlap. Each
    // adds 20 values with names of its own, 60 in total. A writer that saved the file from an
    // outdated copy would drop values of the others.
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CVnRegistryKey own;
            bool ok = own.Open(VnHive::CurrentUser, "Software\\Race") == VN_ERROR_SUCCESS;
            for (int i = 0; ok && i < kValuesEach; ++i) {
                ok = own.SetDword("w" + std::to_string(writer) + "_" + std::to_string(i), static_cast<std::uint32_t>(i))
                    == VN_ERROR_SUCCESS;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int i = 0; i < kValuesEach; ++i) {
            // 99 lies outside the written range of 0 to 19, so a read that leaves the number
            // untouched can't pass.
            std::uint32_t number = 99;
            // The handle was opened before the children wrote anything and must still see all
            // their values.
            EXPECT_EQ(key.QueryDword("w" + std::to_string(writer) + "_" + std::to_string(i), number), VN_ERROR_SUCCESS);
            EXPECT_EQ(number, static_cast<std::uint32_t>(i));
        }
    }
}

TEST_F(RegistryTest, HiveFilesFollowTheEnvironment)
{
    EXPECT_EQ(CVnRegistry::HiveFilePath(VnHive::CurrentUser), UserFile());
    EXPECT_EQ(CVnRegistry::HiveFilePath(VnHive::LocalMachine), MachineFile());
    // Class keys are looked up in both hives, but their path is that of the user file.
    EXPECT_EQ(CVnRegistry::HiveFilePath(VnHive::ClassesRoot), UserFile());
    EXPECT_EQ(CVnRegistry::HiveFilePath(VnHive::CurrentConfig), MachineFile());
    ::unsetenv("XDG_CONFIG_DIRS");
    // With the variable unset the default folder /etc/xdg applies. The cache isn't reset in
    // between, so the path has to follow the environment at the time of the call.
    EXPECT_EQ(CVnRegistry::HiveFilePath(VnHive::LocalMachine), "/etc/xdg/Varnel/registry.reg");
}

TEST_F(RegistryTest, UnwritableHiveIsAccessDenied)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission bits don't bind root";
    }
    VnWriteTestFile(MachineFile(), "[HKEY_LOCAL_MACHINE\\Software\\M]\n\"v\"=\"1\"\n");
    // Both the file and its folder are closed to writing. A writable folder would still allow a
    // new file to be renamed over the old one, and a writable file could be changed in place.
    ASSERT_EQ(::chmod(MachineFile().c_str(), 0444), 0);
    ASSERT_EQ(::chmod(m_folder.File("machine/Varnel").c_str(), 0555), 0);
    CVnRegistryKey key;
    ASSERT_EQ(key.Open(VnHive::LocalMachine, "Software\\M"), VN_ERROR_SUCCESS);
    EXPECT_EQ(key.SetString("v", "2"), VN_ERROR_ACCESS_DENIED);
    // After the refused write the old value must still be the one that is read, not the new one
    // from memory.
    EXPECT_EQ(Query(VnHive::LocalMachine, "Software\\M", "v"), "1");
    ::chmod(m_folder.File("machine/Varnel").c_str(), 0755);
}

TEST_F(RegistryTest, HiveFolderThatCannotBeMade)
{
    // A plain file stands where the config folder's parent should be, so no folder can be made
    // below it, not even by root.
    VnWriteTestFile(m_folder.File("plain"), "x");
    ::setenv("XDG_CONFIG_HOME", m_folder.File("plain/below").c_str(), 1);
    CVnRegistryKey key;
    EXPECT_EQ(key.Create(VnHive::CurrentUser, "Software\\X"), VN_ERROR_ACCESS_DENIED);
    // A failed Create leaves the handle closed. Opening the same key merely finds nothing, since a
    // hive without a file counts as empty.
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.Open(VnHive::CurrentUser, "Software\\X"), VN_ERROR_FILE_NOT_FOUND);
}

TEST(RegistryNames, HiveWords)
{
    struct {
        const char* word;
        bool known;
        VnHive hive;
    } const cases[] = {
        {"HKLM", true, VnHive::LocalMachine},      {"hkey_local_machine", true, VnHive::LocalMachine},
        {"hkcu", true, VnHive::CurrentUser},       {"HKEY_CURRENT_USER", true, VnHive::CurrentUser},
        {"HKCR", true, VnHive::ClassesRoot},       {"HKCC", true, VnHive::CurrentConfig},
        {"INI", false, VnHive::CurrentUser},       {"", false, VnHive::CurrentUser},
    };
    // Short and long names are accepted in either case. For unknown words only the result is
    // checked, and the hive in those rows is a filler.
    for (const auto& c : cases) {
        VnHive hive = VnHive::CurrentUser;
        EXPECT_EQ(CVnRegistry::ParseHiveName(c.word, hive), c.known) << c.word;
        if (c.known) {
            EXPECT_EQ(hive, c.hive) << c.word;
        }
    }
}

} // namespace
