#include "beacon/xml/VnXmlException.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>

namespace {

// The length a UTF-8 lead byte announces; 1 for ASCII and for bytes that lead nothing.
std::size_t SequenceLength(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

void VnTruncateUtf8(std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return;
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the lead byte of the sequence that was cut.
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead > 0) {
        const std::size_t length = SequenceLength(static_cast<unsigned char>(text[lead - 1]));
        if (length > 1 && lead - 1 + length > end)
            end = lead - 1;
    }
    text.resize(end);
}

void VnTruncateUtf16Units(std::string& text, std::size_t maxUnits)
{
    // Units never outnumber bytes: nothing longer needs a look.
    if (text.size() <= maxUnits)
        return;
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = SequenceLength(static_cast<unsigned char>(text[at]));
        // A sequence cut short by the end or a non-continuation byte is one malformed byte.
        for (std::size_t i = 1; i < length; ++i) {
            if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        const std::size_t width = length == 4 ? 2 : 1;
        if (units + width > maxUnits)
            break;
        units += width;
        at += length;
    }
    text.resize(at);
}

std::string VnXmlFormatV(const char* format, va_list args)
{
    char buffer[VN_XML_FORMAT_BUFFER];
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (written < 0)
        return {};
    std::string text(buffer, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof buffer - 1));
    if (static_cast<std::size_t>(written) >= sizeof buffer)
        VnTruncateUtf8(text, sizeof buffer - 1);
    return text;
}

void RaiseXmlError(bool condition, HRESULT code, const char* format, ...)
{
    if (!condition)
        return;
    va_list args;
    va_start(args, format);
    std::string message = VnXmlFormatV(format, args);
    va_end(args);
    throw VnXmlClass::VnXmlException(code, std::move(message));
}

void ThrowXmlLibraryError(HRESULT code, const std::string& description)
{
    throw CVnComError(code, description);
}
