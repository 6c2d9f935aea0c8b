#include "beacon/xml/VnXmlDocHolder.h"

#include "platform/VnFileSystem.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void InitLibxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Loading never reaches the network and validates nothing. Entities of the document's own DTD
// are replaced by their text (libxml2 refuses documents whose expansion grows out of proportion),
// so no reference that only this document declares leaves it.
int ParseOptions(CVnXmlDocHolder::Kind kind)
{
    int options = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (kind == CVnXmlDocHolder::Kind::Parser)
        options |= XML_PARSE_NOBLANKS;
    return options;
}

// External entities stay unread: each is declared as an empty internal one in its place.
void DeclareEntity(void* context, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                   xmlChar* content)
{
    static xmlChar nothing[] = "";
    if (type == XML_EXTERNAL_GENERAL_PARSED_ENTITY)
        xmlSAX2EntityDecl(context, name, XML_INTERNAL_GENERAL_ENTITY, nullptr, nullptr, nothing);
    else if (type == XML_EXTERNAL_PARAMETER_ENTITY)
        xmlSAX2EntityDecl(context, name, XML_INTERNAL_PARAMETER_ENTITY, nullptr, nullptr, nothing);
    else
        xmlSAX2EntityDecl(context, name, type, publicId, systemId, content);
}

// An external DTD is never loaded.
void IgnoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// Drops the entity references among `first` and its following siblings, and below them.
void DropReferencesIn(xmlNodePtr first)
{
    for (xmlNodePtr node = first; node != nullptr;) {
        xmlNodePtr next = node->next;
        if (node->type == XML_ENTITY_REF_NODE) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        } else if (node->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next)
                DropReferencesIn(attribute->children);
            DropReferencesIn(node->children);
        }
        node = next;
    }
}

// References left after loading name entities that no declaration read here defines (a document
// with an external DTD may use them); they stand for text that stays unread.
void DropUnresolvedReferences(xmlDocPtr doc)
{
    DropReferencesIn(doc->children);
}

// Keeps the first error of one parse (the later ones are consequences of it).
void CaptureFirstError(void* userData, xmlErrorPtr error)
{
    auto* first = static_cast<xmlError*>(static_cast<xmlParserCtxtPtr>(userData)->_private);
    if (first->code == 0 && error != nullptr && error->level >= XML_ERR_ERROR)
        xmlCopyError(error, first);
}

std::string LineOf(const std::string& text, int line)
{
    std::istringstream in(text);
    std::string current;
    for (int number = 1; std::getline(in, current); ++number) {
        if (number == line) {
            if (!current.empty() && current.back() == '\r')
                current.pop_back();
            return current;
        }
    }
    return {};
}

std::string TrimLineBreaks(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// An XML declaration may follow a byte order mark only.
bool StartsWithDeclaration(const std::string& text)
{
    const std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return text.compare(start, 6, "<?xml ") == 0 || text.compare(start, 6, "<?xml\t") == 0;
}

// The bytes of a regular file; 0, or the errno of what failed (a folder or other non-file in
// its place is EISDIR or EINVAL). Opening never blocks, not even on a pipe.
int ReadWholeFile(const std::string& path, std::string& bytes)
{
    CVnFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return errno;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

HRESULT VnXmlParseErrorCode(int libxmlCode)
{
    return VnHr(0xC00C0000u | (static_cast<unsigned>(libxmlCode) & 0xFFFFu));
}

CVnXmlDocHolder::CVnXmlDocHolder(Kind kind) : kind_(kind)
{
    InitLibxml();
    doc_ = xmlNewDoc(BAD_CAST "1.0");
    if (doc_ != nullptr)
        doc_->_private = this;
}

CVnXmlDocHolder::~CVnXmlDocHolder()
{
    // Detached roots of this document only; moved nodes belong to their new document and
    // descendants go with their root. Collect first: freeing one may free another's parent.
    std::vector<xmlNodePtr> roots;
    for (xmlNodePtr node : detached_)
        if (node->doc == doc_ && node->parent == nullptr)
            roots.push_back(node);
    // A node may have been kept more than once (detached, appended, detached again).
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (xmlNodePtr node : roots)
        xmlFreeNode(node);
    xmlFreeDoc(doc_);
}

void CVnXmlDocHolder::KeepDetached(xmlNodePtr node)
{
    detached_.push_back(node);
}

void CVnXmlDocHolder::KeepAlive(std::shared_ptr<CVnXmlDocHolder> other)
{
    if (other.get() == this)
        return;
    for (const auto& kept : keepAlive_)
        if (kept == other)
            return;
    keepAlive_.push_back(std::move(other));
}

bool CVnXmlDocHolder::ParseText(const std::string& text)
{
    // The text is already decoded: its declaration must not re-decode it.
    return Parse(text, nullptr, "UTF-8");
}

bool CVnXmlDocHolder::ParseFile(const std::string& path)
{
    // Read here, so that only a local file is ever opened.
    std::string bytes;
    if (const int error = ReadWholeFile(path, bytes); error != 0) {
        parseError_ = {};
        parseError_.code = VnXmlParseErrorCode(XML_IO_LOAD_ERROR);
        parseError_.reason = "The file \"" + path + "\" could not be read: " + std::strerror(error);
        return false;
    }
    return Parse(bytes, path.c_str(), nullptr);
}

bool VnIsFileReadError(HRESULT code)
{
    return code == VnXmlParseErrorCode(XML_IO_LOAD_ERROR);
}

bool CVnXmlDocHolder::Parse(const std::string& bytes, const char* url, const char* encoding)
{
    parseError_ = {};
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        parseError_.code = VnXmlParseErrorCode(XML_ERR_INTERNAL_ERROR);
        parseError_.reason = "The document is too large.";
        return false;
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) {
        parseError_.code = E_OUTOFMEMORY;
        parseError_.reason = "out of memory";
        return false;
    }
    xmlError first{};
    context->_private = &first;
    context->sax->serror = CaptureFirstError;
    context->sax->entityDecl = DeclareEntity;
    context->sax->externalSubset = IgnoreExternalSubset;
    xmlDocPtr parsed = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), url,
                                         encoding, ParseOptions(kind_));
    const bool wellFormed = parsed != nullptr && context->wellFormed;
    if (!wellFormed) {
        const xmlError& error = first.code != 0 ? first : context->lastError;
        parseError_.code = VnXmlParseErrorCode(error.code != 0 ? error.code : XML_ERR_INTERNAL_ERROR);
        parseError_.reason = TrimLineBreaks(error.message != nullptr ? error.message : "not well-formed");
        parseError_.line = error.line;
        parseError_.linePos = error.int2;
        parseError_.sourceText = LineOf(bytes, error.line);
        xmlFreeDoc(parsed);
    } else {
        DropUnresolvedReferences(parsed);
        xmlFreeDoc(doc_);
        doc_ = parsed;
        doc_->_private = this;
        hasDeclaration_ = StartsWithDeclaration(bytes);
    }
    xmlResetError(&first);
    xmlFreeParserCtxt(context);
    return wellFormed;
}
