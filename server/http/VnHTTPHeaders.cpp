/*
 * Parses a raw response header block into an ordered field list, lets callers look up and edit
 * that list, and turns it back into text or "name: value" items. InitHeaders feeds each parsed
 * line through SetHeader; GetResultCode reads the kept status line. Enumeration walks the same
 * list by m_position, so removals correct that index to keep an enumeration in step. m_lock guards
 * the list, the position and the status line and is not recursive, so methods that build on other
 * locking methods call them without holding it.
 */
#include "server/http/VnHTTPHeaders.h"

#include "platform/VnText.h"
#include "platform/VnLog.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

HRESULT CVnHTTPHeaders::InitHeaders(const char* block)
{
    // A null block leaves the earlier fields and status line as they were; clearing starts only
    // after this check.
    if (block == nullptr) {
        LogMessage(VN_LOG_ERROR, "CVnHTTPHeaders::InitHeaders", "Headers buffer is empty.");
        return E_FAIL;
    }
    {
        // The lock is held for short stretches only: SetHeader below takes it itself, and holding
        // it across the loop would deadlock. Another thread can therefore see a partly filled list
        // while parsing runs.
        std::lock_guard guard(m_lock);
        m_fields.clear();
        m_statusLine.clear();
        m_position = 0;
    }
    const std::string_view text(block);
    std::size_t lineEnd = text.find_first_of("\r\n");
    // Text without any line end, or starting with one, gives S_OK with no status line and no
    // fields.
    if (lineEnd == std::string_view::npos || lineEnd == 0)
        return S_OK;
    {
        std::lock_guard guard(m_lock);
        m_statusLine = VnTrim(text.substr(0, lineEnd));
    }
    // Skips a whole run of CR and LF, so CR LF and a bare LF both work and an empty line does not
    // end the parsing.
    std::size_t lineStart = text.find_first_not_of("\r\n", lineEnd);
    while (lineStart != std::string_view::npos) {
        lineEnd = text.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string_view::npos)
            break;  // a last line without a line end is ignored
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // A line without a colon carries no field; it is skipped rather than merged with the next.
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
            SetHeader(std::string(line.substr(0, colon)), VnTrim(line.substr(colon + 1)));
        lineStart = text.find_first_not_of("\r\n", lineEnd);
    }
    return S_OK;
}

// Compares names with their case, unlike RemoveHeader and GetHeaderValue. A match is replaced in
// place and keeps its position in the order; an empty value removes the field instead, so a field
// with an empty value is never stored.
int CVnHTTPHeaders::SetHeader(const std::string& name, const std::string& value)
{
    if (name.empty())
        return 1;
    std::lock_guard guard(m_lock);
    for (auto field = m_fields.begin(); field != m_fields.end(); ++field) {
        if (field->first != name)
            continue;
        if (value.empty()) {
            // Erasing a field already enumerated moves the later ones down by one. With m_position
            // 2 and field 0 removed, the position becomes 1 and Next still goes on with the same
            // field.
            if (static_cast<std::size_t>(field - m_fields.begin()) < m_position)
                --m_position;
            m_fields.erase(field);
        } else {
            field->second = value;
        }
        return 0;
    }
    if (value.empty())
        return 1;
    m_fields.emplace_back(name, value);
    return 0;
}

std::size_t CVnHTTPHeaders::RemoveHeader(const std::string& name)
{
    std::lock_guard guard(m_lock);
    std::size_t removed = 0;
    for (auto field = m_fields.begin(); field != m_fields.end();) {
        if (::strcasecmp(field->first.c_str(), name.c_str()) != 0) {
            ++field;
            continue;
        }
        if (static_cast<std::size_t>(field - m_fields.begin()) < m_position)
            --m_position;
        // erase returns the field after the removed one, so the loop must not advance here as
        // well, or it would pass over a neighbouring match.
        field = m_fields.erase(field);
        ++removed;
    }
    return removed;
}

int CVnHTTPHeaders::GetHeaderValue(const std::string& name, std::string& value) const
{
    std::lock_guard guard(m_lock);
    for (const Field& field : m_fields) {
        if (::strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            value = field.second;
            return 0;
        }
    }
    return 1;
}

// Takes the three characters after the first blank, or the first three of a line without a blank.
// "HTTP/1.1 200" has its blank at 8 and 12 characters, so 12 - 8 - 1 = 3 is just enough. On E_FAIL
// code stays untouched; S_FALSE means that the text gave 0, as letters do.
HRESULT CVnHTTPHeaders::GetResultCode(std::int32_t& code) const
{
    std::string statusLine;
    GetStatusLine(statusLine);
    std::string digits;
    const std::size_t blank = statusLine.find(' ');
    // Three characters after the blank are enough: "HTTP/1.1 200" without a reason phrase is valid.
    if (blank != std::string::npos && statusLine.size() - blank - 1 >= 3)
        digits = VnTrim(statusLine.substr(blank + 1)).substr(0, 3);
    else if (blank == std::string::npos && statusLine.size() >= 3)
        digits = statusLine.substr(0, 3);
    else {
        LogMessage(VN_LOG_ERROR, "CVnHTTPHeaders::GetResultCode", "Fail to get result code.");
        return E_FAIL;
    }
    code = std::atoi(digits.c_str());
    return code != 0 ? S_OK : S_FALSE;
}

int CVnHTTPHeaders::GetStatusLine(std::string& line) const
{
    std::lock_guard guard(m_lock);
    line = m_statusLine;
    return m_statusLine.empty() ? 1 : 0;
}

// The status line is not part of the block. The size counts 4 extra bytes per field for ": " and
// CR LF, and 2 for the closing CR LF: "Host" with "a" takes 4 + 1 + 4 + 2 = 11. An empty list
// gives just CR LF.
std::string CVnHTTPHeaders::GetHeaderBlock() const
{
    std::lock_guard guard(m_lock);
    // Built in place: every exchange of the local proxy makes two of these.
    std::size_t size = 2;
    for (const Field& field : m_fields)
        size += field.first.size() + field.second.size() + 4;
    std::string block;
    block.reserve(size);
    for (const Field& field : m_fields)
        block.append(field.first).append(": ").append(field.second).append("\r\n");
    block += "\r\n";
    return block;
}

std::vector<CVnHTTPHeaders::Field> CVnHTTPHeaders::Fields() const
{
    std::lock_guard guard(m_lock);
    return m_fields;
}

// Hands out up to celt fields from m_position on and moves past them. With two fields left and
// celt 3, items gets two and the result is S_FALSE.
HRESULT CVnHTTPHeaders::Next(std::uint32_t celt, std::vector<VnVariant>& items)
{
    items.clear();
    std::lock_guard guard(m_lock);
    while (items.size() < celt && m_position < m_fields.size()) {
        const Field& field = m_fields[m_position++];
        items.emplace_back(field.first + ": " + field.second);
    }
    return items.size() == celt ? S_OK : S_FALSE;
}

HRESULT CVnHTTPHeaders::Skip(std::uint32_t celt)
{
    std::lock_guard guard(m_lock);
    // Stops at the end of the list, so Next's bounds check still holds after a skip that is too
    // long.
    m_position = std::min<std::size_t>(m_fields.size(), m_position + celt);
    return S_OK;
}

HRESULT CVnHTTPHeaders::Reset()
{
    std::lock_guard guard(m_lock);
    m_position = 0;
    return S_OK;
}

HRESULT CVnHTTPHeaders::Clone(std::shared_ptr<IVnEnumVARIANT>& copy)
{
    auto clone = std::make_shared<CVnHTTPHeaders>();
    // Fields() copies under this object's lock; the clone's own lock isn't needed, as no other
    // thread knows the clone yet.
    clone->m_fields = Fields();
    copy = std::move(clone);
    return S_OK;
}
