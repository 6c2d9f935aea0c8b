/*
 * Converts the configuration record to an XML document and back, and loads and saves that document
 * as a file. Reading runs from text through libxml2's reader and Dispatch to CDocumentBuilder,
 * which builds the tree in m_root; MapDocument then copies values from the tree into the record.
 * Writing goes the other way through BuildDocument and WriteDocument. Text that fails to parse
 * gets one more try after repairs for the older format. The methods share m_root, and several act
 * on the tree an earlier call left there, so the order of calls matters.
 */
#include "server/settings/VnConduvaXMLConfigManager.h"

#include "platform/VnFileSystem.h"
#include "platform/VnLog.h"
#include "platform/VnText.h"
#include "server/settings/VnConfigurationKeys.h"

#include <libxml/xmlreader.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kWrittenDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kIndentation = "\t";
constexpr const char* kLoadMethod = "CVnConduvaXMLConfigManager::LoadConfiguration";
constexpr const char* kSaveMethod = "CVnConduvaXMLConfigManager::SaveConfiguration";

// The elements whose text holds one value; the older format wrote these texts unescaped.
constexpr const char* kValueElements[] = {"Mode",    "Address", "Port",   "NoLocal",
                                          "Exclude", "Script",  "DialConnectionName"};

// ---- Writing -------------------------------------------------------------------------------

// Escapes what XML would otherwise read as markup. A carriage return is written as a character
// reference so that it survives the parser's line-end normalisation; control characters that
// XML 1.0 can't carry at all are left out.
std::string EscapeMarkup(const std::string& value, bool attribute)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\r': out += "&#13;"; break;
        // A parser turns raw tabs and line feeds in an attribute into spaces, so they are written
        // as references there. In element text they can stand as they are.
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        default:
            // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character
            // would be negative and be dropped as control characters.
            if (static_cast<unsigned char>(c) >= 0x20)
                out += c;
        }
    }
    return out;
}

// ---- Reading -------------------------------------------------------------------------------

std::string WithoutTabsAndLineFeeds(const char* text)
{
    // Indentation between elements reaches the builder as text, and this removes it. Tabs and line
    // feeds within a value go as well, while spaces and carriage returns stay.
    std::string out;
    for (const char* at = text; *at; ++at)
        if (*at != '\t' && *at != '\n')
            out += *at;
    return out;
}

// The reader returns null where a node has no name or value, and a std::string must not be built
// from null.
const char* OrEmpty(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

bool IsBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Builds the element tree from the reader's events.
class CDocumentBuilder {
public:
    // A start tag just fills the pending node; the node joins the tree when its first child starts
    // or its own end comes. For <a><b>x</b></a>, the start of b attaches a as the root and makes
    // it current, the end of b attaches b below a, and the end of a finds no named pending node
    // and steps up to the parent.
    explicit CDocumentBuilder(std::unique_ptr<VnNode>& root) : m_root(root) {}

    void OnStartTag(const std::string& name, const VnNode::Attributes& attributes)
    {
        // A name still pending means that this tag opens a child of that element. The parent is
        // attached without the text collected so far, so text standing before a first child is
        // dropped.
        if (!m_pending->GetName().empty()) {
            m_current = Attach();
        }
        m_pending->SetName(name);
        for (const auto& [attribute, value] : attributes)
            m_pending->SetAttribute(attribute, value);
        // Only the text inside this element counts for it.
        m_pendingText.clear();
        m_textSeen = false;
    }

    void OnEndTag()
    {
        // The pending node still has its name if the element had no child elements, so it is a
        // leaf and takes the collected text. Otherwise the element is m_current, already in the
        // tree, and closing it moves one level up.
        if (!m_pending->GetName().empty()) {
            // Without this test an element holding nothing but a CDATA section would lose the text
            // that OnMarkedText has set, as m_pendingText is empty then.
            if (m_textSeen)
                m_pending->SetText(m_pendingText);
            m_textSeen = false;
            Attach();
        } else if (m_current) {
            m_current = m_current->GetParent();
        }
        m_pendingText.clear();
    }

    // All pieces of an element's text are joined, so entity references and split texts stay whole.
    void OnText(const char* piece)
    {
        if (!*piece)
            return;
        m_textSeen = true;
        m_pendingText += WithoutTabsAndLineFeeds(piece);
    }

    void OnMarkedText(const char* mark, const char* text)
    {
        // Goes straight into the pending node, replacing its text. A DOCTYPE arrives before the
        // first start tag, so its mark lands on the node that becomes the root.
        m_pending->SetText(mark + WithoutTabsAndLineFeeds(text));
    }

private:
    // Hands the pending node to the tree and starts a new one; returns the attached node.
    VnNode* Attach()
    {
        // Puts a fresh unnamed node in place before anything else, so m_pending is not null
        // afterwards and its empty name says that no element is waiting.
        std::unique_ptr<VnNode> node = std::exchange(m_pending, std::make_unique<VnNode>());
        if (!m_root) {
            m_root = std::move(node);
            m_current = m_root.get();
            return m_current;
        }
        if (!m_current)
            throw CVnXMLException("element outside the root element");
        return m_current->AppendChild(std::move(node));
    }

    // Refers to the manager's own root, so a half-built tree is visible there during parsing and
    // has to be reset when parsing fails.
    std::unique_ptr<VnNode>& m_root;
    std::unique_ptr<VnNode> m_pending = std::make_unique<VnNode>();
    // Not owned: it points into the tree, to the element that receives the next attached child. It
    // is null until the root is attached.
    VnNode* m_current = nullptr;
    std::string m_pendingText;
    bool m_textSeen = false;
};

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderDeleter>;

// Keeps the parser's first complaint for the exception instead of printing it.
void CollectError(void* context, xmlErrorPtr error)
{
    auto* message = static_cast<std::string*>(context);
    if (message->empty() && error && error->message)
        *message = WithoutTabsAndLineFeeds(error->message);
}

VnNode::Attributes ReadAttributes(xmlTextReader* reader)
{
    VnNode::Attributes attributes;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        // Namespace declarations are left out and the rest are stored by local name:
        // "xsi:schemaLocation" is read back as "schemaLocation". Of two attributes with the same
        // local name the later one wins.
        if (xmlTextReaderIsNamespaceDecl(reader) == 1)
            continue;
        attributes[OrEmpty(xmlTextReaderConstLocalName(reader))] = OrEmpty(xmlTextReaderConstValue(reader));
    }
    // The loop leaves the reader on an attribute. Dispatch takes the element's name from the same
    // reader in the same call, and C++ doesn't fix which argument is evaluated first, so the
    // position must be restored.
    xmlTextReaderMoveToElement(reader);
    return attributes;
}

void Dispatch(xmlTextReader* reader, CDocumentBuilder& builder)
{
    switch (xmlTextReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT: {
        // The reader reports no end event for <a/>, so the end is supplied here. The question is
        // asked before ReadAttributes moves the reader off the element.
        const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
        builder.OnStartTag(OrEmpty(xmlTextReaderConstLocalName(reader)), ReadAttributes(reader));
        if (empty)
            builder.OnEndTag();
        break;
    }
    case XML_READER_TYPE_END_ELEMENT:
        builder.OnEndTag();
        break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
    case XML_READER_TYPE_ENTITY_REFERENCE:
        builder.OnText(OrEmpty(xmlTextReaderConstValue(reader)));
        break;
    case XML_READER_TYPE_CDATA:
        builder.OnMarkedText("CDATA: ", OrEmpty(xmlTextReaderConstValue(reader)));
        break;
    case XML_READER_TYPE_DOCUMENT_TYPE:
        builder.OnMarkedText("DOCTYPE: ", OrEmpty(xmlTextReaderConstName(reader)));
        break;
    default:
        break;  // comments, processing instructions
    }
}

// ---- The older format ----------------------------------------------------------------------

bool IsValidUtf8(const std::string& text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte's top bits give the sequence length. 0xC3 shifted right by 5 is 6, so two
        // bytes are expected, and a following 0xA9 fits because its top bits are 10. A lone 0xE9
        // asks for three bytes and fails unless two such bytes follow.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                   : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (std::size_t next = 1; next < length; ++next)
            if ((static_cast<unsigned char>(text[at + next]) & 0xC0) != 0x80)
                return false;
        at += length;
    }
    return true;
}

// Older files carry their values in the Western European Windows code page.
std::string Utf8FromWindows1252(const std::string& text)
{
    static constexpr unsigned short kHighControls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The bytes 0x80 to 0x9F go through the table; the others equal their code points, so 0xE9
        // becomes U+00E9 and is written as two bytes.
        VnAppendUtf8(out, byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte);
    }
    return out;
}

bool StartsReference(const std::string& text, std::size_t at)
{
    const std::size_t end = text.find(';', at);
    // The distance limit stops a semicolon far along in the text from being taken as the end of a
    // reference.
    if (end == std::string::npos || end - at > 12)
        return false;
    const std::string name = text.substr(at + 1, end - at - 1);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos")
        return true;
    if (name.size() < 2 || name[0] != '#')
        return false;
    // "&#233;" leaves the digits "233" and "&#xE9;" leaves "E9"; both count as references. "&#x;"
    // leaves no digits and does not, so its ampersand will be escaped.
    const bool hex = name[1] == 'x';
    const std::string digits = name.substr(hex ? 2 : 1);
    return !digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789")
                                  == std::string::npos;
}

// The older writer put values into the value elements as they were; escape what a parser would
// take for markup there, leaving references that are already well-formed alone.
std::string EscapeOlderValueTexts(std::string text)
{
    for (const char* element : kValueElements) {
        // The tag is matched without attributes, exactly as it stands in this string; an element
        // written with attributes is passed over.
        const std::string open = std::string("<") + element + ">";
        const std::string close = std::string("</") + element + ">";
        for (std::size_t start = text.find(open); start != std::string::npos; start = text.find(open, start)) {
            start += open.size();
            const std::size_t end = text.find(close, start);
            if (end == std::string::npos)
                break;
            // "<local>;a&b" becomes "&lt;local&gt;;a&amp;b", while an "&amp;" already in the value
            // stays as it is. The value runs up to the first closing tag of the same name.
            std::string escaped;
            for (std::size_t at = start; at < end; ++at) {
                const char c = text[at];
                if (c == '<')
                    escaped += "&lt;";
                else if (c == '>')
                    escaped += "&gt;";
                else if (c == '&' && !StartsReference(text, at))
                    escaped += "&amp;";
                else
                    escaped += c;
            }
            text.replace(start, end - start, escaped);
            // Goes on behind the closing tag, counting the new length, so text that was just
            // escaped is not scanned again.
            start += escaped.size() + close.size();
        }
    }
    return text;
}

std::string RepairOlderFormat(const std::string& text)
{
    // The encoding is decided for the text as a whole: one malformed sequence has all of it
    // converted. Conversion comes first and leaves ASCII unchanged, so the tags are still found
    // afterwards.
    return EscapeOlderValueTexts(IsValidUtf8(text) ? text : Utf8FromWindows1252(text));
}

}  // namespace

// ---- Document ------------------------------------------------------------------------------

void CVnConduvaXMLConfigManager::Clear()
{
    if (!m_root)
        return;
    m_root.reset();
    m_declaration.clear();
}

void CVnConduvaXMLConfigManager::SetDeclaration(const std::string& declaration)
{
    m_declaration = declaration.empty() ? kDefaultDeclaration : declaration;
}

void CVnConduvaXMLConfigManager::WriteNode(std::ostream& output, const VnNode& node, const std::string& indentation,
                                           int depth)
{
    // Writes the start tag, the text and the children, but not the node's own end tag. That is
    // left to the caller, the loop below or WriteDocument for the root, which knows the
    // indentation to put before it.
    output << '<' << node.GetName();
    for (const auto& [name, value] : node.GetAttributes())
        if (!name.empty())
            output << ' ' << name << " = \"" << EscapeMarkup(value, true) << '"';
    output << '>';
    if (!node.GetText().empty())
        output << EscapeMarkup(node.GetText(), false);

    std::string childIndent;
    // Runs once more than depth: the root has depth 0 and its children get one tab, their children
    // two.
    for (int level = 0; level <= depth; ++level)
        childIndent += indentation;
    for (const auto& child : node.GetChildren()) {
        if (!indentation.empty())
            output << '\n' << childIndent;
        WriteNode(output, *child, indentation, depth + 1);
        // The end tag gets a line of its own if the child has children. For a leaf it follows the
        // text directly, so that no white space is added to the value.
        if (!indentation.empty() && !child->GetChildren().empty())
            output << '\n' << childIndent;
        output << "</" << child->GetName() << '>';
    }
}

void CVnConduvaXMLConfigManager::WriteDocument(std::ostream& output, const std::string& indentation) const
{
    // No root, or a stream that has failed before, means that nothing is written and nothing
    // thrown. A stream that fails during the writing raises the exception at the end.
    if (!output || !m_root)
        return;
    output << m_declaration;
    if (!indentation.empty())
        output << '\n';
    WriteNode(output, *m_root, indentation, 0);
    if (!indentation.empty())
        output << '\n';
    output << "</" << m_root->GetName() << '>';
    if (!output)
        throw CVnXMLException("the document could not be written");
}

void CVnConduvaXMLConfigManager::ReadDocument(std::istream& input)
{
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (input.bad())
        throw CVnXMLException("the document could not be read");
    ReadDocumentText(text);
}

void CVnConduvaXMLConfigManager::ReadDocumentText(const std::string& text)
{
    Clear();
    // No events at all: the document stays without a root, which the callers report.
    if (IsBlank(text)) {
        SetDeclaration({});
        return;
    }
    // The parser's global tables must be set up once before threads use it.
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);
    // The reader takes the length as an int, so a longer text would be passed with a wrong length.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw CVnXMLException("the document is too large");
    // Outside text never reaches the network or the file system through entities or a DTD.
    ReaderPtr reader(xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!reader)
        throw CVnXMLException("the XML reader could not be created");
    std::string error;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), CollectError, &error);

    CDocumentBuilder builder(m_root);
    int status = 0;
    // The read call returns 1 for a node, 0 at the end and a negative value on an error. Nodes
    // before the error have been dispatched already, which is why the partial tree is dropped
    // below.
    while ((status = xmlTextReaderRead(reader.get())) == 1)
        Dispatch(reader.get(), builder);
    if (status < 0) {
        m_root.reset();
        throw CVnXMLException(error.empty() ? "the document is not well-formed" : error);
    }

    // Read after the loop, once the parser has seen the declaration. If either value is missing,
    // the default declaration is used instead.
    const xmlChar* version = xmlTextReaderConstXmlVersion(reader.get());
    const xmlChar* encoding = xmlTextReaderConstEncoding(reader.get());
    if (version && encoding)
        SetDeclaration(std::string("<?xml version='") + OrEmpty(version) + "' encoding='" + OrEmpty(encoding)
                       + "'?>");
    else
        SetDeclaration({});
}

// ---- Configuration -------------------------------------------------------------------------

std::string CVnConduvaXMLConfigManager::ConfigFilePath() { return GetConfigFilePath(); }

void CVnConduvaXMLConfigManager::BuildDocument(const CConfigData& record)
{
    Clear();
    m_declaration = kWrittenDeclaration;

    auto root = std::make_unique<VnNode>("VnConduvaConfig");
    root->SetAttribute("xmlns", kNamespace);
    root->SetAttribute("xmlns:xsi", kSchemaInstanceNamespace);
    root->SetAttribute("xsi:schemaLocation", std::string(kNamespace) + " VnConduva.xsd");

    // The element and attribute names here must match those that MapDocument looks up. Both
    // sections have a "Mode" child, so it is looked up from its section and not from the root.
    VnNode* dialUp = root->AddChild("DialUp");
    dialUp->SetAttribute("useSystemConnection", CVnConfigurationKeys::FormatBoolean(record.m_UseSystemConnection));
    dialUp->AddChild("Mode")->SetText(std::to_string(record.m_DialMode));
    dialUp->AddChild("DialConnectionName")->SetText(record.m_DefaultConnection);

    VnNode* proxy = root->AddChild("Proxy");
    proxy->SetAttribute("useSystemProxy", CVnConfigurationKeys::FormatBoolean(record.m_UseSystemProxy));
    proxy->AddChild("Mode")->SetText(std::to_string(record.m_ProxyMode));
    proxy->AddChild("Address")->SetText(record.m_ProxyAddress);
    proxy->AddChild("Port")->SetText(std::to_string(record.m_ProxyPort));
    proxy->AddChild("NoLocal")->SetText(CVnConfigurationKeys::FormatBoolean(record.m_ProxyNoLocal));
    proxy->AddChild("Exclude")->SetText(record.m_ProxyExclude);
    proxy->AddChild("Script")->SetText(record.m_ProxyScript);

    SetRoot(std::move(root));
}

HRESULT CVnConduvaXMLConfigManager::ConfigDataToXML(const CConfigData& record, std::string& text)
{
    try {
        // The tree stays in m_root after this method returns, and SaveConfiguration depends on
        // that. On an exception, text keeps its earlier content unless the failure came from
        // assigning it.
        BuildDocument(record);
        std::ostringstream output;
        WriteDocument(output, kIndentation);
        text = output.str();
        return S_OK;
    } catch (...) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaXMLConfigManager::ConfigDataToXML", "Exception catched.");
        return VN_E_CONFIG_XML;
    }
}

void CVnConduvaXMLConfigManager::MapDocument(CConfigData& record)
{
    // Needs a root. A missing section or element leaves the record's field as it was, so values
    // set by the caller act as defaults; the two useSystem attributes are parsed whenever their
    // section exists, even when they are absent.
    if (VnNode* proxy = m_root->FindNode("Proxy")) {
        record.m_UseSystemProxy = CVnConfigurationKeys::ParseBoolean(proxy->GetAttribute("useSystemProxy"));
        if (VnNode* node = proxy->FindNode("Mode"))
            record.m_ProxyMode = CVnConfigurationKeys::ParseDecimal(node->GetText());
        if (VnNode* node = proxy->FindNode("Address"))
            record.m_ProxyAddress = node->GetText();
        if (VnNode* node = proxy->FindNode("Port"))
            record.m_ProxyPort = CVnConfigurationKeys::ParseDecimal(node->GetText());
        if (VnNode* node = proxy->FindNode("NoLocal"))
            record.m_ProxyNoLocal = CVnConfigurationKeys::ParseBoolean(node->GetText());
        if (VnNode* node = proxy->FindNode("Exclude"))
            record.m_ProxyExclude = node->GetText();
        if (VnNode* node = proxy->FindNode("Script"))
            record.m_ProxyScript = node->GetText();
    }
    if (VnNode* dialUp = m_root->FindNode("DialUp")) {
        record.m_UseSystemConnection =
            CVnConfigurationKeys::ParseBoolean(dialUp->GetAttribute("useSystemConnection"));
        if (VnNode* node = dialUp->FindNode("Mode"))
            record.m_DialMode = CVnConfigurationKeys::ParseDecimal(node->GetText());
        if (VnNode* node = dialUp->FindNode("DialConnectionName"))
            record.m_DefaultConnection = node->GetText();
    }
}

// A text that only the older, unescaped writer could have produced is repaired and read once more.
void CVnConduvaXMLConfigManager::ReadConfigurationText(const std::string& text)
{
    try {
        ReadDocumentText(text);
    } catch (const CVnXMLException&) {
        const std::string repaired = RepairOlderFormat(text);
        // If the repair changed nothing, a second parse would fail in the same way, so the first
        // exception goes on to the caller. A second failure after a repair is thrown from the call
        // below.
        if (repaired == text)
            throw;
        ReadDocumentText(repaired);
    }
}

HRESULT CVnConduvaXMLConfigManager::XMLToConfigData(const char* text, CConfigData& record)
{
    // With a document already loaded, text is ignored and the existing tree is mapped.
    // LoadConfiguration uses this by passing null after parsing; to read a different text, the
    // object has to be cleared first.
    if (!m_root) {
        Clear();
        try {
            ReadConfigurationText(text ? text : "");
        } catch (...) {
            m_root.reset();
        }
        // Covers both ways of ending without a root: a parse error, caught above, and blank text,
        // which raises no exception.
        if (!m_root) {
            LogMessage(VN_LOG_ERROR, kLoadMethod, "Cannot load string.");
            return S_FALSE;
        }
    }
    try {
        MapDocument(record);
        return S_OK;
    } catch (...) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaXMLConfigManager::XMLToConfigData", "Exception catched.");
        return VN_E_CONFIG_XML;
    }
}

HRESULT CVnConduvaXMLConfigManager::LoadConfiguration(CConfigData& record)
{
    Clear();
    const std::string path = ConfigFilePath();
    struct stat info {};
    std::ifstream file;
    // Checking the type before opening keeps out folders and also pipes, where opening could block
    // until a writer appears. stat follows links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        file.open(path, std::ios::binary);
    if (!file.is_open()) {
        LogMessage(VN_LOG_ERROR, kLoadMethod, "Cannot open file.");
        return S_FALSE;
    }
    try {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad())
            throw CVnXMLException("the file could not be read");
        ReadConfigurationText(text);
    } catch (...) {
        m_root.reset();
        LogMessage(VN_LOG_ERROR, kLoadMethod, "XML exception catched. Cannot load file.");
        return VN_E_CONFIG_XML;
    }
    // A blank file leaves no root without throwing. XMLToConfigData then parses an empty text,
    // logs and returns S_FALSE, which isn't negative and so isn't logged again below.
    const HRESULT result = XMLToConfigData(nullptr, record);
    if (result < 0)
        LogMessage(VN_LOG_ERROR_CODE, kLoadMethod, "XMLToConfigData failed.", result);
    return result;
}

HRESULT CVnConduvaXMLConfigManager::SaveConfiguration(const CConfigData& record)
{
    std::string text;
    // The text itself is not used further: the call is made for the tree it builds, which
    // WriteConfigFile turns into text once more.
    if (const HRESULT built = ConfigDataToXML(record, text); FAILED(built))
        return built;
    return WriteConfigFile(ConfigFilePath());
}

// Writes the document beside the file and renames it into place, so the file is always either
// the old or the new document in full.
HRESULT CVnConduvaXMLConfigManager::WriteConfigFile(const std::string& file)
{
    // A link (the configuration kept with other dotfiles) stays a link: its target is replaced.
    const std::string path = VnFinalTarget(file);
    VnRemoveStaleReplacements(path);
    std::string document;
    // The document is completed in memory before the replacement starts, so an error in building
    // it leaves the existing file as it was.
    try {
        std::ostringstream output;
        WriteDocument(output, kIndentation);
        document = output.str();
    } catch (...) {
        LogMessage(VN_LOG_ERROR, kSaveMethod, "XML exception catched. Fail to save file.");
        return VN_E_CONFIG_XML;
    }
    VnReplaceStep failed = VnReplaceStep::None;
    if (!VnReplaceFile(path, document, 0600, VnReplace::SetPermissions, &failed)) {
        // A failed write step gets the same status as a document that couldn't be built. The other
        // steps give S_FALSE, which FAILED() does not catch, so callers must compare with S_OK.
        if (failed == VnReplaceStep::Write) {
            LogMessage(VN_LOG_ERROR, kSaveMethod, "XML exception catched. Fail to save file.");
            return VN_E_CONFIG_XML;
        }
        LogMessage(VN_LOG_ERROR, kSaveMethod, "Cannot save file.");
        return S_FALSE;
    }
    // Comes after the replacement, because the rename changes the folder's entry. Its outcome does
    // not affect the returned status.
    VnSyncFolderOf(path);
    return S_OK;
}

void CVnConduvaXMLConfigManager::RemoveStaleTemporaryFiles()
{
    VnRemoveStaleReplacements(ConfigFilePath());
}
