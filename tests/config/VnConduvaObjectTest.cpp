/*
 * Exercises the configuration object through its interface: reading and writing values by key,
 * exchanging the whole record as XML, loading and saving the file, creating sessions and showing
 * the dialog. An object takes its record from the defaults overlaid by the file when it is
 * constructed; setters change only that record in memory until a save. Many tests therefore check
 * three places: the object, the file and the log. The last two tests check that a record stays
 * whole, first between threads and then in the file when the saving process is killed.
 */
#include "ConfigTestSupport.h"

#include "server/host/VnConduvaModule.h"
#include "server/host/VnConduvaObject.h"
#include "server/host/VnWebSession.h"
#include "server/settings/VnConduvaXMLConfigManager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The order matters: the defaults in the first test are matched to these keys by index.
const char* const kKeysInTableOrder[] = {
    "proxy/useSystemProxy", "proxy/mode",    "proxy/address",
    "proxy/port",           "proxy/exclude", "proxy/noLocal",
    "proxy/script",         "dialup/useSystemConnection", "dialup/mode",
    "dialup/dialConnectionName",
};

class AccessObjectTest : public ConfigFolderTest {
protected:
    void SetUp() override
    {
        ConfigFolderTest::SetUp();
        // The module name is static and would otherwise carry over from one test to the next
        // within the same process.
        CVnConduvaObject::SetDialogModuleName("");
    }

    std::string Get(IVnConduva& object, const std::string& key)
    {
        // The starting text differs from every expected value, so a getter that reports success
        // without writing its result is noticed.
        std::string value = "unset";
        EXPECT_EQ(object.GetConfigurationValue(key, value), S_OK) << key;
        return value;
    }
};

// A missing file is no failure of construction: the object counts as constructed, holds the
// defaults and only logs that the file could not be opened.
TEST_F(AccessObjectTest, WithoutFileEveryKeyReadsItsDefault)
{
    auto object = CreateVnConduvaObject();
    EXPECT_TRUE(object->IsConstructed());
    const char* defaults[] = {"true", "0", "proxy", "8080", "localhost", "true", "", "true", "1", ""};
    for (std::size_t i = 0; i < std::size(kKeysInTableOrder); ++i)
        EXPECT_EQ(Get(*object, kKeysInTableOrder[i]), defaults[i]) << kKeysInTableOrder[i];
    EXPECT_TRUE(LogContains("Message: Cannot open file.\n"));
}

TEST_F(AccessObjectTest, ConstructionOverlaysTheDefaultsFromTheFile)
{
    // The file names just two settings; those it leaves out must keep their defaults instead of
    // becoming empty or zero.
    WriteConfigFile("<VnConduvaConfig><Proxy useSystemProxy=\"false\"><Port>3128</Port></Proxy></VnConduvaConfig>");
    auto object = CreateVnConduvaObject();
    EXPECT_EQ(Get(*object, "proxy/useSystemProxy"), "false");
    EXPECT_EQ(Get(*object, "proxy/port"), "3128");
    EXPECT_EQ(Get(*object, "proxy/address"), "proxy");
    EXPECT_EQ(Get(*object, "dialup/mode"), "1");
}

TEST_F(AccessObjectTest, EveryKeyIsWrittenAndReadBack)
{
    // Only the exact text "true" reads back as true; "True", "TRUE" and "yes" become false.
    // Numbers are taken from the leading digits after blanks and a sign, so "81abc" gives 81, "
    // \t+7" gives 7 and "abc" gives 0. There is no range check: port 99999 and mode 42 are kept.
    struct Case {
        const char* key;
        const char* written;
        const char* read;
    } cases[] = {
        {"proxy/useSystemProxy", "false", "false"},  {"proxy/useSystemProxy", "True", "false"},
        {"proxy/useSystemProxy", "true", "true"},    {"proxy/mode", "2", "2"},
        {"proxy/mode", "42", "42"},                  {"proxy/address", "  h\xC3\xB6st<&>  ", "  h\xC3\xB6st<&>  "},
        {"proxy/port", "99999", "99999"},            {"proxy/port", "81abc", "81"},
        {"proxy/port", "abc", "0"},                  {"proxy/port", " \t+7", "7"},
        {"proxy/port", "-12345678", "-12345678"},    {"proxy/port", "999999999", "999999999"},
        {"proxy/exclude", "", ""},                   {"proxy/noLocal", "yes", "false"},
        {"proxy/noLocal", "true", "true"},           {"proxy/script", "http://h/p.pac", "http://h/p.pac"},
        {"dialup/useSystemConnection", "TRUE", "false"}, {"dialup/mode", "-1", "-1"},
        {"dialup/dialConnectionName", "VPN Büro", "VPN Büro"},
    };
    auto object = CreateVnConduvaObject();
    for (const Case& c : cases) {
        EXPECT_EQ(object->SetConfigurationValue(c.key, c.written), S_OK) << c.key;
        EXPECT_EQ(Get(*object, c.key), c.read) << c.key << " = " << c.written;
    }
    EXPECT_FALSE(LogContains("Unknown configuration parameter"));
}

// The limit counts characters including the minus sign: -12345678 has nine and is returned in the
// test above, while -123456789 has ten and is refused.
TEST_F(AccessObjectTest, NumbersWiderThanNineCharactersAreNotReturned)
{
    const char* tooWide[] = {"1234567890", "9999999999999", "-123456789", "-99999999999"};
    auto object = CreateVnConduvaObject();
    for (const char* text : tooWide) {
        // The setter accepts these texts; it is the getter that answers S_FALSE and empties the
        // caller's string.
        ASSERT_EQ(object->SetConfigurationValue("proxy/port", text), S_OK);
        std::string value = "unchanged";
        EXPECT_EQ(object->GetConfigurationValue("proxy/port", value), S_FALSE) << text;
        EXPECT_EQ(value, "") << text;
    }
    EXPECT_TRUE(LogContains("  Error in method [CVnConduvaObject::GetConfigurationValue]. Message: Can not convert "
                            "integer value\n"));
}

TEST_F(AccessObjectTest, UnknownKeysAreRefused)
{
    auto object = CreateVnConduvaObject();
    // A snapshot of the whole record, compared at the end to prove that the refused calls changed
    // no setting at all.
    const std::string before = [&] {
        std::string xml;
        object->GetConfigurationValue("_xmlconfig", xml);
        return xml;
    }();
    // Keys must match exactly: other case, a trailing blank or only the first part of a key is
    // refused. So is sessionFlags, which is a field of the record but has no key.
    for (const char* key : {"proxy/Mode", "PROXY/MODE", "proxy/mode ", "", "proxy", "_XMLCONFIG", "proxy/sessionFlags"}) {
        std::string value;
        EXPECT_EQ(object->GetConfigurationValue(key, value), E_INVALIDARG) << key;
        EXPECT_EQ(object->SetConfigurationValue(key, "1"), E_INVALIDARG) << key;
    }
    EXPECT_TRUE(LogContains("Error in method [CVnConduvaObject::GetConfigurationValue]. Message: Unknown configuration "
                            "parameter\n"));
    EXPECT_TRUE(LogContains("Error in method [CVnConduvaObject::SetConfigurationValue]. Message: Unknown configuration "
                            "parameter\n"));
    EXPECT_EQ(Get(*object, "_xmlconfig"), before);
}

TEST_F(AccessObjectTest, XmlConfigIsTheWholeRecord)
{
    auto object = CreateVnConduvaObject();
    EXPECT_EQ(Get(*object, "_xmlconfig"), kDefaultDocument);

    auto other = CreateVnConduvaObject();
    // Each of the ten settings differs from its default, so one that the XML transfer loses shows
    // up as a default in the target. The characters & and < and the non-ASCII text check escaping
    // and encoding in both directions.
    const std::pair<const char*, const char*> changes[] = {
        {"proxy/useSystemProxy", "false"}, {"proxy/mode", "3"},         {"proxy/address", "a&b"},
        {"proxy/port", "3128"},            {"proxy/exclude", "<local>"}, {"proxy/noLocal", "false"},
        {"proxy/script", "http://pac/x?y=1&z=2"}, {"dialup/useSystemConnection", "false"}, {"dialup/mode", "2"},
        {"dialup/dialConnectionName", "Einwahl \xE2\x82\xAC"},
    };
    for (const auto& [key, value] : changes)
        ASSERT_EQ(other->SetConfigurationValue(key, value), S_OK);
    EXPECT_EQ(object->SetConfigurationValue("_xmlconfig", Get(*other, "_xmlconfig")), S_OK);
    for (const auto& [key, value] : changes)
        EXPECT_EQ(Get(*object, key), value) << key;

    // Text that isn't a document leaves everything as it is.
    const std::string copied = Get(*object, "_xmlconfig");
    // This text breaks off inside the Proxy element. A document that cannot be parsed must not
    // leave a partly replaced record.
    EXPECT_EQ(object->SetConfigurationValue("_xmlconfig", "<VnConduvaConfig><Proxy>"), S_FALSE);
    EXPECT_EQ(object->SetConfigurationValue("_xmlconfig", ""), S_FALSE);
    EXPECT_EQ(Get(*object, "_xmlconfig"), copied);
    EXPECT_TRUE(LogContains("Error in method [CVnConduvaXMLConfigManager::LoadConfiguration]. Message: Cannot load "
                            "string.\n"));
}

TEST_F(AccessObjectTest, SetValuesReachTheFileOnlyThroughSave)
{
    auto object = CreateVnConduvaObject();
    ASSERT_EQ(object->SetConfigurationValue("proxy/address", "changed"), S_OK);
    // The setter alone has not created the file, so it still reads as empty.
    EXPECT_EQ(ReadConfigFile(), "");
    ASSERT_EQ(object->SaveConfiguration(), S_OK);
    EXPECT_NE(ReadConfigFile().find("<Address>changed</Address>"), std::string::npos);

    ASSERT_EQ(object->SetConfigurationValue("proxy/address", "unsaved"), S_OK);
    // Loading replaces the value in memory with the saved one, so "unsaved" is lost.
    EXPECT_EQ(object->LoadConfiguration(), S_OK);
    EXPECT_EQ(Get(*object, "proxy/address"), "changed");
    // A second object, constructed afterwards, gets the value from the file and shares no memory
    // with the first.
    EXPECT_EQ(CreateVnConduvaObject()->CopyConfiguration().m_ProxyAddress, "changed");
}

TEST_F(AccessObjectTest, LoadAndSaveReportTheFileResults)
{
    auto object = CreateVnConduvaObject();
    EXPECT_EQ(object->LoadConfiguration(), S_FALSE) << "no file yet";
    WriteConfigFile("<VnConduvaConfig><Proxy");
    // A damaged file gives a failure code of its own, unlike the S_FALSE for a missing one, and
    // the record keeps its defaults.
    EXPECT_EQ(object->LoadConfiguration(), VN_E_CONFIG_XML);
    EXPECT_EQ(object->CopyConfiguration(), CConfigData::Defaults());
}

// The query must be exactly the string "Version". Other text, a number or an empty variant still
// returns S_OK, but with an empty result.
TEST_F(AccessObjectTest, GetInfoAnswersOnlyTheVersionQuery)
{
    auto object = CreateVnConduvaObject();
    struct Case {
        VnVariant query;
        VnVariant expected;
    } cases[] = {
        {std::string("Version"), std::string("1.73.02.0125")},
        {std::string("version"), std::monostate {}},
        {std::string("Version "), std::monostate {}},
        {std::int32_t {1}, std::monostate {}},
        {std::monostate {}, std::monostate {}},
    };
    for (const Case& c : cases) {
        // Starting with old content shows that an unanswered query clears the result instead of
        // leaving it alone.
        VnVariant result = std::string("stale");
        EXPECT_EQ(object->GetInfo(c.query, result), S_OK);
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(AccessObjectTest, ExtensionsAreNotOffered)
{
    auto object = CreateVnConduvaObject();
    // The pointer starts out filled, so the null check below proves that the call reset it
    // although it returns S_OK.
    std::shared_ptr<IVnUnknown> extension = object;
    EXPECT_EQ(object->GetExtensionInterface(IVnConduvaExtendable::kInterfaceId, extension), S_OK);
    EXPECT_EQ(extension, nullptr);

    IVnConduvaExtendable& extendable = object->Extendable();
    EXPECT_EQ(extendable.AddPropertyPage(nullptr, 0), E_UNEXPECTED);
    EXPECT_EQ(extendable.Reserved1(std::int32_t {1}), E_UNEXPECTED);
    EXPECT_EQ(extendable.Reserved2(std::int32_t {1}, std::string("x")), E_UNEXPECTED);
}

TEST_F(AccessObjectTest, CheckShutdownSwitchesToImmediateShutdown)
{
    auto object = CreateVnConduvaObject();
    std::int8_t result = 0;
    EXPECT_EQ(object->CheckShutdown(result), S_OK);
    EXPECT_EQ(result, 1);
    // The switch is held by the module's single instance, not by the object that was asked.
    EXPECT_FALSE(CVnConduvaModule::Instance().DelayedShutdown());
    EXPECT_TRUE(LogContains("  INFO: CVnConduvaObject::CheckShutdown executing...\n"));
}

// A session keeps the settings from the moment it was created: the early one still has "before"
// after the object has moved on to "after".
TEST_F(AccessObjectTest, SessionsTakeTheRecordAsItIsAtCreation)
{
    auto object = CreateVnConduvaObject();
    ASSERT_EQ(object->SetConfigurationValue("proxy/useSystemProxy", "false"), S_OK);
    ASSERT_EQ(object->SetConfigurationValue("proxy/address", "before"), S_OK);
    std::shared_ptr<IVnWebSession> early;
    ASSERT_TRUE(SUCCEEDED(object->CreateSession(7, 42, 1, early)));
    ASSERT_EQ(object->SetConfigurationValue("proxy/address", "after"), S_OK);
    std::shared_ptr<IVnWebSession> late;
    ASSERT_TRUE(SUCCEEDED(object->CreateSession(7, 42, 0, late)));

    // The casts reach the concrete class for its settings and throw if a session is of another
    // type. Both references point into the sessions, which the shared pointers keep alive.
    const auto& earlySettings = dynamic_cast<CVnWebSession&>(*early).Settings();
    const auto& lateSettings = dynamic_cast<CVnWebSession&>(*late).Settings();
    EXPECT_EQ(earlySettings.m_ProxyAddress, "before");
    EXPECT_EQ(lateSettings.m_ProxyAddress, "after");
    // The third argument of CreateSession was 1 for this session and ends up in its copy of the
    // record.
    EXPECT_EQ(earlySettings.m_SessionFlags, 1) << "the flags of CreateSession win";
    EXPECT_TRUE(earlySettings.m_UseSystemConnection);
    OLE_HANDLE window = 0;
    early->get_WindowHandle(window);
    EXPECT_EQ(window, 42u);
}

TEST_F(AccessObjectTest, DialogWithoutItsModuleChangesNothing)
{
    CVnConduvaObject::SetDialogModuleName("libvnconduva-dialogs-absent.so");
    auto object = CreateVnConduvaObject();
    // Without the module there is no dialog and no working copy to take over, so the record stays
    // at its defaults and no file is written.
    EXPECT_EQ(object->ShowConfigurationDialog(0), VN_E_LIBRARY_MISSING);
    EXPECT_EQ(object->CopyConfiguration(), CConfigData::Defaults());
    EXPECT_EQ(ReadConfigFile(), "");
    EXPECT_TRUE(LogContains("Error in method [CVnConduvaObject::ShowConfigurationDialog]. Message: Cannot load the "
                            "dialog module libvnconduva-dialogs-absent.so.\n"));
}

// The fake module changes the working copy in both cases and only its return value differs, so the
// cancelled call proves that the copy is dropped, not just that nothing was edited.
TEST_F(AccessObjectTest, ConfirmedDialogReplacesAndSavesTheRecord)
{
    CVnConduvaObject::SetDialogModuleName(VN_FAKE_DIALOGS);
    auto object = CreateVnConduvaObject();

    // Window id 2 is even, so the module answers 2, which means cancelled; the call itself still
    // succeeds.
    EXPECT_EQ(object->ShowConfigurationDialog(2), S_OK) << "cancelled";
    EXPECT_EQ(Get(*object, "proxy/address"), "proxy");
    EXPECT_EQ(ReadConfigFile(), "");

    EXPECT_EQ(object->ShowConfigurationDialog(1), S_OK) << "saved";
    EXPECT_EQ(Get(*object, "proxy/address"), "sheet-proxy");
    // The module sets ProxyManual, which reads back as the number 2.
    EXPECT_EQ(Get(*object, "proxy/mode"), "2");
    EXPECT_NE(ReadConfigFile().find("<Address>sheet-proxy</Address>"), std::string::npos);
}

// Writers change address and exclude together through "_xmlconfig"; every reader must see a pair.
TEST_F(AccessObjectTest, ConcurrentCallsSeeWholeRecords)
{
    auto object = CreateVnConduvaObject();
    std::atomic<int> torn {0};
    std::vector<std::jthread> threads;
    for (int writer = 0; writer < 2; ++writer)
        threads.emplace_back([&, writer] {
            // Each writer builds its pair in an object of its own. Setting address and exclude
            // directly on the shared object takes two calls, and a reader between them would
            // rightly see a mismatch.
            auto source = std::make_unique<CVnConduvaObject>();
            for (int round = 0; round < 100; ++round) {
                // The value names writer and round, such as "w1-37", so a mix of two records
                // cannot look like a matching pair.
                const std::string value = "w" + std::to_string(writer) + "-" + std::to_string(round);
                source->SetConfigurationValue("proxy/address", value);
                source->SetConfigurationValue("proxy/exclude", value);
                std::string xml;
                source->GetConfigurationValue("_xmlconfig", xml);
                object->SetConfigurationValue("_xmlconfig", xml);
                // Rounds 0, 10 and so on up to 90 save, so each writer saves ten times while the
                // other threads go on.
                if (round % 10 == 0)
                    object->SaveConfiguration();
            }
        });
    for (int reader = 0; reader < 2; ++reader)
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                const CConfigData copy = object->CopyConfiguration();
                // The starting record has address "proxy" and exclude "localhost". This pair
                // differs by design and must not count as torn.
                if (copy.m_ProxyAddress != copy.m_ProxyExclude && copy.m_ProxyAddress != "proxy")
                    ++torn;
            }
        });
    // Destroying a jthread joins it, so from here on no thread touches the counter, the object or
    // the file. The threads are declared after the counter and the object, so these also outlive
    // them if the test is left early.
    threads.clear();
    EXPECT_EQ(torn, 0);
    // A separate loader reads the file, so the check covers what was saved and not the object's
    // memory.
    CVnConduvaXMLConfigManager loader;
    CConfigData saved;
    EXPECT_EQ(loader.LoadConfiguration(saved), S_OK);
    EXPECT_EQ(saved.m_ProxyAddress, saved.m_ProxyExclude);
}

// A server killed at any moment of a save leaves the old or the new file, never a cut one.
TEST_F(AccessObjectTest, KilledWhileSavingLeavesAWholeFile)
{
    // The two values differ in both letter and length, so a cut or mixed file matches neither.
    const std::string first(4000, 'a');
    const std::string second(6000, 'b');
    // The child reports in round 3 + run, so the kill comes after at least 4 saves in the first
    // run and at least 15 in the last.
    for (int run = 0; run < 12; ++run) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            CVnConduvaObject object;
            // The child never leaves this loop and so never returns into the test framework; only
            // the signal ends it. Odd rounds save the first value, even rounds the second.
            for (long round = 0;; ++round) {
                object.SetConfigurationValue("proxy/exclude", round % 2 ? first : second);
                object.SaveConfiguration();
                // The message goes out after completed saves, so a whole file is sure to exist,
                // and the child carries on saving while the parent gets ready to kill it.
                if (round == 3 + run)
                    [[maybe_unused]] auto sent = ::write(ready[1], "s", 1);
            }
        }
        ::close(ready[1]);
        char signal = 0;
        // The parent has closed its own writing end, so if the child dies early this read returns
        // 0 and fails the check instead of waiting forever.
        ASSERT_EQ(::read(ready[0], &signal, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        // Waiting makes sure that the child is gone before the file is read, and it clears the
        // ended process before the next run.
        int status = 0;
        ::waitpid(child, &status, 0);

        CConfigData record;
        CVnConduvaXMLConfigManager loader;
        ASSERT_EQ(loader.LoadConfiguration(record), S_OK) << "run " << run;
        // Either value is right, as it depends on the moment of the kill; only a value that is
        // neither shows a damaged save.
        EXPECT_TRUE(record.m_ProxyExclude == first || record.m_ProxyExclude == second) << "run " << run;
    }
}

}  // namespace
