#include "VnBeaconFixture.h"

#include "beacon/VnConditions.h"
#include "beacon/VnExeVersion.h"
#include "beacon/xml/VnXmlDocument.h"
#include "beacon/xml/VnXmlException.h"
#include "platform/VnOsVersion.h"

#include <filesystem>

namespace {

class ConditionsTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        // The file comes before the registry values because tool_ takes the path that Write
        // returns, and the Path value below stores it.
        tool_ = Write("app/Tool.exe", MakePeWithVersion(4, 5, 0, 0));
        Write("app/Plugins/Plug.dll", MakePeWithVersion(2, 0, 0, 0));
        Write("app/readme.txt", "no version here");
        SetRegistryText(VnHive::LocalMachine, "Software\\X", "Path", tool_);
        SetRegistryText(VnHive::LocalMachine, "Software\\X", "Folder", Path("app"));
        SetRegistryText(VnHive::LocalMachine, "Software\\X", "Edition", "Pro");
        // Points at a file that is not written here, so a condition can find the value and still
        // miss the file.
        SetRegistryText(VnHive::LocalMachine, "Software\\X", "Missing", Path("app/none.exe"));
        SetRegistryText(VnHive::LocalMachine, "Software\\X", "Flag", "Ja");
        // A key without values lets the token table tell a missing value from a missing key.
        CreateRegistryKey(VnHive::LocalMachine, "Software\\KeyOnly");
    }

    bool Evaluate(const std::string& xml)
    {
        // Errors from parsing or judging are not caught here; ConditionErrors relies on them
        // reaching the test.
        CVnXmlDocument document;
        document.LoadXmlText(xml.c_str());
        return EvaluateCondition(document.RootNode());
    }

    std::string tool_;
};

TEST_F(ConditionsTest, FileVersionsAndComparison)
{
    EXPECT_EQ(CExeVersion(tool_).GetText(), "4.5.0.0");
    EXPECT_EQ(CExeVersion(Path("app/readme.txt")).GetText(), "0.0.0.0");
    // The result is the given version minus the file's version, so it is positive when the file is
    // older than the text asks for and negative when it is newer.
    EXPECT_EQ(CompareFileVersion(tool_, "5.0.0.0"), PackVersion(5, 0, 0, 0) - PackVersion(4, 5, 0, 0));
    EXPECT_EQ(CompareFileVersion(tool_, "4.5.0.0"), 0);
    EXPECT_LT(*CompareFileVersion(tool_, "4.0.0.0"), 0);
    // An empty result keeps "cannot compare" apart from 0, which means equal. It comes from a
    // version text with two parts instead of four, and from a file without a version.
    EXPECT_FALSE(CompareFileVersion(tool_, "4.0").has_value());
    EXPECT_FALSE(CompareFileVersion(Path("app/readme.txt"), "1.0.0.0").has_value());
    // Backslashes in data files name the same file.
    EXPECT_EQ(CExeVersion(Path("app\\Plugins\\Plug.dll")).GetText(), "2.0.0.0");
}

TEST_F(ConditionsTest, InstalliertTokens)
{
    const struct {
        const char* condition;
        int expected;
    } cases[] = {
        {"", 1},
        {"/FX", 1},                                      // six characters or fewer: no condition
        {"/FHKLM\\Software\\X\\Path", 1},
        {"/fhklm\\software\\x\\path", 1},                // markers and names in any case
        {"/FHKLM\\Software\\X\\Missing", 0},
        {"!/FHKLM\\Software\\X\\Missing", 1},            // negated missing file
        {"!/FHKLM\\Software\\X\\Path", 0},
        {"/FHKLM\\Software\\X\\Path#5.0.0.0#4.0.0.0", 1}, // 4.5 within 4.0 .. 5.0
        {"/FHKLM\\Software\\X\\Path#4.1.0.0#4.0.0.0", 0}, // above the highest
        {"/FHKLM\\Software\\X\\Path#5.0.0.0#4.6.0.0", 0}, // below the lowest
        {"/FHKLM\\Software\\X\\Path#5.0#4.6.0.0", 0},     // unreadable highest is ignored
        {"/FHKLM\\Software\\X\\Path#5.0.0.0#4.6", 1},     // unreadable lowest is ignored
        {"-DHKLM\\Software\\X\\Folder", 1},
        {"_DHKLM\\Software\\X\\Path", 0},                // a file is no folder
        {"/DHKLM\\Software\\X\\Folder#Plugins\\Plug.dll", 1},
        {"/DHKLM\\Software\\X\\Folder#Plugins\\Plug.dll#3.0.0.0#1.0.0.0", 1},
        {"/DHKLM\\Software\\X\\Folder#Plugins\\Plug.dll#1.5.0.0", 0},
        {"/DHKLM\\Software\\X\\Folder#Plugins\\Other.dll", 0},
        {"/RHKLM\\Software\\X\\Edition;/SPRO", 1},
        {"/RHKLM\\Software\\X\\Edition;/Spro", 1},
        {"!/RHKLM\\Software\\X\\Edition;/SPRO", 0},
        {"!/RHKLM\\Software\\X\\Edition;/SHOME", 1},
        {"/FHKLM\\Software\\X\\Missing;/RHKLM\\Software\\X\\Edition", 0}, // R as last token: no change
        {"/RHKLM\\Software\\X\\Edition;/FHKLM\\Software\\X\\Path", 1},     // no S token follows
        {"/FHKLM\\Software\\X\\Missing;;/FHKLM\\Software\\X\\Path", 0},    // an empty token ends the walk
        {"/QHKLM\\Software\\X\\Path;/FHKLM\\Software\\X\\Missing", 0},     // unknown kind skipped
        {"/FHKLM\\Software\\KeyOnly", 1},               // no value, the key exists
        {"!/FHKLM\\Software\\KeyOnly", 1},              // ... and negation does not apply
        {"/FHKLM\\Software\\X\\Missing;/FHKLM\\Software\\KeyOnly", 1}, // replaces the result so far
        {"/FHKLM\\Software\\NoSuchKey", 0},
        {"/FSoftware\\KeyOnly", 0},                     // unknown root word dropped: HKLM\KeyOnly
        {"/FHKXX\\Software\\KeyOnly", 1},
        {"/FHKCU\\Software\\KeyOnly", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsApplicableCondition(c.condition), c.expected) << c.condition;
}

TEST_F(ConditionsTest, BooleanElements)
{
    // Without children, "and" is true and "or" is false, the neutral value of each. Three true
    // children make "xor" true and two make it false, so it does not mean "exactly one". Text and
    // comments inside "if" are passed over; its element children count.
    const struct {
        const char* xml;
        bool expected;
    } cases[] = {
        {"<true/>", true},
        {"<false/>", false},
        {"<and/>", true},
        {"<or/>", false},
        {"<xor><true/><true/><true/></xor>", true},
        {"<xor><true/><true/></xor>", false},
        {"<and><true/><false/></and>", false},
        {"<or><false/><true/></or>", true},
        {"<not><false/></not>", true},
        {"<if><false/><true/></if>", false},
        {"<if> text <!--c--><true/></if>", true},
        // Short-cut: the unknown element behind the deciding child is never evaluated.
        {"<or><true/><bogus/></or>", true},
        {"<and><false/><bogus/></and>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Evaluate(c.xml), c.expected) << c.xml;
}

TEST_F(ConditionsTest, ConditionErrors)
{
    // "xor" raises on the unknown second child, unlike "or" and "and" above, because its first
    // child can't settle the result. Element names are matched with their case, so AND is unknown,
    // and an "if" without an element child is reported the same way.
    const struct {
        const char* xml;
        const char* message;
    } cases[] = {
        {"<if/>", "unknown node type:"},
        {"<if>text only</if>", "unknown node type:"},
        {"<bogus/>", "unknown node type:"},
        {"<AND/>", "unknown node type:"},
        {"<not/>", "element 'not' must at least contain one child"},
        {"<xor><true/><bogus/></xor>", "unknown node type:"},
    };
    for (const auto& c : cases) {
        try {
            Evaluate(c.xml);
            // Reached only if Evaluate returns normally; without it a row that raises nothing
            // would pass unnoticed.
            ADD_FAILURE() << c.xml << " raised nothing";
        } catch (const VnXmlClass::VnXmlException& error) {
            EXPECT_EQ(error.Description(), c.message) << c.xml;
        }
    }
}

TEST_F(ConditionsTest, OsVersion)
{
    // The version is read from the running system, so the rows hold on different machines as long
    // as it lies between 3.0.0 and 99. A missing lower bound does no harm, so to='99' alone is
    // true, while a missing upper bound shuts out the running system.
    const std::string current = CurrentOsVersionText();
    ASSERT_FALSE(current.empty());
    const std::string below = "3.0.0";
    const struct {
        std::string xml;
        bool expected;
    } cases[] = {
        {"<osversion version='" + current + "'/>", true},
        {"<osversion version='winxp'/>", false},
        {"<osversion from='" + below + "' to='" + current + "'/>", true},
        {"<osversion from='win2000'/>", false}, // no upper bound: 0.0.0.0
        {"<osversion to='99'/>", true},
        {"<osversion from='99' to='100'/>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Evaluate(c.xml), c.expected) << c.xml;
}

TEST_F(ConditionsTest, ProductAndRegEntry)
{
    const std::string tool = "HKLM\\Software\\X\\Path";
    const std::string folder = "HKLM\\Software\\X\\Folder";
    const struct {
        std::string xml;
        bool expected;
    } cases[] = {
        {"<product regKey='" + tool + "' version='4.5'/>", true},
        {"<product regKey='" + tool + "' version='4.6'/>", false},
        {"<product regKey='" + tool + "' from='4.0' to='5.0'/>", true},
        {"<product regKey='" + tool + "' from='4.0'/>", false},
        {"<product regKey='" + folder + "' append='Plugins/Plug.dll' version='2.0.0.0'/>", true},
        {"<product regKey='HKLM\\Software\\X\\Nothing' from='0'/>", false},
        {"<product version='4.5'/>", false},
        {"<regEntry regKey='HKLM\\Software\\X\\Edition' value='Pro'/>", true},
        {"<regEntry regKey='HKLM\\Software\\X\\Edition' value='PRO'/>", false}, // case matters
        {"<regEntry regKey='HKLM\\Software\\X\\Flag' value='1'/>", true},       // "Ja" reads as 1
        {"<regEntry regKey='HKLM\\Software\\X\\Edition'/>", false},
        {"<regEntry regKey='HKLM\\Software\\X\\Nothing' value=''/>", false},
        {"<not><regEntry regKey='HKLM\\Software\\X\\Edition' value='Home'/></not>", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Evaluate(c.xml), c.expected) << c.xml;
}

TEST_F(ConditionsTest, RegEntryTruthWordsInAnyCase)
{
    for (const char* word : {"ja", "JA", "true", "True", "wahr", "WAHR"}) {
        // Each pass overwrites the same value. It is stored for the current user because the
        // regKey below names no root.
        SetRegistryText(VnHive::CurrentUser, "Software\\Y", "On", word);
        EXPECT_TRUE(Evaluate("<regEntry regKey='Software\\Y\\On' value='1'/>")) << word;
    }
}

} // namespace
