// One libxml2 document and everything that must live exactly as long as it.
//
// Wrapper nodes hold raw node pointers, so no node of a document is freed while the document
// lives: nodes detached from the tree (new elements not yet appended, children replaced by
// SetValue) are kept in a list and freed together with the document.
#pragma once

#include "platform/VnHResult.h"

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

// What the last parse reported; code 0 means no error.
struct VnXmlParseError {
    HRESULT code = 0;
    std::string reason;
    std::string sourceText;
    int line = 0;
    int linePos = 0;
};

class CVnXmlDocHolder {
public:
    // Parser documents drop white-space-only text while loading; builder documents keep all.
    enum class Kind { Parser, Builder };

    explicit CVnXmlDocHolder(Kind kind);
    ~CVnXmlDocHolder();
    CVnXmlDocHolder(const CVnXmlDocHolder&) = delete;
    CVnXmlDocHolder& operator=(const CVnXmlDocHolder&) = delete;

    xmlDocPtr Doc() const { return doc_; }
    Kind GetKind() const { return kind_; }
    bool HasDeclaration() const { return hasDeclaration_; }
    const VnXmlParseError& ParseError() const { return parseError_; }

    // Replace the (still unused) empty document by the parsed one; false on a parse error.
    bool ParseText(const std::string& text);
    bool ParseFile(const std::string& path);

    // A node that left the tree or was never in it; freed with the document unless adopted.
    void KeepDetached(xmlNodePtr node);
    // Nodes of this document moved into `other`: whoever still holds them keeps `other` alive.
    void KeepAlive(std::shared_ptr<CVnXmlDocHolder> other);

private:
    bool Parse(const std::string& bytes, const char* url, const char* encoding);

    Kind kind_;
    xmlDocPtr doc_ = nullptr;
    bool hasDeclaration_ = false;
    VnXmlParseError parseError_;
    std::vector<xmlNodePtr> detached_;
    std::vector<std::shared_ptr<CVnXmlDocHolder>> keepAlive_;
};

using CVnXmlDocHolderPtr = std::shared_ptr<CVnXmlDocHolder>;

// Parse error codes are negative: the libxml2 error number in the low 16 bits.
HRESULT VnXmlParseErrorCode(int libxmlCode);
// The parse error of a file that could not be read at all (missing, no permission, a folder):
// unlike the other parse errors it says nothing about the file's content.
bool VnIsFileReadError(HRESULT code);
