// One node of a document: selection by formatted XPath, names, texts, attributes, children.
#pragma once

#include "beacon/xml/VnXmlDocHolder.h"

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

class CVnXmlNodeList;

// Longest node name and attribute value handed out, in bytes.
inline constexpr std::size_t VN_XML_MAX_NODE_NAME = 255;
inline constexpr std::size_t VN_XML_MAX_ATTRIBUTE = 1023;

class CVnXmlNode {
public:
    CVnXmlNode() = default;
    CVnXmlNode(CVnXmlDocHolderPtr holder, xmlNodePtr node);

    // No node: what a selection that found nothing returns.
    bool IsEmpty() const { return node_ == nullptr; }
    bool IsElement() const { return node_ != nullptr && node_->type == XML_ELEMENT_NODE; }

    CVnXmlNode SelectSingle(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    CVnXmlNodeList SelectAll(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    std::string GetNodeName() const;
    std::string GetNodeText() const;
    std::string GetAttributeText(const char* name, const char* defaultText) const;
    void SetAttributeText(const char* name, const char* value);

    void SetValue(const char* text);
    void SetValue(int number);
    void PutdataType(const char* type);

    CVnXmlNode AppendChildNode(const CVnXmlNode& child);
    CVnXmlNode AddChildElement(const char* name, const char* text, const char* dataType = nullptr);
    CVnXmlNode AddChildElement(const char* name, int number, const char* dataType = nullptr);
    CVnXmlNode SetChildValue(const char* name, const char* text);
    CVnXmlNode SetChildValue(const char* name, int number);

    // A text node appended as the last child (white space between elements, for instance).
    CVnXmlNode AddChildText(const char* text);

    // The node's markup.
    std::string GetXml() const;

    xmlNodePtr Handle() const { return node_; }
    const CVnXmlDocHolderPtr& Holder() const { return holder_; }

private:
    void CheckNode() const;
    void CheckElement() const;
    CVnXmlNode SelectSingleText(const std::string& expression) const;

    CVnXmlDocHolderPtr holder_;
    xmlNodePtr node_ = nullptr;
};

// Evaluates an XPath 1.0 expression relative to `context`; the nodes in document order.
std::vector<xmlNodePtr> VnEvaluateXPath(xmlDocPtr doc, xmlNodePtr context, const std::string& expression);

// The text without what XML 1.0 cannot carry: control characters other than tab, line feed and
// carriage return, U+FFFE and U+FFFF are dropped; malformed UTF-8 becomes U+FFFD. Every text and
// attribute value set through this wrapper passes through it.
std::string VnXmlChars(std::string_view text);

// An XPath string literal that stands for `text` and nothing else, whatever quotes it holds.
std::string VnXPathLiteral(const std::string& text);
