/*
 * Pairs raw libxml2 node pointers with a shared holder of their document, so that a node handle
 * keeps the tree it points into. Selections format an XPath expression, run it through
 * VnEvaluateXPath and wrap the pointers found with the same holder. Structural changes unlink and
 * relink nodes instead of freeing them, so other handles to a moved or replaced node stay usable.
 * A new node is first registered with the holder, then filled, and linked into the tree last.
 * Texts and attribute values from callers pass through VnXmlChars on the way in, and failures
 * leave as exceptions.
 */
#include "beacon/xml/VnXmlNode.h"

#include "beacon/xml/VnXmlException.h"
#include "beacon/xml/VnXmlNodeList.h"
#include "platform/VnText.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <memory>

namespace {

// In libxml2 xmlFree is a function pointer that an application may replace, so the deleter looks
// it up at the moment of release.
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharFree>;

std::string ToString(const xmlChar* text)
{
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Takes ownership of a string allocated by libxml2, which is released even if copying it throws.
// Null gives an empty string.
std::string TakeString(xmlChar* text)
{
    XmlString owned(text);
    return ToString(owned.get());
}

// Gives prefix:name as the markup shows it, so one namespace under two prefixes gives two
// different names. Attributes can be passed through a cast because xmlAttr and xmlNode share their
// layout up to and including ns.
std::string QualifiedName(const xmlNode* node)
{
    std::string name = ToString(node->name);
    if (node->ns != nullptr && node->ns->prefix != nullptr)
        name = ToString(node->ns->prefix) + ":" + name;
    return name;
}

// Nodes of a holder's document are never freed before the document: a node that leaves the
// tree goes to the holder of the document it belongs to.
CVnXmlDocHolder* HolderOf(const xmlNode* node)
{
    // Reads _private as the holder without a check, so a document that gets here must keep either
    // its holder or null there.
    return node->doc != nullptr ? static_cast<CVnXmlDocHolder*>(node->doc->_private) : nullptr;
}

void Detach(xmlNodePtr node)
{
    // Unlinking clears the parent and siblings but leaves node->doc set, which is why the holder
    // can still be found afterwards.
    xmlUnlinkNode(node);
    if (CVnXmlDocHolder* holder = HolderOf(node))
        holder->KeepDetached(node);
}

// Links by hand because xmlAddChild may merge a text node into a neighbouring one and free the
// node passed in, which would leave the caller's handle dangling. The child must already be
// unlinked and belong to the parent's document; neither is tested here.
void LinkAsLastChild(xmlNodePtr parent, xmlNodePtr child)
{
    child->parent = parent;
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last != nullptr)
        parent->last->next = child;
    else
        parent->children = child;
    parent->last = child;
}

xmlNodePtr NewText(xmlDocPtr doc, const char* text)
{
    xmlNodePtr node = xmlNewDocText(doc, BAD_CAST VnXmlChars(text).c_str());
    if (node == nullptr)
        ThrowXmlLibraryError(E_OUTOFMEMORY, "out of memory");
    // Until it is linked the node has no parent that would free it, so the holder takes it before
    // a caller can throw.
    if (CVnXmlDocHolder* holder = HolderOf(node))
        holder->KeepDetached(node);
    return node;
}

bool IsAncestorOrSelf(const xmlNode* candidate, const xmlNode* node)
{
    for (const xmlNode* current = node; current != nullptr; current = current->parent)
        if (current == candidate)
            return true;
    return false;
}

bool CanHaveChildren(const xmlNode* node)
{
    return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE ||
           node->type == XML_DOCUMENT_FRAG_NODE;
}

// Documents, fragments and attributes fall through to false: a fragment can receive children but
// can not itself be inserted.
bool CanBeChild(const xmlNode* node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
        return true;
    default:
        return false;
    }
}

bool HasElementChild(const xmlNode* node)
{
    for (const xmlNode* child = node->children; child != nullptr; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return true;
    return false;
}

xmlAttrPtr FindAttribute(const xmlNode* element, const std::string& name)
{
    for (xmlAttrPtr attribute = element->properties; attribute != nullptr; attribute = attribute->next)
        if (QualifiedName(reinterpret_cast<const xmlNode*>(attribute)) == name)
            return attribute;
    return nullptr;
}

// The data types a node may be given; any other name is refused as the DOM refuses it.
constexpr std::array<const char*, 24> kDataTypes = {
    "bin.base64", "bin.hex", "boolean", "char", "date", "dateTime", "dateTime.tz", "fixed.14.4",
    "float", "int", "number", "time", "time.tz", "i1", "i2", "i4", "i8", "r4", "r8", "ui1", "ui2",
    "ui4", "ui8", "string"};
constexpr const char* kDataTypeNamespace = "urn:schemas-microsoft-com:datatypes";

void CaptureXPathError(void* userData, xmlErrorPtr error)
{
    auto* message = static_cast<std::string*>(userData);
    // One evaluation can report several errors; the first non-empty message is kept, and its line
    // feeds at the end are cut so that it fits inside the exception text.
    if (message->empty() && error != nullptr && error->message != nullptr) {
        *message = error->message;
        while (!message->empty() && message->back() == '\n')
            message->pop_back();
    }
}

} // namespace

std::vector<xmlNodePtr> VnEvaluateXPath(xmlDocPtr doc, xmlNodePtr context, const std::string& expression)
{
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> xpath(xmlXPathNewContext(doc),
                                                                         xmlXPathFreeContext);
    if (!xpath)
        ThrowXmlLibraryError(E_OUTOFMEMORY, "out of memory");
    std::string message;
    // Relative paths start at this node: "item" looks among its children, while "/item" starts at
    // the top of the document.
    xpath->node = context;
    xpath->error = CaptureXPathError;
    xpath->userData = &message;
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(BAD_CAST expression.c_str(), xpath.get()), xmlXPathFreeObject);
    if (!result)
        ThrowXmlLibraryError(E_FAIL, "Invalid XPath expression \"" + expression + "\": " +
                                         (message.empty() ? "evaluation failed" : message));
    // A valid expression can still yield a number, string or boolean; count(item) evaluates
    // without error and is refused here.
    if (result->type != XPATH_NODESET)
        ThrowXmlLibraryError(E_FAIL, "The XPath expression \"" + expression + "\" does not select nodes.");
    // The result owns its node table but not the tree nodes, so the copied pointers outlive it and
    // stay good as long as the document does.
    std::vector<xmlNodePtr> nodes;
    if (result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr node = result->nodesetval->nodeTab[i];
            // Namespace nodes are copies that die with the result; they are not handed out.
            if (node != nullptr && node->type != XML_NAMESPACE_DECL)
                nodes.push_back(node);
        }
    }
    return nodes;
}

// XPath 1.0 has no escape character in literals, so the enclosing quote must not occur inside. The
// text it's is put in double quotes; a'b"c becomes concat('a',"'",'b"c').
std::string VnXPathLiteral(const std::string& text)
{
    if (text.find('\'') == std::string::npos)
        return "'" + text + "'";
    if (text.find('"') == std::string::npos)
        return "\"" + text + "\"";
    // Both quote kinds: concat() of pieces, each apostrophe as its own double-quoted piece.
    std::string literal = "concat(";
    std::string piece;
    bool first = true;
    auto emit = [&](const std::string& part) {
        literal += (first ? "" : ",") + part;
        first = false;
    };
    for (char c : text) {
        if (c == '\'') {
            // Empty pieces are skipped, so two apostrophes in a row give two quoted apostrophes
            // with nothing between them.
            if (!piece.empty())
                emit("'" + piece + "'");
            piece.clear();
            emit("\"'\"");
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        emit("'" + piece + "'");
    // concat() requires at least two arguments. They are certain here, since the text holds an
    // apostrophe, which is one piece, and a double quote, which lies in another.
    return literal + ")";
}

std::string VnXmlChars(std::string_view text)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x80) || byte == '\t' || byte == '\n' || byte == '\r';
    });
    // Printable ASCII with tabs and line ends needs no filtering, which spares the usual text two
    // conversions.
    if (plain)
        return std::string(text);
    const std::string units = VnUtf8ToUtf16Le(text);
    std::string kept;
    kept.reserve(units.size());
    for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
        // The low byte comes first: bytes 01 00 give 0x0001, which is dropped, and FE FF give
        // 0xFFFE, dropped as well. Half of a pair such as 0xD83D lies between 0x20 and 0xFFFE, so
        // both halves are kept.
        const unsigned unit = static_cast<unsigned char>(units[i]) | (static_cast<unsigned char>(units[i + 1]) << 8);
        // Surrogates come in pairs here: the conversion turned every stray one into U+FFFD.
        const bool allowed = unit >= 0x20 ? unit < 0xFFFE : (unit == 0x9 || unit == 0xA || unit == 0xD);
        if (allowed)
            kept.append(units, i, 2);
    }
    return VnUtf16LeToUtf8(kept);
}

CVnXmlNode::CVnXmlNode(CVnXmlDocHolderPtr holder, xmlNodePtr node)
    : holder_(std::move(holder)), node_(node)
{
    // An empty handle lets go of the document, so a selection that found nothing does not keep it
    // in memory.
    if (node_ == nullptr)
        holder_.reset();
}

void CVnXmlNode::CheckNode() const
{
    RaiseXmlError(node_ == nullptr, E_FAIL, "XML Element not initialized!");
}

void CVnXmlNode::CheckElement() const
{
    // IsElement is false for a null node too, so this one test covers both an empty handle and a
    // node of another type.
    RaiseXmlError(!IsElement(), E_FAIL, "XML Element not initialized!");
}

// Uses node_ unchecked, so callers run CheckNode first. Of several matches the first one is
// returned.
CVnXmlNode CVnXmlNode::SelectSingleText(const std::string& expression) const
{
    const auto nodes = VnEvaluateXPath(node_->doc, node_, expression);
    return nodes.empty() ? CVnXmlNode() : CVnXmlNode(holder_, nodes.front());
}

CVnXmlNode CVnXmlNode::SelectSingle(const char* format, ...) const
{
    CheckNode();
    RaiseXmlError(format == nullptr || *format == '\0', E_FAIL, "Invalid format string!");
    va_list args;
    va_start(args, format);
    const std::string expression = VnXmlFormatV(format, args);
    va_end(args);
    return SelectSingleText(expression);
}

CVnXmlNodeList CVnXmlNode::SelectAll(const char* format, ...) const
{
    CheckNode();
    RaiseXmlError(format == nullptr || *format == '\0', E_FAIL, "Invalid format string!");
    va_list args;
    va_start(args, format);
    const std::string expression = VnXmlFormatV(format, args);
    va_end(args);
    // When nothing matches, the list is still initialized with a count of 0, so NextNode returns
    // false on it instead of raising.
    return CVnXmlNodeList(holder_, VnEvaluateXPath(node_->doc, node_, expression));
}

std::string CVnXmlNode::GetNodeName() const
{
    CheckNode();
    std::string name;
    switch (node_->type) {
    case XML_TEXT_NODE: name = "#text"; break;
    case XML_CDATA_SECTION_NODE: name = "#cdata-section"; break;
    case XML_COMMENT_NODE: name = "#comment"; break;
    case XML_DOCUMENT_NODE: name = "#document"; break;
    case XML_DOCUMENT_FRAG_NODE: name = "#document-fragment"; break;
    // Elements, attributes and processing instructions get here and report their own name, with
    // its prefix if they have one.
    default: name = QualifiedName(node_); break;
    }
    VnTruncateUtf8(name, VN_XML_MAX_NODE_NAME);
    return name;
}

std::string CVnXmlNode::GetNodeText() const
{
    CheckNode();
    // For an element this joins the text of all its descendants, not just of its direct children.
    return TakeString(xmlNodeGetContent(node_));
}

std::string CVnXmlNode::GetAttributeText(const char* name, const char* defaultText) const
{
    CheckElement();
    RaiseXmlError(name == nullptr || *name == '\0', E_FAIL, "Invalid attribute string!");
    const xmlAttrPtr attribute = FindAttribute(node_, name);
    // The default stands in only for an absent attribute; one that is present but empty gives an
    // empty string. The default is not subject to the length cut below.
    if (attribute == nullptr)
        return defaultText != nullptr ? defaultText : "";
    // The last argument asks for entity references to be replaced by their text.
    std::string value = TakeString(xmlNodeListGetString(node_->doc, attribute->children, 1));
    VnTruncateUtf8(value, VN_XML_MAX_ATTRIBUTE);
    return value;
}

void CVnXmlNode::SetAttributeText(const char* name, const char* value)
{
    CheckElement();
    RaiseXmlError(name == nullptr || *name == '\0', E_FAIL, "Invalid attribute string!");
    if (xmlValidateQName(BAD_CAST name, 0) != 0)
        ThrowXmlLibraryError(E_INVALIDARG, std::string("The attribute name \"") + name + "\" is not valid.");
    // The value is stored as it is: no entity references are read from it.
    const std::string carried = VnXmlChars(value != nullptr ? value : "");
    // An existing attribute of this name is overwritten. A null value was turned into an empty one
    // above, so it does not remove the attribute.
    if (xmlSetProp(node_, BAD_CAST name, BAD_CAST carried.c_str()) == nullptr)
        ThrowXmlLibraryError(E_FAIL, std::string("The attribute \"") + name + "\" could not be set.");
}

// Null leaves the node untouched, while an empty string empties it. AddChildElement relies on the
// former when it is given no text.
void CVnXmlNode::SetValue(const char* text)
{
    CheckNode();
    if (text == nullptr)
        return;
    switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
        // The old children, elements included, are detached rather than freed, because handles to
        // them may still be in use.
        while (node_->children != nullptr)
            Detach(node_->children);
        if (*text != '\0')
            LinkAsLastChild(node_, NewText(node_->doc, text));
        break;
    case XML_ATTRIBUTE_NODE: {
        auto* attribute = reinterpret_cast<xmlAttrPtr>(node_);
        // Setting by the same namespace and name finds this very attribute and changes it in
        // place, so node_ stays valid. An attribute without an element is left as it is.
        if (attribute->parent != nullptr)
            xmlSetNsProp(attribute->parent, attribute->ns, attribute->name, BAD_CAST VnXmlChars(text).c_str());
        break;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        xmlNodeSetContent(node_, BAD_CAST VnXmlChars(text).c_str());
        break;
    default:
        RaiseXmlError(true, E_FAIL, "CVnXmlNode:SetValue: %s",
                      "This operation can not be performed on a node of this type.");
    }
}

void CVnXmlNode::SetValue(int number)
{
    SetValue(std::to_string(number).c_str());
}

void CVnXmlNode::PutdataType(const char* type)
{
    CheckNode();
    RaiseXmlError(node_->type != XML_ELEMENT_NODE && node_->type != XML_ATTRIBUTE_NODE, E_FAIL,
                  "CVnXmlNode:PutdataType: %s", "This node type can not be given a data type.");
    const std::string name = type != nullptr ? type : "";
    bool known = false;
    for (const char* candidate : kDataTypes)
        known = known || name == candidate;
    RaiseXmlError(!known, E_INVALIDARG, "CVnXmlNode:PutdataType: %s", ("Unknown data type \"" + name + "\".").c_str());
    // For an attribute the type name is checked but nothing is stored; only elements carry the dt
    // attribute.
    if (node_->type != XML_ELEMENT_NODE)
        return;
    // A declaration already in scope is reused, so a typed child below a typed parent does not
    // declare the namespace again. xmlNewNs gives null if this element already binds dt to another
    // namespace, which raises below.
    xmlNsPtr ns = xmlSearchNsByHref(node_->doc, node_, BAD_CAST kDataTypeNamespace);
    if (ns == nullptr)
        ns = xmlNewNs(node_, BAD_CAST kDataTypeNamespace, BAD_CAST "dt");
    if (ns == nullptr || xmlSetNsProp(node_, ns, BAD_CAST "dt", BAD_CAST name.c_str()) == nullptr)
        RaiseXmlError(true, E_FAIL, "CVnXmlNode:PutdataType: %s", "The data type could not be set.");
}

CVnXmlNode CVnXmlNode::AppendChildNode(const CVnXmlNode& child)
{
    CheckNode();
    RaiseXmlError(child.IsEmpty(), E_FAIL, "Node to append is NULL!");
    xmlNodePtr item = child.node_;
    // These refusals come before the unlinking, so a child that is turned down stays where it was.
    if (!CanHaveChildren(node_) || !CanBeChild(item))
        ThrowXmlLibraryError(E_FAIL, "This node can not be inserted at this place.");
    // Linking a node beneath itself would close a loop in the tree that no walk over it could
    // leave. A node of another document can not be an ancestor, so only the same document is
    // tested.
    if (item->doc == node_->doc && IsAncestorOrSelf(item, node_))
        ThrowXmlLibraryError(E_FAIL, "A node can not become a child of itself or of its descendants.");
    if (node_->type == XML_DOCUMENT_NODE && item->type == XML_ELEMENT_NODE && HasElementChild(node_))
        ThrowXmlLibraryError(E_FAIL, "Only one top level element is allowed in an XML document.");

    xmlUnlinkNode(item);
    if (item->doc != node_->doc) {
        if (xmlDOMWrapAdoptNode(nullptr, item->doc, item, node_->doc, nullptr, 0) != 0)
            ThrowXmlLibraryError(E_FAIL, "The node could not be moved into this document.");
        // Whoever still refers to the node through its old document keeps the new one alive.
        child.holder_->KeepAlive(holder_);
    }
    LinkAsLastChild(node_, item);
    // Prefixes whose declarations stayed behind (on an ancestor in the old place) are declared
    // again, so the markup at the new place says what they stand for.
    if (item->type == XML_ELEMENT_NODE && xmlDOMWrapReconcileNamespaces(nullptr, item, 0) != 0)
        ThrowXmlLibraryError(E_FAIL, "The namespaces of the node could not be declared at its new place.");
    // The returned handle carries this document's holder, while the child argument keeps the one
    // it came with.
    return CVnXmlNode(holder_, item);
}

// The element gets its type and text before it is linked, so a failure in either leaves the tree
// unchanged.
CVnXmlNode CVnXmlNode::AddChildElement(const char* name, const char* text, const char* dataType)
{
    CheckNode();
    RaiseXmlError(name == nullptr || *name == '\0' || xmlValidateName(BAD_CAST name, 0) != 0, E_FAIL,
                  "CreateElement failed!");
    xmlNodePtr created = xmlNewDocNode(node_->doc, nullptr, BAD_CAST name, nullptr);
    RaiseXmlError(created == nullptr, E_FAIL, "CreateElement failed!");
    // Registered before the steps below, which can throw while the element has no parent.
    HolderOf(created)->KeepDetached(created);
    CVnXmlNode element(holder_, created);
    if (dataType != nullptr && *dataType != '\0')
        element.PutdataType(dataType);
    element.SetValue(text);
    return AppendChildNode(element);
}

CVnXmlNode CVnXmlNode::AddChildElement(const char* name, int number, const char* dataType)
{
    return AddChildElement(name, std::to_string(number).c_str(), dataType);
}

CVnXmlNode CVnXmlNode::SetChildValue(const char* name, const char* text)
{
    // The name is evaluated as an XPath expression, and passing it through "%s" keeps percent
    // signs in it from being read as format directives. A path such as a/b can update a node that
    // exists, but if none does, AddChildElement refuses it as an element name.
    CVnXmlNode existing = SelectSingle("%s", name != nullptr ? name : "");
    if (existing.IsEmpty())
        return AddChildElement(name, text);
    existing.SetValue(text);
    return existing;
}

CVnXmlNode CVnXmlNode::SetChildValue(const char* name, int number)
{
    return SetChildValue(name, std::to_string(number).c_str());
}

CVnXmlNode CVnXmlNode::AddChildText(const char* text)
{
    CheckNode();
    // An empty or null text still creates a node, unlike SetValue, which adds none for an empty
    // string.
    CVnXmlNode created(holder_, NewText(node_->doc, text != nullptr ? text : ""));
    return AppendChildNode(created);
}

std::string CVnXmlNode::GetXml() const
{
    CheckNode();
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer)
        ThrowXmlLibraryError(E_OUTOFMEMORY, "out of memory");
    // The top-level nodes are written one after another, so the output has no XML declaration and
    // no separators of its own.
    if (node_->type == XML_DOCUMENT_NODE) {
        for (xmlNodePtr child = node_->children; child != nullptr; child = child->next)
            xmlNodeDump(buffer.get(), node_->doc, child, 0, 0);
    } else {
        xmlNodeDump(buffer.get(), node_->doc, node_, 0, 0);
    }
    return ToString(xmlBufferContent(buffer.get()));
}
