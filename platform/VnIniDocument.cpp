/*
 * Keeps an INI file as blocks of lines, each line with its original text and line end beside the
 * parsed name and value, so that writing back changes only what was edited. The first block has no
 * header and holds whatever precedes the first section. Lookups ignore case by using folded names,
 * through a section index and, for long blocks, a key index. Both indexes store positions, so any
 * edit that moves lines or blocks must bring them up to date.
 */
#include "platform/VnIniDocument.h"

#include "platform/VnText.h"

namespace {

constexpr std::string_view kNameBlanks = " \t";
constexpr std::string_view kValueBlanks = " \t\v";

// The result points into the argument's characters, so these must outlive it. Text made of blanks
// alone gives an empty view.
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
    // The size test keeps a single quote character from matching itself as both ends. Only one
    // layer goes: `""a""` becomes `"a"`.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

bool HasLineBreakOrNul(std::string_view text)
{
    // The length is given explicitly, because the NUL would otherwise end the set after two
    // characters.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Blocks of more lines than this get a key index; shorter ones are searched line by line.
constexpr std::size_t kIndexedBlockLines = 16;

} // namespace

CVnIniDocument CVnIniDocument::FromBytes(std::string_view bytes)
{
    CVnIniDocument document;
    VnDecodedText decoded = VnDecodeTextFile(bytes);
    document.m_utf16 = decoded.utf16;
    document.m_prefix = std::move(decoded.prefix);
    // The headerless block comes first, so lines ahead of any section have a place to go and
    // back() is valid in the loop.
    document.m_blocks.emplace_back();
    for (VnTextLine& text : VnSplitLines(decoded.text)) {
        Line line = ParseLine(std::move(text.text), std::move(text.end));
        if (line.kind == LineKind::Section) {
            Block& block = document.m_blocks.emplace_back();
            block.hasHeader = true;
            block.header = std::move(line);
        } else {
            document.m_blocks.back().lines.push_back(std::move(line));
        }
    }
    for (Block& block : document.m_blocks)
        IndexKeys(block);
    document.IndexSections();
    return document;
}

// Joins the stored text and ends, not the parsed names and values, so spacing, quotes and comments
// come out as they were read.
std::string CVnIniDocument::ToBytes() const
{
    std::string text;
    auto append = [&text](const Line& line) {
        text += line.text;
        text += line.end;
    };
    for (const Block& block : m_blocks) {
        if (block.hasHeader)
            append(block.header);
        for (const Line& line : block.lines)
            append(line);
    }
    return VnEncodeTextFile(text, m_prefix, m_utf16);
}

// Sorts a line by its first character that is no blank, then by whether it has an equals sign. `
// Port = "80" ` becomes name `Port` and value `80`, while the text stays whole. A `;` after a
// value is part of the value.
CVnIniDocument::Line CVnIniDocument::ParseLine(std::string text, std::string end)
{
    Line line;
    line.end = std::move(end);
    const std::size_t start = text.find_first_not_of(kNameBlanks);
    if (start == std::string::npos) {
        line.kind = LineKind::Blank;
    } else if (text[start] == '[') {
        line.kind = LineKind::Section;
        // Without a closing bracket the rest of the line is the name, so `[Main` still opens
        // section Main. Text after the bracket doesn't count towards the name.
        const std::string_view rest = std::string_view(text).substr(start + 1);
        line.name = std::string(Trim(rest.substr(0, rest.find(']')), kNameBlanks));
    } else if (text[start] == ';') {
        line.kind = LineKind::Comment;
    } else if (const std::size_t equals = text.find('=', start); equals != std::string::npos) {
        // The first equals sign splits the line: `a=b=c` gives `a` and `b=c`. A line such as `=x`
        // is an entry with an empty name, which lookups pass over.
        line.kind = LineKind::Entry;
        const std::string_view view(text);
        line.name = std::string(Trim(view.substr(start, equals - start), kNameBlanks));
        line.value = std::string(Unquote(Trim(view.substr(equals + 1), kValueBlanks)));
    } else {
        line.kind = LineKind::Text;
    }
    line.folded = VnFoldCase(line.name);
    // Moved last, because the views used above point into this string.
    line.text = std::move(text);
    return line;
}

// Rebuilds from nothing, since inserting or erasing a line shifts the positions after it. A short
// block ends with an empty index and is scanned instead.
void CVnIniDocument::IndexKeys(Block& block)
{
    block.keys.clear();
    block.keysIndexed = block.lines.size() > kIndexedBlockLines;
    if (!block.keysIndexed)
        return;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        const Line& line = block.lines[i];
        if (line.kind == LineKind::Entry && !line.folded.empty())
            block.keys.emplace(line.folded, i);  // the first key of a name wins
    }
}

void CVnIniDocument::IndexSections()
{
    m_sections.clear();
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        if (m_blocks[i].hasHeader)
            m_sections.emplace(m_blocks[i].header.folded, i);  // the first section of a name wins
    }
}

// Names come in file order and as spelled there; a section that occurs twice is listed twice.
std::vector<std::string> CVnIniDocument::SectionNames() const
{
    std::vector<std::string> names;
    for (const Block& block : m_blocks) {
        if (block.hasHeader)
            names.push_back(block.header.name);
    }
    return names;
}

// Reads only the first section of that name. Repeated keys are listed each time, though Value
// finds just the first.
std::vector<std::string> CVnIniDocument::KeyNames(std::string_view section) const
{
    std::vector<std::string> names;
    const std::size_t found = FindSection(section);
    if (found == npos)
        return names;
    for (const Line& line : m_blocks[found].lines) {
        if (line.kind == LineKind::Entry && !line.name.empty())
            names.push_back(line.name);
    }
    return names;
}

// An entry with nothing after its equals sign gives an empty string; nullopt means that the
// section or key isn't there.
std::optional<std::string> CVnIniDocument::Value(std::string_view section, std::string_view key) const
{
    const std::size_t found = FindSection(section);
    if (found == npos)
        return std::nullopt;
    const Block& block = m_blocks[found];
    const std::size_t entry = FindKey(block, key);
    if (entry == npos)
        return std::nullopt;
    return block.lines[entry].value;
}

bool CVnIniDocument::HasSection(std::string_view section) const
{
    return FindSection(section) != npos;
}

std::size_t CVnIniDocument::FindSection(std::string_view section) const
{
    const auto found = m_sections.find(VnFoldCase(section));
    return found == m_sections.end() ? npos : found->second;
}

// Index and scan give the same answer, the first entry with that name. An empty key is refused up
// front, as the scan would otherwise match a line like `=x`.
std::size_t CVnIniDocument::FindKey(const Block& block, std::string_view key)
{
    if (key.empty())
        return npos;
    const std::string wanted = VnFoldCase(key);
    if (block.keysIndexed) {
        const auto found = block.keys.find(wanted);
        return found == block.keys.end() ? npos : found->second;
    }
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        if (block.lines[i].kind == LineKind::Entry && block.lines[i].folded == wanted)
            return i;
    }
    return npos;
}

// New lines take the first line end found in the document, so a CRLF file stays CRLF. With no
// terminated line at all it is a plain newline.
std::string CVnIniDocument::NewLineEnd() const
{
    // Only the file's last line can lack an end, so this looks at one or two lines.
    for (const Block& block : m_blocks) {
        if (block.hasHeader && !block.header.end.empty())
            return block.header.end;
        for (const Line& line : block.lines) {
            if (!line.end.empty())
                return line.end;
        }
    }
    return "\n";
}

// Searches backwards past an empty headerless block; null means that the document has no lines.
CVnIniDocument::Line* CVnIniDocument::LastLine()
{
    for (auto block = m_blocks.rbegin(); block != m_blocks.rend(); ++block) {
        if (!block->lines.empty())
            return &block->lines.back();
        if (block->hasHeader)
            return &block->header;
    }
    return nullptr;
}

void CVnIniDocument::TerminateLine(Line& line)
{
    if (line.end.empty())
        line.end = NewLineEnd();
}

// Replaces the first matching entry, adds a key to an existing section, or appends a new section.
// Names and value are written as given, so they should satisfy the IsWritable functions: a key
// `a=b` would be parsed back as `a`.
void CVnIniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value)
{
    const std::string end = NewLineEnd();
    const std::string entryText = std::string(key) + "=" + std::string(value);
    const std::size_t found = FindSection(section);
    if (found == npos) {
        // A last line without an end would run into the new header, as in `a=1[New]`.
        if (Line* last = LastLine())
            TerminateLine(*last);
        Block block;
        block.hasHeader = true;
        std::string headerText = "[";
        headerText.append(section).append("]");
        block.header = ParseLine(std::move(headerText), end);
        block.lines.push_back(ParseLine(entryText, end));
        IndexKeys(block);
        // The block isn't appended yet, so the current size is the position it is about to get.
        m_sections.emplace(block.header.folded, m_blocks.size());
        m_blocks.push_back(std::move(block));
        return;
    }
    Block& block = m_blocks[found];
    if (const std::size_t entry = FindKey(block, key); entry != npos) {
        Line& line = block.lines[entry];
        // The key keeps the file's spelling, but indentation and blanks around the equals sign go:
        // `  Port = 80` set to 90 becomes `Port=90`. The folded name and position don't change, so
        // the index stays right.
        line = ParseLine(line.name + "=" + std::string(value), line.end);
        return;
    }
    // A new key follows the block's last entry, ahead of trailing blank and comment lines; no
    // entry follows that place, so the key index needs only the new key.
    std::size_t at = block.lines.size();
    while (at > 0 && block.lines[at - 1].kind != LineKind::Entry && block.lines[at - 1].kind != LineKind::Text)
        --at;
    // When no entry or text line precedes the place, the new key goes directly under the header,
    // which then is the line that needs an end.
    TerminateLine(at > 0 ? block.lines[at - 1] : block.header);
    block.lines.insert(block.lines.begin() + static_cast<std::ptrdiff_t>(at), ParseLine(entryText, end));
    // The short-block case goes through IndexKeys because this line may be the seventeenth, from
    // which on the block is indexed.
    if (block.keysIndexed)
        block.keys.emplace(block.lines[at].folded, at);
    else
        IndexKeys(block);
}

// Removes one entry only; if the key is repeated, the next one becomes the value that lookups
// find.
bool CVnIniDocument::DeleteKey(std::string_view section, std::string_view key)
{
    const std::size_t found = FindSection(section);
    if (found == npos)
        return false;
    Block& block = m_blocks[found];
    const std::size_t entry = FindKey(block, key);
    if (entry == npos)
        return false;
    block.lines.erase(block.lines.begin() + static_cast<std::ptrdiff_t>(entry));
    IndexKeys(block);
    return true;
}

// Removes the first section of that name with all its lines. Later blocks move down by one, so the
// index is rebuilt, and a second section of the same name then becomes the one found.
bool CVnIniDocument::DeleteSection(std::string_view section)
{
    const std::size_t found = FindSection(section);
    if (found == npos)
        return false;
    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(found));
    IndexSections();
    return true;
}

// A closing bracket would cut the name short when read again: `[a]b]` names section `a`.
bool CVnIniDocument::IsWritableSectionName(std::string_view section)
{
    return !section.empty() && !HasLineBreakOrNul(section) && section.find(']') == std::string_view::npos;
}

// An equals sign would split the key early, and a leading `;` or `[` would turn the line into a
// comment or a section header.
bool CVnIniDocument::IsWritableKeyName(std::string_view key)
{
    return !key.empty() && !HasLineBreakOrNul(key) && key.find('=') == std::string_view::npos
        && key.front() != ';' && key.front() != '[';
}

// An empty value is allowed, since `key=` reads back as an entry.
bool CVnIniDocument::IsWritableValue(std::string_view value)
{
    return !HasLineBreakOrNul(value);
}
