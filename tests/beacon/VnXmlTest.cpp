/*
 * The tests drive the XML wrapper through its whole range: parsing, selecting, changing, moving
 * nodes between documents and saving. Parse and Thrown are the shared helpers, one for a document
 * made from text and one for the exception an action raises. Two kinds of error appear:
 * VnXmlException for the wrapper's own checks and for input that doesn't parse, and CVnComError
 * for an operation that fails, such as a bad expression. Nodes stay usable after the document
 * object they came from is gone, and several tests depend on that.
 */
#include "beacon/xml/VnXmlDocument.h"
#include "beacon/xml/VnXmlException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using VnXmlClass::VnXmlException;

namespace {

class XmlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vnxmltest.XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = (folder_ / name).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path folder_;
};

// Runs `action` and returns the exception it throws; fails when it throws none.
template <typename Action>
VnXmlException Thrown(Action action)
{
    try {
        // An exception of another type isn't caught here and fails the calling test by itself.
        action();
    } catch (const VnXmlException& error) {
        return error;
    }
    ADD_FAILURE() << "no VnXmlException thrown";
    // Reached only when nothing was thrown. ADD_FAILURE records the failure but doesn't stop the
    // test, so a value is still needed; its S_OK can't pass for an error code.
    return VnXmlException(S_OK, "");
}

CVnXmlDocument Parse(const char* text)
{
    CVnXmlDocument document;
    document.LoadXmlText(text);
    return document;
}

TEST_F(XmlTest, WrapperChecksRaiseTheirMessagesWithEFail)
{
    // Default-constructed wrappers hold nothing. Each call on them must raise an error with a
    // message instead of reaching through a null pointer.
    CVnXmlDocument none;
    CVnXmlNode empty;
    CVnXmlNodeList noList;
    CVnXmlDocument loaded = Parse("<a x='1'/>");
    const char* emptyFormat = "";
    // The actions share `loaded` by reference. That works because each of them throws before it
    // changes the document, so the order of the cases doesn't matter.
    const struct {
        const char* what;
        std::function<void()> action;
        const char* message;
    } cases[] = {
        {"select on no document", [&] { none.SelectSingle("a"); }, "XML Document is empty!"},
        {"select all on no document", [&] { none.SelectAll("a"); }, "XML Document is empty!"},
        {"empty format", [&] { loaded.SelectSingle(emptyFormat); }, "Invalid format string!"},
        {"null format", [&] { loaded.SelectAll(nullptr); }, "Invalid format string!"},
        {"create on no document", [&] { none.CreateElementNode("a", "b"); }, "XML Document is empty!"},
        {"bad element name", [&] { loaded.CreateElementNode("1a b", "b"); }, "CreateElement failed!"},
        {"save without name", [&] { loaded.SaveXmlFile(""); },
         "Not possible to save XML file, filename is missing!"},
        {"select on empty node", [&] { empty.SelectSingle("."); }, "XML Element not initialized!"},
        {"name of empty node", [&] { empty.GetNodeName(); }, "XML Element not initialized!"},
        {"set value of empty node", [&] { empty.SetValue("x"); }, "XML Element not initialized!"},
        {"attribute of empty node", [&] { empty.GetAttributeText("x", ""); }, "XML Element not initialized!"},
        {"empty attribute name", [&] { loaded.RootNode().GetAttributeText("", ""); }, "Invalid attribute string!"},
        {"null attribute name", [&] { loaded.RootNode().SetAttributeText(nullptr, "v"); },
         "Invalid attribute string!"},
        {"attribute of a text node",
         [&] { Parse("<a>t</a>").SelectSingle("text()").GetAttributeText("x", ""); },
         "XML Element not initialized!"},
        {"append nothing", [&] { loaded.RootNode().AppendChildNode(CVnXmlNode()); }, "Node to append is NULL!"},
        {"next on no list", [&] { noList.NextNode(); }, "Nodelist not initialized!"},
        {"current on no list", [&] { noList.CurrentNode(); }, "Nodelist not initialized!"},
        {"current before next", [&] { loaded.SelectAll("*").CurrentNode(); }, "Current node doesn't exist!"},
    };
    for (const auto& c : cases) {
        const VnXmlException error = Thrown(c.action);
        // All wrapper checks carry the same code, so only the message tells them apart.
        EXPECT_EQ(error.Error(), E_FAIL) << c.what;
        EXPECT_EQ(error.Description(), c.message) << c.what;
    }
}

TEST_F(XmlTest, ParseErrorCarriesReasonSourceLineAndPosition)
{
    const VnXmlException error = Thrown([] { Parse("<root>\n  <a>\n  <b></a>\n</root>"); });
    EXPECT_LT(error.Error(), 0);
    const std::string& text = error.Description();
    EXPECT_EQ(text.rfind("XML ParseError:\nDescription: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nSource:   <b></a>\nLine: 3\nPos: "), std::string::npos) << text;
}

TEST_F(XmlTest, LoadingAMissingFileRaisesAParseError)
{
    CVnXmlDocument document;
    const VnXmlException error = Thrown([&] { document.LoadXmlFile((folder_ / "missing.xml").c_str()); });
    EXPECT_LT(error.Error(), 0);
    EXPECT_EQ(error.Description().rfind("XML ParseError:\nDescription: ", 0), 0u);
    // The file name is kept even though the load failed, so error handling can still ask the
    // document which file was meant.
    EXPECT_EQ(document.GetFileName(), (folder_ / "missing.xml").string());
}

// A file that can't be read tells nothing about its content; its error says so.
TEST_F(XmlTest, UnreadableFilesAreToldApartFromDamagedOnes)
{
    // A folder of that name exists, so a mere test for existence would take it for a readable
    // file.
    std::filesystem::create_directory(folder_ / "folder.xml");
    // This file can be read, but its element is never closed, so the error is about the content.
    const std::string damaged = Write("damaged.xml", "<a>");
    const struct {
        std::string path;
        bool unreadable;
    } cases[] = {
        {(folder_ / "missing.xml").string(), true},
        {(folder_ / "folder.xml").string(), true},
        {damaged, false},
    };
    for (const auto& c : cases) {
        CVnXmlDocument document;
        const VnXmlException error = Thrown([&] { document.LoadXmlFile(c.path.c_str()); });
        // The distinction is carried by the error code and not by the text of the message.
        EXPECT_EQ(VnIsFileReadError(error.Error()), c.unreadable) << c.path << ": " << error.Description();
    }
}

TEST_F(XmlTest, EmptyTextLeavesTheDocumentAsItWas)
{
    CVnXmlDocument document = Parse("<a/>");
    // Empty and null text are no error and don't clear the document, so a caller can't use them to
    // reset it.
    document.LoadXmlText("");
    document.LoadXmlText(nullptr);
    EXPECT_EQ(document.RootNode().GetNodeName(), "a");
}

TEST_F(XmlTest, ExternalEntitiesAreNeverLoaded)
{
    // The file really exists and its path is absolute, so a parser that did follow the entity
    // would find the text.
    const std::string secret = Write("secret.txt", "TOPSECRET");
    const std::string text = "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret + "\">]><a>&x;</a>";
    CVnXmlDocument document = Parse(text.c_str());
    EXPECT_EQ(document.RootNode().GetNodeText().find("TOPSECRET"), std::string::npos);
    // Checked in the serialised form too, as the text could turn up there without being part of
    // the node text.
    EXPECT_EQ(document.GetXml().find("TOPSECRET"), std::string::npos);
}

// Nothing that only the source document declares leaves it: entities of its own DTD become
// their text, references to what no declaration here defines are dropped.
TEST_F(XmlTest, EntitiesOfTheDocumentsOwnDtdBecomeText)
{
    // An ampersand inside an entity stays escaped in the result. An entity may hold markup and
    // refer to one declared after it: "in" becomes a b element with the text of "deep". The last
    // two documents point to an outside DTD, which makes an undeclared reference acceptable to the
    // parser; it then leaves an empty place between the brackets.
    const struct {
        const char* markup;
        const char* expected;
    } cases[] = {
        {"<!DOCTYPE a [<!ENTITY co \"Varnel &amp; Co\">]><a x='&co;'>&co;!</a>",
         "<a x=\"Varnel &amp; Co\">Varnel &amp; Co!</a>"},
        {"<!DOCTYPE a [<!ENTITY in \"<b>&deep;</b>\"><!ENTITY deep \"d\">]><a>&in;</a>", "<a><b>d</b></a>"},
        {"<!DOCTYPE a SYSTEM \"a.dtd\"><a x='[&u;]'>[&undeclared;]</a>", "<a x=\"[]\">[]</a>"},
        {"<!DOCTYPE a [<!ENTITY % p SYSTEM \"p.dtd\"> %p;]><a>[&q;]</a>", "<a>[]</a>"},
    };
    for (const auto& c : cases) {
        CVnXmlDocument source = Parse(c.markup);
        CVnXmlDocument target = Parse("<t/>");
        // The expected text is taken from the returned node, which is the one now living in the
        // target, where the source's DTD no longer applies.
        EXPECT_EQ(target.RootNode().AppendChildNode(source.RootNode()).GetXml(), c.expected) << c.markup;
    }
}

TEST_F(XmlTest, MovedNodesDeclareTheirPrefixesAgain)
{
    // The dc prefix is declared on rss, which stays behind, but is used by an attribute and a
    // child of item. The moved item therefore gets the declaration once, on itself. The m prefix
    // is declared inside the moved part and needs nothing.
    CVnXmlDocument feed = Parse("<rss xmlns:dc='urn:dc'><item dc:x='1'><dc:creator>c</dc:creator>"
                                "<m:a xmlns:m='urn:m'><m:b/></m:a></item></rss>");
    CVnXmlDocument target = Parse("<rss><channel/></rss>");
    const CVnXmlNode moved = target.SelectSingle("channel").AppendChildNode(feed.SelectSingle("item"));
    EXPECT_EQ(moved.GetXml(), "<item xmlns:dc=\"urn:dc\" dc:x=\"1\"><dc:creator>c</dc:creator>"
                              "<m:a xmlns:m=\"urn:m\"><m:b/></m:a></item>");
}

// Control characters other than tab, line feed and carriage return, U+FFFE and U+FFFF can't be
// written in XML 1.0; malformed UTF-8 is no text.
TEST_F(XmlTest, TextsLoseWhatXmlCannotCarry)
{
    // The literals are split after some escapes because a C++ hex escape takes in all hex digits
    // that follow: "\x1bb" would be one escape and not the control character and a "b". Forbidden
    // characters are dropped, while a malformed byte is replaced by U+FFFD, the bytes EF BF BD.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"a\x1b" "b\x0c" "c\x01\x08\x0b" "d", "abcd"},
        {"t\tl\nr\r", "t\tl\nr\r"},
        {"\xC3\xBC\x7F\xC2\x85", "\xC3\xBC\x7F\xC2\x85"},             // DEL and C1 are XML 1.0 characters
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},                         // U+FFFE, U+FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VnXmlChars(c.text), c.expected) << c.text;

    CVnXmlDocument builder(CreateBuilderDocument());
    // The same filter applies wherever text enters the tree: element text, attribute values and
    // child elements. Callers needn't run VnXmlChars first.
    CVnXmlNode root = builder.CreateElementNode("r", "a\x1b" "b");
    root.SetAttributeText("v", "c\x0c" "d");
    root.AddChildElement("e", "\x07" "f");
    EXPECT_EQ(root.GetXml(), "<r v=\"cd\">ab<e>f</e></r>");
}

TEST_F(XmlTest, EntityExpansionBombIsRefused)
{
    // Each entity holds ten of the one before: &e12; stands for 10^12 copies of e0.
    std::string text = "<!DOCTYPE a [<!ENTITY e0 \"" + std::string(60, 'x') + "\">";
    // The source text stays small, growing by one short declaration per level, so a limit on input
    // length wouldn't help. Expanded, it would be 60 times 10^12 characters.
    for (int level = 1; level <= 12; ++level) {
        std::string refs;
        for (int i = 0; i < 10; ++i)
            refs += "&e" + std::to_string(level - 1) + ";";
        text += "<!ENTITY e" + std::to_string(level) + " \"" + refs + "\">";
    }
    text += "]><a>&e12;</a>";
    const VnXmlException error = Thrown([&] { Parse(text.c_str()); });
    EXPECT_LT(error.Error(), 0);
}

TEST_F(XmlTest, AttributesDefaultAndLimits)
{
    const std::string longValue(1500, 'v');
    const std::string text = "<a version='' long='" + longValue + "'/>";
    // The document is a temporary that is gone after this statement; the node keeps the tree alive
    // for the calls below.
    CVnXmlNode root = Parse(text.c_str()).RootNode();
    // An attribute that is present but empty gives its empty value; the default is only for one
    // that is absent.
    EXPECT_EQ(root.GetAttributeText("version", "dflt"), "");
    EXPECT_EQ(root.GetAttributeText("missing", "dflt"), "dflt");
    // Reading cuts at 1023 bytes without an error, so a longer value can't be told from one of
    // exactly that length.
    EXPECT_EQ(root.GetAttributeText("long", ""), std::string(1023, 'v'));
    root.SetAttributeText("version", "a&b<c");
    EXPECT_EQ(root.GetAttributeText("version", ""), "a&b<c");
}

TEST_F(XmlTest, NodeNameIsCutTo255Bytes)
{
    const std::string name(300, 'n');
    const std::string text = "<" + name + "/>";
    // The parser accepts the long name; the cut to 255 happens when the name is read out.
    EXPECT_EQ(Parse(text.c_str()).RootNode().GetNodeName(), std::string(255, 'n'));
    EXPECT_EQ(Parse("<a>t<!--c--></a>").SelectSingle("text()").GetNodeName(), "#text");
}

TEST_F(XmlTest, FormattedExpressionIsCutTo1023Bytes)
{
    // 1100 characters of predicate: cut inside the literal, the expression no longer parses.
    const std::string value(1100, 'x');
    CVnXmlDocument document = Parse("<a><b>x</b></a>");
    // The closing quote and bracket would stand after byte 1100, beyond the cut, so what remains
    // is a literal without an end.
    EXPECT_THROW(document.SelectSingle("b[.='%s']", value.c_str()), CVnComError);
    const std::string fits(1000, 'x');
    // 6 + 1000 + 2 = 1008 bytes, which still fits into 1023.
    EXPECT_TRUE(document.SelectSingle("b[.!='%s']", fits.c_str()).IsElement());
}

TEST_F(XmlTest, SelectionIsRelativeToTheDocumentElementOrNode)
{
    CVnXmlDocument document = Parse("<rss><channel><item><guid>1</guid></item><item><guid>2</guid></item>"
                                    "</channel><UpdateMode>m</UpdateMode></rss>");
    EXPECT_EQ(document.RootNode().GetNodeName(), "rss");
    // The path starts at the document element, so "rss/UpdateMode" would look for an rss inside
    // rss and find nothing.
    EXPECT_EQ(document.SelectSingle("UpdateMode").GetNodeText(), "m");
    // No match is not an error. The empty node that comes back raises one only when it is used, so
    // callers must check IsEmpty first.
    EXPECT_TRUE(document.SelectSingle("nothing").IsEmpty());
    CVnXmlNode channel = document.SelectSingle("channel");
    EXPECT_EQ(channel.SelectSingle("item[guid=%d]", 2).GetNodeText(), "2");
    CVnXmlNodeList items = channel.SelectAll("item");
    std::string seen;
    // A list starts before its first node, so NextNode has to come before CurrentNode. At the end
    // it returns false, and goes on doing so when called again.
    while (items.NextNode())
        seen += items.CurrentNode().SelectSingle("guid").GetNodeText();
    EXPECT_EQ(seen, "12");
    EXPECT_FALSE(items.NextNode());
    // A valid expression whose result is a number instead of nodes is refused, just like one that
    // doesn't parse.
    EXPECT_THROW(channel.SelectSingle("count(item)"), CVnComError);
    EXPECT_THROW(channel.SelectSingle("item[["), CVnComError);
}

TEST_F(XmlTest, XPathLiteralsCarryAnyQuotes)
{
    CVnXmlDocument document = Parse("<a><g>it's \"x\"</g><g>plain</g><g>q'</g></a>");
    for (const char* value : {"it's \"x\"", "plain", "q'"}) {
        // XPath 1.0 has no escape for quotes, so a value with both kinds can't be written as a
        // single literal. The helper returns the complete expression with its quotes, and for that
        // reason the format uses a bare %s.
        const std::string literal = VnXPathLiteral(value);
        EXPECT_EQ(document.SelectSingle("g[.=%s]", literal.c_str()).GetNodeText(), value) << literal;
    }
    // Pasted between plain quotes, this value would end the predicate and select the g that holds
    // "plain". As a literal it is only text to compare with, and nothing equals it.
    EXPECT_TRUE(document.SelectSingle("g[.=%s]", VnXPathLiteral("x'] | //g[.='plain").c_str()).IsEmpty());
}

TEST_F(XmlTest, SetChildValueUpdatesOrAppendsOnce)
{
    CVnXmlDocument document = Parse("<item><guid>g</guid></item>");
    CVnXmlNode item = document.RootNode();
    // The first call appends the child and the second finds it and changes its text, so repeated
    // calls don't pile up elements.
    item.SetChildValue("read", 1);
    EXPECT_EQ(item.SelectSingle("read").GetNodeText(), "1");
    item.SetChildValue("read", 0);
    EXPECT_EQ(item.SelectAll("read").Count(), 1u);
    EXPECT_EQ(item.GetXml(), "<item><guid>g</guid><read>0</read></item>");
}

TEST_F(XmlTest, ReplacedChildrenStayUsable)
{
    CVnXmlDocument document = Parse("<a><b>old</b></a>");
    CVnXmlNode root = document.RootNode();
    // Held before SetValue takes it out of the tree. The wrapper must keep the removed node alive,
    // so b still shows its old text below.
    CVnXmlNode b = root.SelectSingle("b");
    root.SetValue("text <&>");
    EXPECT_EQ(b.GetNodeText(), "old");
    EXPECT_EQ(root.GetXml(), "<a>text &lt;&amp;&gt;</a>");
}

TEST_F(XmlTest, NodesMoveBetweenDocumentsAndOutliveTheirSource)
{
    CVnXmlDocument target = Parse("<rss><Updates/></rss>");
    CVnXmlNode moved;
    {
        CVnXmlDocument item = Parse("<Update><Section>s</Section></Update>");
        CVnXmlNode updates = target.SelectSingle("Updates");
        moved = updates.AppendChildNode(item.RootNode());
        // Moving changes the owner: the node now belongs to the target's holder and no longer
        // depends on the source document, which ends with this block.
        EXPECT_EQ(moved.Holder(), target.Holder());
    }
    EXPECT_EQ(target.SelectSingle("Updates/Update/Section").GetNodeText(), "s");
    // The source node outlives the target document that now owns it.
    CVnXmlNode section = target.SelectSingle("Updates/Update/Section");
    // Drops the target's own reference to the tree. From here on only the nodes keep it alive.
    target = CVnXmlDocument();
    EXPECT_EQ(section.GetNodeText(), "s");
    EXPECT_EQ(moved.GetNodeName(), "Update");
}

TEST_F(XmlTest, AppendRefusesCycles)
{
    CVnXmlDocument document = Parse("<a><b><c/></b></a>");
    CVnXmlNode b = document.SelectSingle("b");
    // Putting a node under its own child, or under itself, would cut it off from the document and
    // close a ring, so both are refused.
    EXPECT_THROW(b.SelectSingle("c").AppendChildNode(b), CVnComError);
    EXPECT_THROW(b.AppendChildNode(b), CVnComError);
}

TEST_F(XmlTest, BuilderDocumentKeepsWhiteSpaceAndGetsItsRootLast)
{
    CVnXmlDocument builder(CreateBuilderDocument());
    // Creating an element doesn't attach it to the document. It can be filled first and is
    // appended at the end.
    CVnXmlNode root = builder.CreateElementNode("paks", nullptr);
    CVnXmlNode pak = root.AddChildText("\n\t").Holder() ? root.AddChildElement("pak", "") : CVnXmlNode();
    pak.AddChildElement("Name", "n");
    pak.AddChildElement("Count", 3, "int");
    // Until the finished root is appended there is no document element, so asking for it is an
    // error and doesn't give an empty node.
    EXPECT_THROW(builder.RootNode(), CVnComError);
    builder.DocumentNode().AppendChildNode(root);
    // The line feed and tab are still there, unlike the white space between the elements of a
    // loaded file. The type given for Count adds the dt attribute together with the declaration of
    // its namespace.
    EXPECT_EQ(builder.RootNode().GetXml(),
              "<paks>\n\t<pak><Name>n</Name><Count xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" "
              "dt:dt=\"int\">3</Count></pak></paks>");
    EXPECT_THROW(pak.PutdataType("nonsense"), VnXmlException);
}

TEST_F(XmlTest, SaveWritesTheDocumentBackAndKeepsTheDeclaration)
{
    const std::string path = Write("feed.conf", "<?xml version='1.0' encoding='utf-8'?>\n<items>\n  <item/>\n</items>\n");
    CVnXmlDocument document;
    document.LoadXmlFile(path.c_str());
    document.RootNode().SelectSingle("item").SetChildValue("read", 1);
    // Null means the file the document was loaded from. A document parsed from text has no such
    // file and needs a name.
    document.SaveXmlFile(nullptr);
    // The line breaks and indentation between the elements were dropped on loading and don't come
    // back. The declaration is kept, with double quotes.
    EXPECT_EQ(Read(path), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<items><item><read>1</read></item></items>\n");

    CVnXmlDocument plain = Parse("<a>\xC3\xA4</a>");
    const std::string other = (folder_ / "plain.xml").string();
    plain.SaveXmlFile(other.c_str());
    // A document without a declaration doesn't get one. The umlaut is written as UTF-8 bytes and
    // not as a character reference, and a line feed ends the file.
    EXPECT_EQ(Read(other), "<a>\xC3\xA4</a>\n");
    // Missing folders aren't created for the file; saving fails instead.
    EXPECT_THROW(plain.SaveXmlFile((folder_ / "no/such/folder.xml").c_str()), CVnComError);
}

} // namespace
