/*
 * Checks the settings manager without a bus, from the node tree up to complete files in the folder
 * of the fixture. A record is turned into XML, written to the file or to a string, and read back
 * over a record that the caller supplies. Loads that succeed overlay the fields they find, while
 * failed ones must leave the record as it was and write a line to the log. Two tables drive the
 * file cases, one for accepted documents and one for refused ones. The tests use a fresh manager
 * for each conversion, since a manager keeps its root and declaration.
 */
#include "ConfigTestSupport.h"

#include "server/settings/VnConduvaXMLConfigManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Manager = CVnConduvaXMLConfigManager;

// The body is inserted as it is, without escaping, so cases can hold bare ampersands or bytes that
// contradict the declared UTF-8. The root has a namespace, which the reader must ignore.
std::string Document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VnConduvaConfig xmlns=\"urn:test\">" + body
           + "</VnConduvaConfig>";
}

class ConfigManagerTest : public ConfigFolderTest {};

TEST_F(ConfigManagerTest, DefaultRecordIsWrittenAsTheFifteenLineDocument)
{
    Manager saver;
    ASSERT_EQ(saver.SaveConfiguration(CConfigData::Defaults()), S_OK);
    EXPECT_EQ(ReadConfigFile(), kDefaultDocument);

    std::string text;
    // The conversion to a string must give the same bytes as the saved file.
    Manager converter;
    ASSERT_EQ(converter.ConfigDataToXML(CConfigData::Defaults(), text), S_OK);
    EXPECT_EQ(text, kDefaultDocument);

    // Nothing but the file is left in the data folder.
    std::vector<std::string> names;
    // The log lies in this folder too, so a single name also shows that nothing was logged.
    for (const auto& entry : fs::directory_iterator(fs::path(ConfigFile()).parent_path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string> {"VnConduva.xml"});
}

TEST_F(ConfigManagerTest, DefaultDocumentLoadsBackToTheDefaults)
{
    WriteConfigFile(kDefaultDocument);
    CConfigData record;  // empty strings, as records other than the access object's start
    Manager loader;
    ASSERT_EQ(loader.LoadConfiguration(record), S_OK);
    CConfigData expected = CConfigData::Defaults();
    EXPECT_EQ(record, expected);
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigManagerTest, WriteDocumentWithoutIndentationIsOneLine)
{
    Manager manager;
    std::ostringstream empty;
    manager.WriteDocument(empty, "\t");
    EXPECT_EQ(empty.str(), "") << "no root, nothing written";

    auto root = std::make_unique<VnNode>("a");
    root->SetAttribute("z", "1");
    root->SetAttribute("b", "2");
    // An attribute with an empty name is dropped, as the expected texts show.
    root->SetAttribute("", "ignored");
    // AddChild returns the new child, so the chain goes deeper with each call: d lies inside c and
    // holds the text.
    root->AddChild("c")->AddChild("d")->SetText("x");
    // With an empty declaration the writer falls back to the standard one for UTF-8.
    manager.SetDeclaration("");
    manager.SetRoot(std::move(root));

    std::ostringstream flat;
    manager.WriteDocument(flat, "");
    // An empty indentation also leaves out the line breaks. Attributes come out sorted by name, b
    // before z, though z was set first.
    EXPECT_EQ(flat.str(), "<?xml version='1.0' encoding='UTF-8'?><a b = \"2\" z = \"1\"><c><d>x</d></c></a>");

    std::ostringstream indented;
    manager.WriteDocument(indented, "  ");
    // An element with text stays on one line, as added line breaks would become part of its value.
    // There is no line break after the root.
    EXPECT_EQ(indented.str(), "<?xml version='1.0' encoding='UTF-8'?>\n<a b = \"2\" z = \"1\">\n  <c>\n    "
                              "<d>x</d>\n  </c>\n</a>");

    std::ostringstream failed;
    failed.setstate(std::ios::failbit);
    manager.WriteDocument(failed, "");
    EXPECT_EQ(failed.str(), "");
}

TEST_F(ConfigManagerTest, FindNodeSearchesChildrenInOrderThenInsideThem)
{
    VnNode root("root");
    VnNode* dialUp = root.AddChild("DialUp");
    dialUp->AddChild("Mode")->SetText("dial");
    VnNode* proxy = root.AddChild("Proxy");
    proxy->AddChild("Mode")->SetText("proxy");
    root.AddChild("Mode")->SetText("top");

    EXPECT_EQ(root.FindNode("root"), &root);
    // The search finishes each child with everything inside it before it goes to the next. The
    // Mode inside DialUp therefore wins over the root's own child Mode, which comes third. To read
    // the Mode of one section, the search has to start at that section's node.
    EXPECT_EQ(root.FindNode("Mode")->GetText(), "dial");
    EXPECT_EQ(proxy->FindNode("Mode")->GetText(), "proxy");
    EXPECT_EQ(proxy->FindNode("Mode")->GetParent(), proxy);
    // Names are compared by exact case, and a miss gives a null pointer that callers must check.
    EXPECT_EQ(root.FindNode("mode"), nullptr);

    proxy->SetAttribute("a", "1");
    // Setting a name again replaces its value.
    proxy->SetAttribute("a", "2");
    EXPECT_EQ(proxy->GetAttribute("a"), "2");
    // A missing attribute reads as an empty text, so it can't be told from one that is empty.
    EXPECT_EQ(proxy->GetAttribute("missing"), "");
}

TEST_F(ConfigManagerTest, DeclarationIsRebuiltFromTheInput)
{
    struct Case {
        const char* input;
        const char* declaration;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "<?xml version='1.0' encoding='ISO-8859-1'?>"},
        {"<?xml version=\"1.0\"?><a/>", "<?xml version='1.0' encoding='UTF-8'?>"},
        {"<a/>", "<?xml version='1.0' encoding='UTF-8'?>"},
    };
    for (const Case& c : cases) {
        Manager manager;
        std::istringstream input(c.input);
        manager.ReadDocument(input);
        ASSERT_NE(manager.GetRoot(), nullptr) << c.input;
        EXPECT_EQ(manager.GetRoot()->GetName(), "a");
        // The declaration is built anew with single quotes. The encoding named in the input is
        // kept, and UTF-8 fills in when the encoding or the whole declaration is missing.
        EXPECT_EQ(manager.GetDeclaration(), c.declaration) << c.input;
    }
}

TEST_F(ConfigManagerTest, ReadDocumentBuildsTheTreeWithLocalNamesAndMarkedTexts)
{
    Manager manager;
    std::istringstream input("<!DOCTYPE r><p:r xmlns:p='urn:p' xmlns='urn:d' p:k='v' plain='w'>"
                             "<!-- skipped --><?pi skipped?><a>1</a><b><![CDATA[x<\ty]]></b><c/>"
                             "<d><e>2</e></d></p:r>");
    manager.ReadDocument(input);
    // A plain pointer into the tree that the manager owns; it must not outlive the manager.
    VnNode* root = manager.GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetName(), "r");
    // The document type comes before the root element, and its name ends up as the root's text
    // with a mark in front.
    EXPECT_EQ(root->GetText(), "DOCTYPE: r");
    // Namespace declarations aren't attributes here, and p:k loses its prefix.
    EXPECT_EQ(root->GetAttributes(), (VnNode::Attributes {{"k", "v"}, {"plain", "w"}}));
    // The comment and the processing instruction make no nodes: a, b, c and d remain.
    ASSERT_EQ(root->GetChildren().size(), 4u);
    EXPECT_EQ(root->FindNode("a")->GetText(), "1");
    // CDATA text gets a mark in front, and the tab inside it is removed like any other.
    EXPECT_EQ(root->FindNode("b")->GetText(), "CDATA: x<y");
    EXPECT_EQ(root->FindNode("c")->GetText(), "");
    EXPECT_EQ(root->FindNode("e")->GetText(), "2");
    EXPECT_EQ(root->FindNode("e")->GetParent(), root->FindNode("d"));
}

// Each file overlays a base record; `change` makes the base into what the load must give.
struct LoadCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string document;
    std::function<void(CConfigData&)> change;
};

class ConfigFileLoadTest : public ConfigFolderTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigFileLoadTest, OverlaysTheRecord)
{
    CConfigData base = CConfigData::Defaults();
    // A value that isn't the default, so that a field the file doesn't mention is seen to be kept
    // and not reset.
    base.m_ProxyScript = "http://previous/proxy.pac";
    CConfigData expected = base;
    GetParam().change(expected);

    WriteConfigFile(GetParam().document);
    CConfigData record = base;
    Manager loader;
    EXPECT_EQ(loader.LoadConfiguration(record), S_OK);
    EXPECT_EQ(record, expected);
    // Odd input that is tolerated must not be logged either.
    EXPECT_EQ(LogText(), "");
}

const LoadCase kLoadCases[] = {
    {"ProxyWithoutAttributeTurnsSystemProxyOff", Document("<Proxy><Address>a</Address></Proxy>"),
     [](CConfigData& r) {
         // A section without its attribute switches the flag off. This differs from a missing
         // element, which leaves its field alone.
         r.m_UseSystemProxy = false;
         r.m_ProxyAddress = "a";
     }},
    {"DialUpWithoutAttributeTurnsSystemConnectionOff", Document("<DialUp><Mode>2</Mode></DialUp>"),
     [](CConfigData& r) {
         r.m_UseSystemConnection = false;
         r.m_DialMode = 2;
     }},
    {"MissingElementsKeepTheirFields", Document("<Proxy useSystemProxy=\"true\"><Port>81</Port></Proxy>"),
     [](CConfigData& r) { r.m_ProxyPort = 81; }},
    {"SwappedSectionsReadTheirOwnMode",
     Document("<Proxy useSystemProxy=\"false\"><Mode>3</Mode></Proxy>"
              "<DialUp useSystemConnection=\"true\"><Mode>2</Mode><DialConnectionName>vpn</DialConnectionName>"
              "</DialUp>"),
     [](CConfigData& r) {
         // Both sections have an element named Mode, and each must be read from its own section: 3
         // for the proxy and 2 for dial-up.
         r.m_UseSystemProxy = false;
         r.m_ProxyMode = 3;
         r.m_DialMode = 2;
         r.m_DefaultConnection = "vpn";
     }},
    {"TabsAndLineFeedsAreRemovedBlanksAndCarriageReturnsStay",
     Document("<Proxy useSystemProxy=\"true\"><Address>\n\t\tpro\txy\n\t</Address>"
              "<Exclude> a&#13;b\t</Exclude><Script>\r\nx\r\n</Script></Proxy>"),
     [](CConfigData& r) {
         // Tabs and line feeds go even from the middle of the text, so "pro", tab, "xy" becomes
         // "proxy".
         r.m_ProxyAddress = "proxy";
         // The leading blank stays, and so does the carriage return, because it was written as a
         // reference.
         r.m_ProxyExclude = " a\rb";
         // The XML parser turns each raw carriage return and line feed pair into one line feed,
         // which is then removed.
         r.m_ProxyScript = "x";
     }},
    {"NumberForms",
     Document("<Proxy useSystemProxy=\"true\"><Mode> -2</Mode><Port>81abc</Port></Proxy>"
              "<DialUp useSystemConnection=\"true\"><Mode>abc</Mode></DialUp>"),
     [](CConfigData& r) {
         // Numbers are read from the front: a leading blank is skipped, and reading stops at the
         // first character that doesn't fit, so "81abc" gives 81. Without any digits the result is
         // 0 and not the old value.
         r.m_ProxyMode = -2;
         r.m_ProxyPort = 81;
         r.m_DialMode = 0;
     }},
    {"OnlyLowerCaseTrueIsTrue",
     Document("<Proxy useSystemProxy=\"True\"><NoLocal>TRUE</NoLocal></Proxy>"
              "<DialUp useSystemConnection=\"true \"/>"),
     [](CConfigData& r) {
         r.m_UseSystemProxy = false;
         r.m_ProxyNoLocal = false;
         // The blank after the word is enough to make it false; the text is compared whole.
         r.m_UseSystemConnection = false;
     }},
    {"EmptyElementsGiveEmptyTexts", Document("<Proxy useSystemProxy=\"true\"><Script/><Address></Address></Proxy>"),
     [](CConfigData& r) {
         // An element that is present but empty clears its field, here the script address set in
         // the base record.
         r.m_ProxyScript = "";
         r.m_ProxyAddress = "";
     }},
    {"PrefixedNamesAreReadByTheirLocalNames",
     "<c:VnConduvaConfig xmlns:c=\"urn:c\"><c:Proxy c:useSystemProxy=\"true\"><c:Port>3128</c:Port></c:Proxy>"
     "</c:VnConduvaConfig>",
     [](CConfigData& r) { r.m_ProxyPort = 3128; }},
    {"ReferencesAndSplitTextsAreJoined",
     Document("<Proxy useSystemProxy=\"true\"><Exclude>a&amp;b&lt;c&gt;&quot;d&#x20AC;<!-- x -->e</Exclude></Proxy>"),
     [](CConfigData& r) { r.m_ProxyExclude = "a&b<c>\"d\xE2\x82\xAC" "e"; }},
    {"CDataIsMarked", Document("<Proxy useSystemProxy=\"true\"><Address><![CDATA[a<b]]></Address></Proxy>"),
     [](CConfigData& r) { r.m_ProxyAddress = "CDATA: a<b"; }},
    {"WindowsLineEndsAndComments",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- edited -->\r\n<VnConduvaConfig>\r\n\t<Proxy "
     "useSystemProxy=\"true\">\r\n\t\t<Address>host</Address>\r\n\t</Proxy>\r\n</VnConduvaConfig>\r\n",
     [](CConfigData& r) { r.m_ProxyAddress = "host"; }},
    {"OlderFormatWithUnescapedValues",
     Document("<Proxy useSystemProxy=\"true\"><Script>http://h/p.pac?a=1&b=2</Script>"
              "<Exclude>*.local;<local>;a&amp;b</Exclude></Proxy>"),
     [](CConfigData& r) {
         // Older files hold values without escaping. A bare ampersand and a <local> without an end
         // tag are taken as text, while the proper reference in "a&amp;b" is still decoded.
         r.m_ProxyScript = "http://h/p.pac?a=1&b=2";
         r.m_ProxyExclude = "*.local;<local>;a&b";
     }},
    {"OlderFormatInTheWindowsCodePage",
     Document("<Proxy useSystemProxy=\"true\"><Address>M\xFCller\x80</Address></Proxy>"),
     [](CConfigData& r) { r.m_ProxyAddress = "M\xC3\xBCller\xE2\x82\xAC"; }},
    {"ExternalEntitiesAreNotFetched",
     "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><VnConduvaConfig><Proxy><Address>&x;</Address>"
     "</Proxy></VnConduvaConfig>",
     [](CConfigData& r) {
         r.m_UseSystemProxy = false;
         // The reference to an external file gives an empty text, and the load still succeeds.
         r.m_ProxyAddress = "";
     }},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigFileLoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailedLoadCase {
    const char* name;
    const char* content;  // nullptr: no file
    // S_FALSE means there was nothing to read: no file, or one that is empty or blank.
    // VN_E_CONFIG_XML means there was text that isn't well-formed.
    HRESULT result;
    const char* logged;
};

class ConfigFileFailureTest : public ConfigFolderTest, public ::testing::WithParamInterface<FailedLoadCase> {};

TEST_P(ConfigFileFailureTest, KeepsTheRecordAndLogs)
{
    // A null pointer leaves the file out, while an empty string creates an empty file. The two are
    // logged differently.
    if (GetParam().content)
        WriteConfigFile(GetParam().content);
    CConfigData record = CConfigData::Defaults();
    // Differs from the default, so a load that resets the record before it fails is noticed as
    // well.
    record.m_ProxyAddress = "kept";
    const CConfigData before = record;
    Manager loader;
    EXPECT_EQ(loader.LoadConfiguration(record), GetParam().result);
    // The cut-off document breaks after the Proxy section has begun, so nothing may reach the
    // record until the whole document has been read.
    EXPECT_EQ(record, before);
    EXPECT_TRUE(LogContains(std::string("  Error in method [CVnConduvaXMLConfigManager::LoadConfiguration]. Message: ")
                            + GetParam().logged + "\n"))
        << LogText();
}

const FailedLoadCase kFailedLoads[] = {
    {"NoFile", nullptr, S_FALSE, "Cannot open file."},
    {"EmptyFile", "", S_FALSE, "Cannot load string."},
    {"OnlyBlanks", " \r\n\t", S_FALSE, "Cannot load string."},
    {"CutShort", "<?xml version=\"1.0\"?>\n<VnConduvaConfig><Proxy useSystemProxy=\"true\"><Address>a",
     VN_E_CONFIG_XML, "XML exception catched. Cannot load file."},
    {"MismatchedTags", "<VnConduvaConfig><Proxy></DialUp></VnConduvaConfig>", VN_E_CONFIG_XML,
     "XML exception catched. Cannot load file."},
    {"NotXml", "proxy=8080", VN_E_CONFIG_XML, "XML exception catched. Cannot load file."},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigFileFailureTest, ::testing::ValuesIn(kFailedLoads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigManagerTest, TextWithoutRootIsRefused)
{
    // Text passed in memory gives S_FALSE for every one of these, even for "<a>" without its end
    // tag. A broken file gives VN_E_CONFIG_XML instead.
    for (const char* text : {static_cast<const char*>(nullptr), "", "<a>", "plain text"}) {
        CConfigData record = CConfigData::Defaults();
        Manager manager;
        EXPECT_EQ(manager.XMLToConfigData(text, record), S_FALSE);
        EXPECT_EQ(record, CConfigData::Defaults());
    }
    EXPECT_TRUE(LogContains("Error in method [CVnConduvaXMLConfigManager::LoadConfiguration]. Message: Cannot load "
                            "string.\n"));
}

TEST_F(ConfigManagerTest, MarkupAndNonAsciiValuesSurviveSaveAndLoad)
{
    // Each value strains one rule. "x&amp;y&#13;" is literal text and must not be decoded once too
    // often. The carriage return has to be written as a reference, or the parser would make it a
    // line feed. Tabs and line feeds are absent because loading removes them.
    const std::string values[] = {
        "a<b>&c\"d'e", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x82\xAC", "  blanks around  ",
        "x&amp;y&#13;", "<local>;*.intra", "]]>", "carriage\rreturn",
    };
    for (const std::string& value : values) {
        CConfigData record = CConfigData::Defaults();
        record.m_ProxyAddress = value;
        record.m_ProxyExclude = value;
        record.m_ProxyScript = value;
        record.m_DefaultConnection = value;
        Manager saver;
        ASSERT_EQ(saver.SaveConfiguration(record), S_OK);

        CConfigData loaded;
        Manager loader;
        EXPECT_EQ(loader.LoadConfiguration(loaded), S_OK) << value;
        EXPECT_EQ(loaded, record) << value;

        std::string text;
        // The same trip without a file, through the string that "_xmlconfig" style callers would
        // use.
        Manager converter;
        ASSERT_EQ(converter.ConfigDataToXML(record, text), S_OK);
        CConfigData converted;
        Manager reader;
        EXPECT_EQ(reader.XMLToConfigData(text.c_str(), converted), S_OK);
        EXPECT_EQ(converted, record) << value;
    }
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigManagerTest, ModesAndNumbersAreStoredAsTheyAre)
{
    // Modes aren't limited to known values: 77 and -5 must come back as they are, and the port
    // takes the largest 32-bit number.
    CConfigData record = CConfigData::Defaults();
    record.m_ProxyMode = 77;
    record.m_DialMode = -5;
    record.m_ProxyPort = 2147483647;
    Manager saver;
    ASSERT_EQ(saver.SaveConfiguration(record), S_OK);
    // Begins with the defaults, so a number that the load skipped would differ from the saved
    // record.
    CConfigData loaded = CConfigData::Defaults();
    Manager loader;
    ASSERT_EQ(loader.LoadConfiguration(loaded), S_OK);
    EXPECT_EQ(loaded, record);
}

TEST_F(ConfigManagerTest, ReadOnlyFileIsReplaced)
{
    WriteConfigFile("old");
    // Writing into this file would normally be refused. The save succeeds because it puts a new
    // file in its place.
    ASSERT_EQ(::chmod(ConfigFile().c_str(), 0400), 0);
    Manager saver;
    ASSERT_EQ(saver.SaveConfiguration(CConfigData::Defaults()), S_OK);
    EXPECT_EQ(ReadConfigFile(), kDefaultDocument);
    struct stat info {};
    ASSERT_EQ(::stat(ConfigFile().c_str(), &info), 0);
    // The mask drops the file type bits. The new file gets mode 0600 and doesn't take over the
    // 0400 of the old one.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigManagerTest, UnwritableFileIsLoggedAndLeftAlone)
{
    // A folder in the file's place can't be replaced by a file.
    fs::create_directory(ConfigFile());
    // A folder with something in it also shows that the save doesn't clear the way by deleting.
    WriteFile(ConfigFile() + "/inside", "kept");
    Manager saver;
    EXPECT_EQ(saver.SaveConfiguration(CConfigData::Defaults()), S_FALSE);
    EXPECT_TRUE(LogContains(
        "Error in method [CVnConduvaXMLConfigManager::SaveConfiguration]. Message: Cannot save file.\n"));
    EXPECT_EQ(ReadFile(ConfigFile() + "/inside"), "kept");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(ConfigFile()).parent_path()))
        ++entries;
    // The log is written to the same folder, so it counts as one of the two entries.
    EXPECT_EQ(entries, 2u) << "the folder and the log; no temporary file is left";

    CConfigData record;
    Manager loader;
    // Loading treats the folder like a file that isn't there: S_FALSE, and the record is left to
    // the caller.
    EXPECT_EQ(loader.LoadConfiguration(record), S_FALSE);
    EXPECT_TRUE(LogContains("Message: Cannot open file.\n"));
}

TEST_F(ConfigManagerTest, FailedWriteKeepsTheOldFile)
{
    WriteConfigFile("old");
    // A file size limit makes the write of the document fail part way.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit holds for a whole process, and a lowered hard limit can't normally be raised
    // again, so the save runs in a child.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 300 bytes is less than the default document needs. With SIGXFSZ ignored, the write fails
        // with an error instead of killing the child. The log falls under the same limit, so its
        // file must stay shorter than that.
        const rlimit limit {300, 300};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The result leaves the child as its exit status, 0 for the expected code. _exit skips
        // destructors and exit handlers, so the child doesn't tear down the fixture that the
        // parent still uses.
        Manager saver;
        ::_exit(saver.SaveConfiguration(CConfigData::Defaults()) == VN_E_CONFIG_XML ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The document goes to a temporary file first, so a write that breaks off never touches the
    // old one.
    EXPECT_EQ(ReadConfigFile(), "old");
    EXPECT_TRUE(LogContains("Error in method [CVnConduvaXMLConfigManager::SaveConfiguration]. Message: XML exception "
                            "catched. Fail to save file.\n"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(ConfigFile()).parent_path()))
        ++entries;
    EXPECT_EQ(entries, 2u) << "the file and the log; no temporary file is left";
}

}  // namespace
