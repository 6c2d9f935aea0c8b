// A whole XML document: load from text or file, save, select, create elements.
#pragma once

#include "beacon/xml/VnXmlDocHolder.h"
#include "beacon/xml/VnXmlNode.h"
#include "beacon/xml/VnXmlNodeList.h"

#include <string>

// A new, empty document for loading (white space between elements dropped, XPath selection).
// Raises "Could not create XML Parser" when none can be made.
CVnXmlDocHolderPtr CreateParser();
// A new, empty document for building output (all white space kept); null when none can be made.
CVnXmlDocHolderPtr CreateBuilderDocument();
// Raises the document's parse error, if its last load had one.
void CheckParseError(const CVnXmlDocHolderPtr& document);

class CVnXmlDocument {
public:
    CVnXmlDocument() = default;
    explicit CVnXmlDocument(CVnXmlDocHolderPtr document) : document_(std::move(document)) {}

    bool IsEmpty() const { return document_ == nullptr; }
    const std::string& GetFileName() const { return fileName_; }
    const CVnXmlDocHolderPtr& Holder() const { return document_; }

    void LoadXmlText(const char* text);
    void LoadXmlFile(const char* path);
    // An empty path saves to the file the document was loaded from.
    void SaveXmlFile(const char* path = nullptr);

    CVnXmlNode RootNode() const;
    CVnXmlNode SelectSingle(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    CVnXmlNodeList SelectAll(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    CVnXmlNode CreateElementNode(const char* name, const char* text);
    // The document node itself: append the document element to it.
    CVnXmlNode DocumentNode() const;

    // The markup of the whole document, every top-level node followed by a line feed.
    std::string GetXml() const;

private:
    void CheckSelection(const char* format) const;
    xmlNodePtr DocumentElement() const;

    CVnXmlDocHolderPtr document_;
    std::string fileName_;
};
