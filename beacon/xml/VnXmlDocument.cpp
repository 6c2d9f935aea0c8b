/*
 * Loads, queries, builds and saves XML documents on top of libxml2. A load puts a fresh holder in
 * document_, parses into it and then turns the stored parse error into an exception, so a failed
 * load doesn't bring the previous document back. Selections and new elements hand out wrappers
 * made with the shared holder. While document_ is null, selecting, creating and saving throw.
 */
#include "beacon/xml/VnXmlDocument.h"

#include "beacon/xml/VnXmlException.h"
#include "platform/VnFileSystem.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <cstdarg>
#include <cstdio>

namespace {

std::string SerializeDocument(xmlDocPtr doc, bool withDeclaration)
{
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer)
        ThrowXmlLibraryError(E_OUTOFMEMORY, "out of memory");
    const char* encoding = doc->encoding != nullptr ? reinterpret_cast<const char*>(doc->encoding) : nullptr;
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), encoding, withDeclaration ? 0 : XML_SAVE_NO_DECL);
    if (save == nullptr)
        ThrowXmlLibraryError(E_FAIL, std::string("The document can not be written in the encoding ") +
                                         (encoding != nullptr ? encoding : "UTF-8") + ".");
    const long written = xmlSaveDoc(save, doc);
    // Closing flushes the output into the buffer, so the content is read only afterwards. The
    // result is also checked after it, so the save context is freed on failure as well.
    xmlSaveClose(save);
    if (written < 0)
        ThrowXmlLibraryError(E_FAIL, "The document could not be written.");
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

// Replaced atomically, so a failed save leaves the old file whole. A replaced file keeps its
// permissions; a new one is readable by all, as files usually are.
void WriteFileReplacing(const std::string& path, const std::string& bytes)
{
    if (!VnReplaceFile(path, bytes, 0644))
        ThrowXmlLibraryError(E_ACCESSDENIED, "The file \"" + path + "\" could not be written.");
}

} // namespace

CVnXmlDocHolderPtr CreateParser()
{
    auto document = std::make_shared<CVnXmlDocHolder>(CVnXmlDocHolder::Kind::Parser);
    RaiseXmlError(document->Doc() == nullptr, E_FAIL, "Could not create XML Parser");
    // Selection is XPath 1.0; a libxml2 built without it can't serve the callers.
    RaiseXmlError(!xmlHasFeature(XML_WITH_XPATH), E_NOTIMPL, "Failed to set SelectionLangauge for XMLParser to XPath");
    return document;
}

CVnXmlDocHolderPtr CreateBuilderDocument()
{
    try {
        auto document = std::make_shared<CVnXmlDocHolder>(CVnXmlDocHolder::Kind::Builder);
        // Running out of memory comes back as null here, where CreateParser raises an error, so
        // callers must test the result.
        return document->Doc() != nullptr ? document : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CheckParseError(const CVnXmlDocHolderPtr& document)
{
    if (document == nullptr)
        return;
    const VnXmlParseError& error = document->ParseError();
    // Failure codes are negative as signed 32-bit values: libxml2 error 76 is stored as
    // 0xC00C004C. Code 0 passes.
    RaiseXmlError(error.code < 0, error.code,
                  "XML ParseError:\nDescription: %s\nSource: %s\nLine: %d\nPos: %d", error.reason.c_str(),
                  error.sourceText.c_str(), error.line, error.linePos);
}

void CVnXmlDocument::LoadXmlText(const char* text)
{
    // Null or empty text leaves the current document in place.
    if (text == nullptr || *text == '\0')
        return;
    document_ = CreateParser();
    // The returned bool can be ignored because CheckParseError reads the same outcome from the
    // holder.
    document_->ParseText(text);
    CheckParseError(document_);
}

void CVnXmlDocument::LoadXmlFile(const char* path)
{
    // Remembered before parsing, because SaveXmlFile falls back to this name when it gets no path.
    fileName_ = path != nullptr ? path : "";
    document_ = CreateParser();
    document_->ParseFile(fileName_);
    CheckParseError(document_);
}

void CVnXmlDocument::SaveXmlFile(const char* path)
{
    const std::string target = path != nullptr && *path != '\0' ? std::string(path) : fileName_;
    RaiseXmlError(target.empty(), E_FAIL, "Not possible to save XML file, filename is missing!");
    if (document_ == nullptr)
        ThrowXmlLibraryError(E_POINTER, "There is no document to save.");
    // The whole text is built before the file is touched, so a serialization error leaves the
    // target as it was. The declaration is written only when the parsed text began with one.
    WriteFileReplacing(target, SerializeDocument(document_->Doc(), document_->HasDeclaration()));
}

void CVnXmlDocument::CheckSelection(const char* format) const
{
    RaiseXmlError(document_ == nullptr, E_FAIL, "XML Document is empty!");
    RaiseXmlError(format == nullptr || *format == '\0', E_FAIL, "Invalid format string!");
}

// Uses document_ without a null test, so callers run CheckSelection first.
xmlNodePtr CVnXmlDocument::DocumentElement() const
{
    xmlNodePtr root = xmlDocGetRootElement(document_->Doc());
    if (root == nullptr)
        ThrowXmlLibraryError(E_POINTER, "The document has no document element.");
    return root;
}

CVnXmlNode CVnXmlDocument::RootNode() const
{
    // The context node is the document element, so the dot selects the root itself.
    return SelectSingle(".");
}

CVnXmlNode CVnXmlDocument::SelectSingle(const char* format, ...) const
{
    CheckSelection(format);
    va_list args;
    va_start(args, format);
    const std::string expression = VnXmlFormatV(format, args);
    va_end(args);
    // Relative paths start at the document element: under a root Update, "Name" finds its child,
    // while "Update/Name" looks for a nested Update. No match gives an empty node, not an error.
    const auto nodes = VnEvaluateXPath(document_->Doc(), DocumentElement(), expression);
    return nodes.empty() ? CVnXmlNode() : CVnXmlNode(document_, nodes.front());
}

CVnXmlNodeList CVnXmlDocument::SelectAll(const char* format, ...) const
{
    CheckSelection(format);
    va_list args;
    va_start(args, format);
    const std::string expression = VnXmlFormatV(format, args);
    va_end(args);
    return CVnXmlNodeList(document_, VnEvaluateXPath(document_->Doc(), DocumentElement(), expression));
}

CVnXmlNode CVnXmlDocument::CreateElementNode(const char* name, const char* text)
{
    CheckSelection(name);
    xmlNodePtr created = nullptr;
    // xmlValidateName returns 0 for a valid name. With blanks not allowed, a name such as "a b"
    // leaves created null and raises the error below.
    if (xmlValidateName(BAD_CAST name, 0) == 0)
        created = xmlNewDocNode(document_->Doc(), nullptr, BAD_CAST name, nullptr);
    RaiseXmlError(created == nullptr, E_FAIL, "CreateElement failed!");
    // Registered before SetValue runs, so the holder frees the element if that throws or if nobody
    // appends it.
    document_->KeepDetached(created);
    CVnXmlNode element(document_, created);
    element.SetValue(text);
    return element;
}

CVnXmlNode CVnXmlDocument::DocumentNode() const
{
    RaiseXmlError(document_ == nullptr, E_FAIL, "XML Document is empty!");
    // The cast works because a libxml2 document begins with the same common fields as a node.
    return CVnXmlNode(document_, reinterpret_cast<xmlNodePtr>(document_->Doc()));
}

std::string CVnXmlDocument::GetXml() const
{
    RaiseXmlError(document_ == nullptr, E_FAIL, "XML Document is empty!");
    std::string markup;
    // Written without the encoding the loaded text may have named, unlike the output of
    // SaveXmlFile.
    if (document_->HasDeclaration())
        markup = "<?xml version=\"1.0\"?>\n";
    for (xmlNodePtr child = document_->Doc()->children; child != nullptr; child = child->next) {
        // Entity references were expanded or dropped at load, so none in the remaining markup
        // needs the DTD.
        if (child->type == XML_DTD_NODE)
            continue;
        markup += CVnXmlNode(document_, child).GetXml();
        markup += '\n';
    }
    return markup;
}
