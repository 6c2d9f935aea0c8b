// The encrypted file store: record format, files on disk, the key, damaged input and the modes.
#include "server/credentials/LSACredentialsManager.h"
#include "platform/VnLog.h"
#include "tests/credentials/VnCredentialsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// The credential modes by their names, as the cases below spell them.
using enum VnCredentialMode;

namespace fs = std::filesystem;
using VnCredentialsManagers::LSACredentialsManager;
using vntest::ReadFile;
using vntest::RecordingHandler;

namespace {

// Gives each test its own folders and an empty store. The store_ member is constructed before
// SetUp changes the variables, so its constructor does not yet see the temporary folders. As root_
// is declared first, it is destroyed last, after the store.
class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", root_.Path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", root_.Sub("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", root_.Sub("data").c_str(), 1);
    }

    // Gives an empty list while the record folder does not exist yet. The order of the entries is
    // unspecified, so a test checks for exactly one file before it uses files[0].
    std::vector<fs::path> RecordFiles() const
    {
        std::vector<fs::path> files;
        if (fs::exists(LSACredentialsManager::RecordFolder()))
            for (const auto& entry : fs::directory_iterator(LSACredentialsManager::RecordFolder()))
                files.push_back(entry.path());
        return files;
    }

    static unsigned Mode(const std::string& path)
    {
        struct stat info {};
        // The mask drops the file type and keeps the permission bits. A failed stat gives 0xFFFF,
        // which is above the largest masked value 07777, so a missing file can't match an expected
        // mode.
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
    }

    vntest::TempFolder root_;
    LSACredentialsManager store_;
    // Not a real handle, only a pointer that isn't null. It must never be dereferenced, and
    // RecordingHandler ignores it.
    CURL* const request_ = reinterpret_cast<CURL*>(0x1);  // the store only passes it to the handler
};

TEST(PrivateDataRecordTest, KeyIsThePrefixFollowedByTheTarget)
{
    EXPECT_EQ(VnCredentialsManagers::VnPrivateDataKey("proxy.example:8080"),
              u"L$Varnel.VnConduva.ProxyCredentials$proxy.example:8080");
    EXPECT_EQ(VnCredentialsManagers::VnPrivateDataValue("anna", "geheim"), u"anna\x1Fgeheim");
    // The separator is written even when the password is empty.
    EXPECT_EQ(VnCredentialsManagers::VnPrivateDataValue("anna", ""), u"anna\x1F");
}

TEST(PrivateDataRecordTest, ValueSplitsAtTheFirstSeparator)
{
    // The literals with several separators are split because a hex escape takes every hex digit
    // that follows: "\x1Fb" in one piece would be read as the single value 1FB. The last case
    // checks the change from UTF-16 to UTF-8, where U+20AC goes from one unit to three bytes.
    const struct {
        std::u16string value;
        const char* userName;
        const char* password;
    } cases[] = {
        {u"anna\x1Fgeheim", "anna", "geheim"},
        {u"anna", "anna", ""},                       // no separator: all of it is the user name
        {u"anna\x1F", "anna", ""},
        {u"\x1Fgeheim", "", "geheim"},
        {u"a\x1F" u"b\x1F" u"c", "a", "b\x1F" "c"},  // later separators belong to the password
        {u"J\u00FCrgen\x1F\u00DF\u20AC", "J\u00FCrgen", "\u00DF\u20AC"},
    };
    for (const auto& c : cases) {
        std::string user;
        std::string password;
        VnCredentialsManagers::VnSplitPrivateDataValue(c.value, user, password);
        EXPECT_EQ(user, c.userName);
        EXPECT_EQ(password, c.password);
    }
}

TEST_F(FileStoreTest, CredentialsComeBackAsTheyWereWritten)
{
    ASSERT_TRUE(store_.IsValid());
    // The first two targets differ only in the last digit of the port, the third would climb out
    // of the folder if it were used as a path, and the last has a long password and a backslash in
    // the user name.
    const struct {
        std::string target;
        std::string userName;
        std::string password;
    } cases[] = {
        {"proxy.example:8080", "anna", "geheim"},
        {"proxy.example:8081", "anna", ""},
        {"../../etc/passwd", "J\u00FCrgen", "\u00DF\u20AC\U0001F511"},
        {"http://[::1]:3128/", "DOMAIN\\user", std::string(10000, 'p')},
    };
    // All records are written before the first is read, so a target that overwrote another's
    // record would show up in the second loop.
    for (const auto& c : cases)
        ASSERT_TRUE(store_.WriteCredentials(c.target, c.userName, c.password)) << c.target;
    for (const auto& c : cases) {
        std::string user;
        std::string password;
        ASSERT_TRUE(store_.ReadCredentials(c.target, user, password)) << c.target;
        EXPECT_EQ(user, c.userName);
        EXPECT_EQ(password, c.password);
    }
    // Four targets must give four files inside the record folder. A target that landed elsewhere,
    // or shared a file with another, would leave fewer.
    EXPECT_EQ(RecordFiles().size(), std::size(cases));
}

TEST_F(FileStoreTest, NothingIsFoundForAnUnknownOrEmptyTarget)
{
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    std::string user;
    std::string password;
    // The port is part of the target, so a record for 8080 does not answer for 8081.
    EXPECT_FALSE(store_.ReadCredentials("proxy:8081", user, password));
    EXPECT_FALSE(store_.ReadCredentials("", user, password));
    EXPECT_FALSE(store_.WriteCredentials("", "anna", "geheim"));
    EXPECT_FALSE(store_.WriteCredentials("proxy:8080", "", "geheim"));  // an empty user name is not stored
}

TEST_F(FileStoreTest, InvalidUtf8BecomesReplacementCharacters)
{
    // Bad bytes are replaced and the write still succeeds. C3 opens a two-byte sequence, but the
    // "i" after it can't continue one, so only C3 becomes U+FFFD and the "i" survives.
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "an\xFFna", "geh\xC3im"));
    std::string user;
    std::string password;
    ASSERT_TRUE(store_.ReadCredentials("proxy:8080", user, password));
    EXPECT_EQ(user, "an\uFFFDna");
    EXPECT_EQ(password, "geh\uFFFDim");
}

TEST_F(FileStoreTest, OverwritingKeepsOneRecordWithTheNewValue)
{
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "alt"));
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "bernd", "neu"));
    std::string user;
    std::string password;
    ASSERT_TRUE(store_.ReadCredentials("proxy:8080", user, password));
    EXPECT_EQ(user, "bernd");
    EXPECT_EQ(password, "neu");
    // The second write replaces the record of the same target; no older version stays beside it.
    EXPECT_EQ(RecordFiles().size(), 1u);
}

TEST_F(FileStoreTest, ValueWithoutSeparatorIsAllUserName)
{
    // Writes the raw value directly, since WriteCredentials would add the separator.
    ASSERT_TRUE(store_.WritePrivateData("proxy:8080", u"anna"));
    // Both start with text so that the test notices if the password is left untouched when it
    // should be set to empty.
    std::string user = "x";
    std::string password = "x";
    ASSERT_TRUE(store_.ReadCredentials("proxy:8080", user, password));
    EXPECT_EQ(user, "anna");
    EXPECT_EQ(password, "");
}

TEST_F(FileStoreTest, FilesArePrivateAndHoldNoSecretInClear)
{
    // The write comes first because the modes below are read from the folders, key and record that
    // must exist after it.
    ASSERT_TRUE(store_.WriteCredentials("proxy.intern:3128", "anna.user", "Sehr-Geheim-42"));
    EXPECT_EQ(Mode(GetDataFolder()), 0700u);
    EXPECT_EQ(Mode(LSACredentialsManager::RecordFolder()), 0700u);
    EXPECT_EQ(Mode(LSACredentialsManager::KeyFilePath()), 0600u);
    EXPECT_EQ(Mode(fs::path(LSACredentialsManager::KeyFilePath()).parent_path()), 0700u);
    // The key lives outside the data folder, so a copy of that folder alone opens nothing.
    EXPECT_NE(LSACredentialsManager::KeyFilePath().rfind(GetDataFolder(), 0), 0u);

    const auto files = RecordFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Mode(files[0]), 0600u);
    EXPECT_EQ(files[0].string(), store_.RecordFilePath("proxy.intern:3128"));
    const std::string bytes = ReadFile(files[0]);
    const std::u16string wide = u"Sehr-Geheim-42";
    // The value is built as UTF-16, so its text could also appear with two bytes per character:
    // the 14 characters are searched for as 28 bytes as well as in their plain form.
    const std::string wideBytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    for (const std::string& clear : {std::string("Sehr-Geheim-42"), wideBytes, std::string("anna.user"),
                                     std::string("proxy.intern")})
        EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
    // The file name must not give away the target either.
    EXPECT_EQ(files[0].filename().string().find("proxy"), std::string::npos);
}

TEST_F(FileStoreTest, DamagedRecordIsIgnoredLoggedAndKept)
{
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    const std::string path = store_.RecordFilePath("proxy:8080");
    const std::string original = ReadFile(path);
    // Each content is made from the good record read above. The first flips a single bit near the
    // end and keeps the length, the fourth changes only the first four bytes, and the last is
    // 307200 bytes long.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"flipped byte", [&] { std::string s = original; s[s.size() - 3] ^= 0x40; return s; }()},
        {"truncated", original.substr(0, original.size() / 2)},
        {"empty", ""},
        {"wrong magic", "XXXX" + original.substr(4)},
        {"oversized", std::string(300 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        vntest::WriteFile(path, c.content, 0600);
        // Removing the log makes each case prove its own message; otherwise the first one would
        // satisfy all the later checks.
        fs::remove(GetLogFilePath());
        std::string user;
        std::string password;
        EXPECT_FALSE(store_.ReadCredentials("proxy:8080", user, password)) << c.what;
        EXPECT_NE(ReadFile(GetLogFilePath()).find("The stored credentials record is damaged and was ignored."),
                  std::string::npos)
            << c.what;
        // A failed read leaves the file byte for byte as it was, neither deleted nor repaired.
        EXPECT_EQ(ReadFile(path), c.content) << c.what;
    }
    // A new write replaces the damaged record.
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "neu"));
    std::string user;
    std::string password;
    ASSERT_TRUE(store_.ReadCredentials("proxy:8080", user, password));
    EXPECT_EQ(password, "neu");
}

TEST_F(FileStoreTest, RecordCopiedToAnotherTargetIsNotAccepted)
{
    ASSERT_TRUE(store_.WriteCredentials("evil:8080", "mallory", "stolen"));
    ASSERT_TRUE(store_.WriteCredentials("good:8080", "anna", "geheim"));
    // Both records come from the same store, so the copied one is intact and differs only in the
    // target it was written for. Refusing it shows that a record is tied to its target, not just
    // to its place on disk.
    fs::copy_file(store_.RecordFilePath("evil:8080"), store_.RecordFilePath("good:8080"),
                  fs::copy_options::overwrite_existing);
    std::string user;
    std::string password;
    EXPECT_FALSE(store_.ReadCredentials("good:8080", user, password));
}

TEST_F(FileStoreTest, KeyIsCreatedOnceAndReused)
{
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    const std::string key = ReadFile(LSACredentialsManager::KeyFilePath());
    EXPECT_EQ(key.size(), 32u);
    // A second store object has to open what the first one wrote, and the comparison at the end
    // shows that it did not replace the key file. A new key would make existing records
    // unreadable.
    LSACredentialsManager another;
    std::string user;
    std::string password;
    ASSERT_TRUE(another.ReadCredentials("proxy:8080", user, password));
    EXPECT_EQ(ReadFile(LSACredentialsManager::KeyFilePath()), key);
}

TEST_F(FileStoreTest, KeyReadableByOthersIsMadePrivate)
{
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    ::chmod(LSACredentialsManager::KeyFilePath().c_str(), 0644);
    std::string user;
    std::string password;
    // Permissions that are too open are corrected and logged, and the read still succeeds. This
    // differs from a key with another owner, which is refused.
    EXPECT_TRUE(store_.ReadCredentials("proxy:8080", user, password));
    EXPECT_EQ(Mode(LSACredentialsManager::KeyFilePath()), 0600u);
    EXPECT_NE(ReadFile(GetLogFilePath()).find("was readable by others"), std::string::npos);
}

TEST_F(FileStoreTest, UnusableKeyMakesTheStoreFindAndWriteNothing)
{
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    const std::string keyPath = LSACredentialsManager::KeyFilePath();
    // The cases build on each other and must stay in this order: the second removes the short file
    // left by the first, and the third clears the folder left by the second. /dev/null exists, so
    // ELOOP comes from the link itself and not from a missing target.
    const struct {
        const char* what;
        std::function<void()> spoil;
        int error;
    } cases[] = {
        {"wrong size", [&] { vntest::WriteFile(keyPath, "short", 0600); }, EINVAL},
        {"a folder", [&] { fs::remove(keyPath); fs::create_directory(keyPath); }, EINVAL},
        {"a symbolic link", [&] { fs::remove_all(keyPath); fs::create_symlink("/dev/null", keyPath); }, ELOOP},
    };
    for (const auto& c : cases) {
        c.spoil();
        fs::remove(GetLogFilePath());
        std::string user;
        std::string password;
        EXPECT_FALSE(store_.ReadCredentials("proxy:8080", user, password)) << c.what;
        // Writing must fail as well, which shows that the store does not quietly put a new key in
        // place of the unusable one.
        EXPECT_FALSE(store_.WriteCredentials("proxy:8080", "anna", "geheim")) << c.what;
        EXPECT_NE(ReadFile(GetLogFilePath())
                      .find("Error in method [CVnProxyCredentials::CredentialsStorage::_getPolicyHandle]. Message: "
                            "Opening the credentials key failed. Error code: " +
                            std::to_string(c.error) + "."),
                  std::string::npos)
            << c.what;
    }
}

TEST_F(FileStoreTest, KeyOfAnotherUserIsRefused)
{
    // Changing a file's owner normally takes root, so other users skip this test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to hand a file to another user";
    ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    // Only the owner changes, and root can read the file regardless of its mode. The EPERM
    // expected below therefore has to come from a check of the owner, not from a failed open.
    ASSERT_EQ(::chown(LSACredentialsManager::KeyFilePath().c_str(), 65534, 65534), 0);
    std::string user;
    std::string password;
    EXPECT_FALSE(store_.ReadCredentials("proxy:8080", user, password));
    EXPECT_NE(ReadFile(GetLogFilePath()).find("Error code: " + std::to_string(EPERM) + "."), std::string::npos);
}

TEST_F(FileStoreTest, ValuesBeyondACountedStringAreRefused)
{
    const std::size_t limit = LSACredentialsManager::kMaxTextLength;
    // The limit itself is still accepted and one more UTF-16 unit is refused, which pins the
    // boundary from both sides.
    EXPECT_TRUE(store_.WritePrivateData("proxy:8080", std::u16string(limit, u'x')));
    EXPECT_FALSE(store_.WritePrivateData("proxy:8080", std::u16string(limit + 1, u'x')));
    // The target alone just fits, but the key puts a prefix of 36 characters in front of it, so
    // its length is the limit plus 36.
    EXPECT_FALSE(store_.WriteCredentials(std::string(limit, 't'), "anna", "geheim"));  // key too long
}

// GetCredentials: which path each mode takes, with a recording handler.
struct ModeCase {
    const char* what;
    VnCredentialMode mode;
    bool stored;           // "anna"/"geheim" in the store beforehand
    // False makes the recording handler report a cancelled prompt.
    bool promptConfirms;
    bool save;
    std::string entered;   // user name the prompt leaves on the transfer ("" = empty)
    bool expectedResult;
    int expectedPrompts;
    int expectedSetCalls;
    // Compared only when one set call is expected. In the background case with nothing stored, ""
    // really means an empty user name; in rows without a set call it is just a filler.
    const char* expectedSetUser;
    const char* storedUserAfter;  // nullptr: nothing stored afterwards
};

// Every parameter set gets a new fixture, so a case with stored false starts with an empty store
// whatever ran before it.
class FileStoreModeTest : public FileStoreTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileStoreModeTest, TakesThePathOfItsMode)
{
    const ModeCase& c = GetParam();
    SCOPED_TRACE(c.what);
    if (c.stored) {
        ASSERT_TRUE(store_.WriteCredentials("proxy:8080", "anna", "geheim"));
    }
    RecordingHandler handler;
    handler.promptResult = c.promptConfirms;
    handler.enteredUserName = c.entered;
    // An empty user name goes with an empty password, as if nothing had been typed.
    handler.enteredPassword = c.entered.empty() ? "" : "eingetippt";

    EXPECT_EQ(store_.GetCredentials(0, "proxy:8080", request_, &handler, c.mode, c.save), c.expectedResult);
    EXPECT_EQ(handler.promptCalls, c.expectedPrompts);
    // This must be an ASSERT, because setCalls[0] is read below and would not exist if the count
    // were wrong.
    ASSERT_EQ(handler.setCalls.size(), static_cast<std::size_t>(c.expectedSetCalls));
    if (c.expectedSetCalls == 1) {
        EXPECT_EQ(handler.setCalls[0].target, "proxy:8080");
        EXPECT_EQ(handler.setCalls[0].userName, c.expectedSetUser);
    }
    std::string user;
    std::string password;
    // Reading the store again shows what the call left behind. With Ask, stored credentials and a
    // cancelled prompt, the result is false after one prompt and no set call, and "anna" is gone,
    // so the old record is dropped even though nothing replaces it.
    const bool found = store_.ReadCredentials("proxy:8080", user, password);
    EXPECT_EQ(found, c.storedUserAfter != nullptr);
    if (found) {
        EXPECT_EQ(user, c.storedUserAfter);
    }
}

// The last row shows that confirming an empty user name counts as success, yet nothing is set on
// the transfer or stored. Test names are made from the index because the descriptions contain
// blanks and commas, which test names may not have.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileStoreModeTest,
    ::testing::Values(
        ModeCase{"interactive, stored", Interactive, true, false, true, "", true, 0, 1, "anna", "anna"},
        ModeCase{"background, stored", Background, true, false, true, "", true, 0, 1, "anna", "anna"},
        ModeCase{"background, nothing stored applies empty credentials", Background, false, false, true, "", true, 0, 1,
                 "", nullptr},
        ModeCase{"ask ignores the store", Ask, true, true, true, "bernd", true, 1, 1, "bernd", "bernd"},
        ModeCase{"ask drops the refused stored ones, cancelled", Ask, true, false, true, "", false, 1, 0, "", nullptr},
        ModeCase{"interactive, nothing stored, confirmed", Interactive, false, true, true, "bernd", true, 1, 1, "bernd",
                 "bernd"},
        ModeCase{"interactive, nothing stored, cancelled", Interactive, false, false, true, "bernd", false, 1, 0, "",
                 nullptr},
        ModeCase{"confirmed without save", Interactive, false, true, false, "bernd", true, 1, 1, "bernd", nullptr},
        ModeCase{"confirmed with an empty user name", Interactive, false, true, true, "", true, 1, 0, "", nullptr}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(FileStoreTest, BackgroundResultIsTheHandlers)
{
    RecordingHandler handler;
    // The same background call with nothing stored returns true in the table above; only the
    // handler's answer differs here, so the false must be passed on from it.
    handler.setResult = false;
    EXPECT_FALSE(store_.GetCredentials(0, "proxy:8080", request_, &handler, Background, true));
}

TEST_F(FileStoreTest, EmptyTargetDoesNothingAndMissingArgumentsThrow)
{
    RecordingHandler handler;
    // The empty target is handled before the arguments are checked, so even two null pointers
    // return true instead of throwing. Ask mode doesn't prompt for it either.
    EXPECT_TRUE(store_.GetCredentials(0, "", nullptr, nullptr, Interactive, true));
    EXPECT_TRUE(store_.GetCredentials(0, "", request_, &handler, Ask, true));
    EXPECT_EQ(handler.promptCalls, 0);
    EXPECT_TRUE(handler.setCalls.empty());

    const struct {
        CURL* request;
        IINetApiHandler* handler;
        const char* text;
    } cases[] = {
        {nullptr, &handler, "WinCredCredentialsManager::GetCredentials called with lpHandle == NULL"},
        {request_, nullptr, "WinCredCredentialsManager::GetCredentials called with pHandleModifier == NULL"},
    };
    // The target is not empty here, since an empty one would return before the null checks.
    for (const auto& c : cases) {
        try {
            store_.GetCredentials(0, "proxy:8080", c.request, c.handler, Interactive, true);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

}  // namespace
