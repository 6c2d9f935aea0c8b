// The wrapper's own failures: a CVnComError thrown by RaiseXmlError.
#pragma once

#include "beacon/xml/VnComError.h"

#include <cstdarg>
#include <cstddef>
#include <string>

namespace VnXmlClass {

class VnXmlException : public CVnComError {
public:
    using CVnComError::CVnComError;
};

} // namespace VnXmlClass

// Formatted texts (messages, XPath expressions) are cut to this many bytes, terminator included.
inline constexpr std::size_t VN_XML_FORMAT_BUFFER = 1024;

// When condition holds, formats the message printf-style and throws VnXmlException with code.
void RaiseXmlError(bool condition, HRESULT code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Throws the plain CVnComError for a failing library call that has no message of the wrapper.
[[noreturn]] void ThrowXmlLibraryError(HRESULT code, const std::string& description);

// printf into a buffer of VN_XML_FORMAT_BUFFER bytes; a cut never splits a UTF-8 sequence.
std::string VnXmlFormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Cuts text to at most maxBytes bytes without leaving half a UTF-8 sequence at its end.
void VnTruncateUtf8(std::string& text, std::size_t maxBytes);
// Cuts UTF-8 text to at most maxUnits UTF-16 code units (a character beyond U+FFFF counts two),
// never inside a character; a malformed byte counts as one unit.
void VnTruncateUtf16Units(std::string& text, std::size_t maxUnits);
