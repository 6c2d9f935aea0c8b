#include "platform/VnIniDocument.h"

#include "platform/VnText.h"

namespace {

constexpr std::string_view kNameBlanks = " \t";
constexpr std::string_view kValueBlanks = " \t\v";

std::string_view Trim(std::string_view text, std::string_view blanks)
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// One matching pair of outer quotes goes; a lone or mismatched quote stays.
std::string_view Unquote(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

bool HasLineBreakOrNul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

CVnIniDocument CVnIniDocument::FromBytes(std::string_view bytes)
{
    CVnIniDocument document;
    VnDecodedText decoded = VnDecodeTextFile(bytes);
    document.m_utf16 = decoded.utf16;
    document.m_prefix = std::move(decoded.prefix);
    for (VnTextLine& line : VnSplitLines(decoded.text))
        document.m_lines.push_back(ParseLine(std::move(line.text), std::move(line.end)));
    return document;
}

std::string CVnIniDocument::ToBytes() const
{
    std::string text;
    for (const Line& line : m_lines) {
        text += line.text;
        text += line.end;
    }
    return VnEncodeTextFile(text, m_prefix, m_utf16);
}

CVnIniDocument::Line CVnIniDocument::ParseLine(std::string text, std::string end)
{
    Line line;
    line.end = std::move(end);
    const std::size_t start = text.find_first_not_of(kNameBlanks);
    if (start == std::string::npos) {
        line.kind = LineKind::Blank;
    } else if (text[start] == '[') {
        line.kind = LineKind::Section;
        const std::string_view rest = std::string_view(text).substr(start + 1);
        line.name = std::string(Trim(rest.substr(0, rest.find(']')), kNameBlanks));
    } else if (text[start] == ';') {
        line.kind = LineKind::Comment;
    } else if (const std::size_t equals = text.find('=', start); equals != std::string::npos) {
        line.kind = LineKind::Entry;
        const std::string_view view(text);
        line.name = std::string(Trim(view.substr(start, equals - start), kNameBlanks));
        line.value = std::string(Unquote(Trim(view.substr(equals + 1), kValueBlanks)));
    } else {
        line.kind = LineKind::Text;
    }
    line.folded = VnFoldCase(line.name);
    line.text = std::move(text);
    return line;
}

std::vector<std::string> CVnIniDocument::SectionNames() const
{
    std::vector<std::string> names;
    for (const Line& line : m_lines) {
        if (line.kind == LineKind::Section) {
            names.push_back(line.name);
        }
    }
    return names;
}

std::vector<std::string> CVnIniDocument::KeyNames(std::string_view section) const
{
    std::vector<std::string> names;
    const std::size_t header = FindSection(section);
    if (header == std::string::npos) {
        return names;
    }
    const std::size_t end = SectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (m_lines[i].kind == LineKind::Entry && !m_lines[i].name.empty()) {
            names.push_back(m_lines[i].name);
        }
    }
    return names;
}

std::optional<std::string> CVnIniDocument::Value(std::string_view section, std::string_view key) const
{
    const std::size_t header = FindSection(section);
    if (header == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t entry = FindKey(header, key);
    if (entry == std::string::npos) {
        return std::nullopt;
    }
    return m_lines[entry].value;
}

bool CVnIniDocument::HasSection(std::string_view section) const
{
    return FindSection(section) != std::string::npos;
}

std::size_t CVnIniDocument::FindSection(std::string_view section) const
{
    const std::string wanted = VnFoldCase(section);
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (m_lines[i].kind == LineKind::Section && m_lines[i].folded == wanted) {
            return i;
        }
    }
    return std::string::npos;
}

std::size_t CVnIniDocument::SectionEnd(std::size_t header) const
{
    std::size_t i = header + 1;
    while (i < m_lines.size() && m_lines[i].kind != LineKind::Section) {
        ++i;
    }
    return i;
}

std::size_t CVnIniDocument::FindKey(std::size_t header, std::string_view key) const
{
    if (key.empty()) {
        return std::string::npos;
    }
    const std::string wanted = VnFoldCase(key);
    const std::size_t end = SectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (m_lines[i].kind == LineKind::Entry && m_lines[i].folded == wanted) {
            return i;
        }
    }
    return std::string::npos;
}

std::string CVnIniDocument::NewLineEnd() const
{
    for (const Line& line : m_lines) {
        if (!line.end.empty()) {
            return line.end;
        }
    }
    return "\n";
}

void CVnIniDocument::InsertLine(std::size_t at, std::string text)
{
    const std::string end = NewLineEnd();
    // The line before the new one may be the file's unterminated last line.
    if (at > 0 && m_lines[at - 1].end.empty()) {
        m_lines[at - 1].end = end;
    }
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at), ParseLine(std::move(text), end));
}

void CVnIniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value)
{
    const std::size_t header = FindSection(section);
    if (header == std::string::npos) {
        InsertLine(m_lines.size(), "[" + std::string(section) + "]");
        InsertLine(m_lines.size(), std::string(key) + "=" + std::string(value));
        return;
    }
    if (const std::size_t entry = FindKey(header, key); entry != std::string::npos) {
        Line& line = m_lines[entry];
        line = ParseLine(line.name + "=" + std::string(value), line.end);
        return;
    }
    // A new key follows the section's last entry, ahead of trailing blank and comment lines.
    std::size_t last = header;
    const std::size_t end = SectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        if (m_lines[i].kind == LineKind::Entry || m_lines[i].kind == LineKind::Text) {
            last = i;
        }
    }
    InsertLine(last + 1, std::string(key) + "=" + std::string(value));
}

bool CVnIniDocument::DeleteKey(std::string_view section, std::string_view key)
{
    const std::size_t header = FindSection(section);
    const std::size_t entry = header == std::string::npos ? std::string::npos : FindKey(header, key);
    if (entry == std::string::npos) {
        return false;
    }
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(entry));
    return true;
}

bool CVnIniDocument::DeleteSection(std::string_view section)
{
    const std::size_t header = FindSection(section);
    if (header == std::string::npos) {
        return false;
    }
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(header),
                  m_lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
    return true;
}

bool CVnIniDocument::IsWritableSectionName(std::string_view section)
{
    return !section.empty() && !HasLineBreakOrNul(section) && section.find(']') == std::string_view::npos;
}

bool CVnIniDocument::IsWritableKeyName(std::string_view key)
{
    return !key.empty() && !HasLineBreakOrNul(key) && key.find('=') == std::string_view::npos
        && key.front() != ';' && key.front() != '[';
}

bool CVnIniDocument::IsWritableValue(std::string_view value)
{
    return !HasLineBreakOrNul(value);
}
