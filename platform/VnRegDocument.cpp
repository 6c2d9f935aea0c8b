/*
 * Keeps a registry export text as its original lines plus an index of key blocks and value entries
 * parsed from them. Reads go through the index, comparing case-folded paths and names, and the
 * last entry of a name wins even across repeated blocks of one key. Edits change only the lines
 * concerned and then rebuild the index, because blocks and entries refer to lines by number;
 * pointers into the index die with each rebuild. Lookups compare with normalised block paths, so a
 * path passed in must already have the form NormaliseKeyPath produces. Encoding details taken in
 * by FromBytes are handed back by ToBytes.
 */
#include "platform/VnRegDocument.h"

#include "platform/VnText.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kFileHeader = "Windows Registry Editor Version 5.00";

std::string_view TrimLeft(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimRight(std::string_view text)
{
    const std::size_t last = text.find_last_not_of(kBlanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// The size test comes first, so a text shorter than the prefix fails instead of being compared
// with a cut-off part.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && VnEqualNoCase(text.substr(0, prefix.size()), prefix);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Tells the next part of a byte list from an ordinary line by its first non-blank character: `
// 0a,00` qualifies, while a line starting with `[`, `"` or `@` does not.
bool IsContinuation(std::string_view line)
{
    const std::string_view text = TrimLeft(line);
    return !text.empty() && HexDigit(text.front()) >= 0;
}

// Reads a hex number of 1..maxDigits digits that makes up the whole text.
bool ParseHexNumber(std::string_view text, std::size_t maxDigits, std::uint32_t& number)
{
    // The digit limit keeps the shifts from losing bits: callers pass at most 8, which fills the
    // 32 bits exactly.
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    number = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        // Each digit moves the earlier ones up by four bits: `1f` gives 1, then 1 * 16 + 15 = 31.
        // When a later character is bad, `number` keeps the part read so far, so it counts only
        // when true is returned.
        number = (number << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// A quoted text at `pos` (which holds the opening quote); `\\` and `\"` are escapes, any other
// backslash stands for itself. Advances `pos` behind the closing quote.
bool ParseQuoted(std::string_view text, std::size_t& pos, std::string& out)
{
    out.clear();
    // When no closing quote is found, `pos` stays unchanged and `out` holds the partial text, so
    // both are meaningful only on success.
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out += text[++i];
        } else {
            out += c;
        }
    }
    return false;
}

// The inverse of ParseQuoted: it escapes just the two characters that ParseQuoted unescapes, so
// `C:\a` becomes `"C:\\a"` and reads back the same.
std::string Quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// Splits at commas and takes one or two hex digits per item, with blanks around them allowed. An
// empty text is a valid list of no bytes, but an empty item before a comma, as in `01,,02`,
// rejects the whole list.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t comma = text.find(',', pos);
        const std::string_view token = TrimRight(TrimLeft(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
        std::uint32_t byte = 0;
        // Needed when blanks follow the last comma; with nothing behind the comma, `pos` reaches
        // the end and the loop stops by itself.
        if (token.empty() && comma == std::string_view::npos && !bytes.empty()) {
            break;  // a trailing comma
        }
        if (!ParseHexNumber(token, 2, byte)) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    return true;
}

// Gives typed meaning to the raw bytes of a hex(N) value.
void InterpretBytes(VnRegValue& value)
{
    // Strings are stored as UTF-16LE with terminating NULs, which are stripped here: the bytes 41
    // 00 00 00 give `A`. The raw bytes stay in the value as well.
    if (value.type == VN_REG_SZ || value.type == VN_REG_EXPAND_SZ) {
        std::string text = VnUtf16LeToUtf8(std::string_view(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()));
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        value.text = std::move(text);
    } else if (value.type == VN_REG_DWORD && value.bytes.size() == 4) {
        // The lowest byte comes first: 01 02 00 00 gives 1 + 2 * 256 = 513. With a byte count
        // other than four this branch isn't taken and `number` is left alone.
        value.number = static_cast<std::uint32_t>(value.bytes[0]) | (static_cast<std::uint32_t>(value.bytes[1]) << 8)
            | (static_cast<std::uint32_t>(value.bytes[2]) << 16) | (static_cast<std::uint32_t>(value.bytes[3]) << 24);
    }
}

std::string HexList(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    // Two digits and the final NUL need three characters, since a byte never prints longer than
    // `ff`.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        if (i > 0) {
            out += ',';
        }
        out += digits;
    }
    return out;
}

// True for real descendants only, never for the parent itself. The backslash test keeps siblings
// apart: `software\app2` begins with `software\app`, but the character after that is `2`. An empty
// parent is the hive root, which has every non-empty path below it.
bool IsUnder(std::string_view foldedPath, std::string_view foldedParent)
{
    if (foldedParent.empty()) {
        return !foldedPath.empty();
    }
    return foldedPath.size() > foldedParent.size() && foldedPath.substr(0, foldedParent.size()) == foldedParent
        && foldedPath[foldedParent.size()] == '\\';
}

} // namespace

CVnRegDocument CVnRegDocument::FromBytes(std::string_view bytes)
{
    CVnRegDocument document;
    VnDecodedText decoded = VnDecodeTextFile(bytes);
    document.m_utf16 = decoded.utf16;
    document.m_prefix = std::move(decoded.prefix);
    // Text and line end are kept apart, so an edit can replace the text of a line and keep its own
    // ending.
    for (VnTextLine& line : VnSplitLines(decoded.text))
        document.m_lines.push_back({std::move(line.text), std::move(line.end)});
    document.ParseBlocks();
    return document;
}

std::string CVnRegDocument::ToBytes() const
{
    std::string text;
    for (const Line& line : m_lines) {
        text += line.text;
        text += line.end;
    }
    return VnEncodeTextFile(text, m_prefix, m_utf16);
}

const char* CVnRegDocument::HiveRootName(VnHive hive)
{
    switch (hive) {
    case VnHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case VnHive::CurrentUser: return "HKEY_CURRENT_USER";
    case VnHive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case VnHive::CurrentConfig: return "HKEY_CURRENT_CONFIG";
    }
    return "";
}

// Drops empty parts, so leading, trailing and doubled backslashes vanish: `\Software\\App\`
// becomes `Software\App`. Letter case is kept. Line breaks and NULs are refused because the path
// has to fit in a one-line key header; on refusal the result is empty.
bool CVnRegDocument::NormaliseKeyPath(std::string_view path, std::string& normalised)
{
    normalised.clear();
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return false;
    }
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('\\', pos), path.size());
        const std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty()) {
            if (!normalised.empty()) {
                normalised += '\\';
            }
            normalised += part;
        }
        pos = slash + 1;
    }
    return true;
}

// Has to follow every change to m_lines before the index is used again, since inserting or erasing
// a line shifts the numbers held by all later blocks.
void CVnRegDocument::Reparse()
{
    ParseBlocks();
}

void CVnRegDocument::ParseBlocks()
{
    m_blocks.clear();
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const std::string_view text = TrimLeft(m_lines[i].text);
        if (!text.empty() && text.front() == '[') {
            // A block runs up to the next header, whether that one is valid or not; `endLine` is
            // exclusive. The last block has no successor and is closed after the loop.
            if (!m_blocks.empty()) {
                m_blocks.back().endLine = i;
            }
            Block block;
            block.headerLine = i;
            const std::string_view body = TrimRight(text);
            // The last `]` ends the name, so a key name may itself contain one.
            const std::size_t close = body.rfind(']');
            const std::string_view inner = body.substr(1, close == std::string_view::npos || close == 0 ? std::string_view::npos : close - 1);
            // A header such as `[-HKEY_CURRENT_USER\App]` isn't parsed as a key. Its block stays
            // in the list, so that the lines below it aren't counted to the key before it.
            if (!inner.empty() && inner.front() != '-') {
                const std::size_t slash = inner.find('\\');
                // For `HKEY_CURRENT_USER\Software\App` the first backslash is at 17, giving the
                // root before it and `Software\App` as the rest. A header with the root alone gets
                // an empty path.
                const std::string_view root = inner.substr(0, slash);
                const std::string_view rest = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
                block.valid = CVnRegistry::ParseHiveName(root, block.hive) && NormaliseKeyPath(rest, block.path);
                block.foldedPath = VnFoldCase(block.path);
            }
            m_blocks.push_back(std::move(block));
            continue;
        }
        // Lines before the first header or below an invalid one give no entries, but they stay in
        // m_lines and are written out again.
        if (m_blocks.empty() || !m_blocks.back().valid) {
            continue;
        }
        Entry entry;
        if (ParseEntry(i, entry, m_lines.size())) {
            // Skips the further lines of a multi-line byte list; the loop's own increment accounts
            // for the first line.
            i += entry.lineCount - 1;
            m_blocks.back().entries.push_back(std::move(entry));
        }
    }
    if (!m_blocks.empty()) {
        m_blocks.back().endLine = m_lines.size();
    }
}

// Fills `entry` from the line at `lineIndex` and, for byte lists, the lines after it. False means
// the line isn't a value this parser understands; the caller then drops the partly filled entry
// and the text stays in the document untouched.
bool CVnRegDocument::ParseEntry(std::size_t lineIndex, Entry& entry, std::size_t blockEnd) const
{
    const std::string_view text = TrimLeft(m_lines[lineIndex].text);
    if (text.empty()) {
        return false;
    }
    std::size_t pos = 0;
    // `@` stands for the default value, which is represented by an empty name; FormatValueLine
    // turns an empty name back into `@`.
    if (text.front() == '@') {
        pos = 1;
    } else if (text.front() != '"' || !ParseQuoted(text, pos, entry.value.name)) {
        return false;
    }
    std::string_view data = TrimLeft(text.substr(pos));
    if (data.empty() || data.front() != '=') {
        return false;
    }
    data = TrimLeft(data.substr(1));
    entry.firstLine = lineIndex;
    entry.lineCount = 1;
    entry.foldedName = VnFoldCase(entry.value.name);

    if (!data.empty() && data.front() == '"') {
        std::size_t end = 0;
        entry.value.type = VN_REG_SZ;
        return ParseQuoted(data, end, entry.value.text);
    }
    // An unquoted `-` marks the value as deleted. The entry is still recorded, because it has to
    // hide earlier entries of the same name.
    if (TrimRight(data) == "-") {
        entry.removed = true;
        return true;
    }
    if (StartsWithNoCase(data, "dword:")) {
        entry.value.type = VN_REG_DWORD;
        return ParseHexNumber(TrimRight(data.substr(6)), 8, entry.value.number);
    }
    if (!StartsWithNoCase(data, "hex")) {
        return false;
    }
    data.remove_prefix(3);
    // Plain `hex:` means binary; a number in parentheses, itself hexadecimal, replaces this type.
    entry.value.type = VN_REG_BINARY;
    if (!data.empty() && data.front() == '(') {
        const std::size_t close = data.find(')');
        if (close == std::string_view::npos || !ParseHexNumber(data.substr(1, close - 1), 8, entry.value.type)) {
            return false;
        }
        data.remove_prefix(close + 1);
    }
    if (data.empty() || data.front() != ':') {
        return false;
    }
    // The byte list may go on over following lines, each line but the last ending in `\`; a
    // line that doesn't start with a hex digit (a key line, a value) is never taken as a part.
    std::string list(TrimRight(data.substr(1)));
    std::size_t next = lineIndex + 1;
    // For `hex:01,02,\` followed by `  03,04`, the backslash is removed and the next line joined,
    // giving `01,02,  03,04`: four bytes and a `lineCount` of 2. A backslash with no fitting line
    // after it stays in the list and makes ParseHexBytes fail.
    while (!list.empty() && list.back() == '\\' && next < blockEnd && IsContinuation(m_lines[next].text)) {
        list.pop_back();
        list += TrimRight(m_lines[next].text);
        ++next;
    }
    entry.lineCount = next - lineIndex;
    if (!ParseHexBytes(list, entry.value.bytes)) {
        return false;
    }
    InterpretBytes(entry.value);
    return true;
}

// A key may have several blocks; they come back in file order, which the last-one-wins rule and
// the back-to-front erasing in DeleteValue rely on. The pointers hold until the next Reparse.
std::vector<const CVnRegDocument::Block*> CVnRegDocument::BlocksOf(VnHive hive, std::string_view foldedPath) const
{
    std::vector<const Block*> blocks;
    for (const Block& block : m_blocks) {
        if (block.valid && block.hive == hive && block.foldedPath == foldedPath) {
            blocks.push_back(&block);
        }
    }
    return blocks;
}

const CVnRegDocument::Entry* CVnRegDocument::EffectiveEntry(VnHive hive, std::string_view foldedPath,
                                                            std::string_view foldedName) const
{
    const Entry* last = nullptr;
    for (const Block* block : BlocksOf(hive, foldedPath)) {
        for (const Entry& entry : block->entries) {
            if (entry.foldedName == foldedName) {
                last = &entry;
            }
        }
    }
    // A deletion mark hides what came before it, but an entry after the mark brings the value
    // back. The result points into m_blocks, so Value copies it before handing it out.
    return last && !last->removed ? last : nullptr;
}

// A key also exists when only a descendant has a block: with just `[HKEY_CURRENT_USER\A\B]`
// present, `A` counts as existing. The hive root, an empty path, exists even in an empty document.
bool CVnRegDocument::HasKey(VnHive hive, std::string_view path) const
{
    if (path.empty()) {
        return true;
    }
    const std::string folded = VnFoldCase(path);
    return std::any_of(m_blocks.begin(), m_blocks.end(), [&](const Block& block) {
        return block.valid && block.hive == hive && (block.foldedPath == folded || IsUnder(block.foldedPath, folded));
    });
}

std::optional<VnRegValue> CVnRegDocument::Value(VnHive hive, std::string_view path, std::string_view name) const
{
    const Entry* entry = EffectiveEntry(hive, VnFoldCase(path), VnFoldCase(name));
    if (!entry) {
        return std::nullopt;
    }
    return entry->value;
}

// Derives direct children from all deeper paths: asked for `Software`, the block
// `Software\App\Recent` yields `App`. Each child is listed once, spelled as in its first block.
std::vector<std::string> CVnRegDocument::SubKeyNames(VnHive hive, std::string_view path) const
{
    const std::string folded = VnFoldCase(path);
    // One more than the parent's length steps over the separating backslash; the root has none.
    // The offset is measured on the folded path but applied to the unfolded one, so it counts on
    // folding keeping the byte length.
    const std::size_t skip = folded.empty() ? 0 : folded.size() + 1;
    std::vector<std::string> names;
    std::vector<std::string> foldedNames;
    for (const Block& block : m_blocks) {
        if (!block.valid || block.hive != hive || !IsUnder(block.foldedPath, folded)) {
            continue;
        }
        const std::string_view rest = std::string_view(block.path).substr(skip);
        const std::string name(rest.substr(0, rest.find('\\')));
        std::string foldedName = VnFoldCase(name);
        if (std::find(foldedNames.begin(), foldedNames.end(), foldedName) == foldedNames.end()) {
            foldedNames.push_back(std::move(foldedName));
            names.push_back(name);
        }
    }
    return names;
}

// Lists names in order of first appearance, but spelled as in the entry that is in effect; names
// whose last entry is a deletion are left out.
std::vector<std::string> CVnRegDocument::ValueNames(VnHive hive, std::string_view path) const
{
    const std::string folded = VnFoldCase(path);
    std::vector<std::string> names;
    std::vector<std::string> seen;
    for (const Block* block : BlocksOf(hive, folded)) {
        for (const Entry& entry : block->entries) {
            if (std::find(seen.begin(), seen.end(), entry.foldedName) != seen.end()) {
                continue;
            }
            // Recorded before the check for deletion, so a deleted name isn't looked up again at
            // its next duplicate.
            seen.push_back(entry.foldedName);
            if (const Entry* effective = EffectiveEntry(hive, folded, entry.foldedName)) {
                names.push_back(effective->value.name);
            }
        }
    }
    return names;
}

// Strings are written from `text` and DWORDs from `number`, while all other types, expandable
// strings included, are written from `bytes`. A caller setting such a value must therefore fill in
// the bytes.
std::string CVnRegDocument::FormatValueLine(const VnRegValue& value)
{
    std::string line = value.name.empty() ? std::string("@") : Quote(value.name);
    line += '=';
    switch (value.type) {
    case VN_REG_SZ:
        // A text of `a`, line feed, `b` becomes `hex(1):61,00,0a,00,62,00,00,00`, the last two
        // bytes being the terminator that InterpretBytes strips on reading.
        if (value.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
            line += Quote(value.text);
        } else {
            // Line breaks can't stand in a quoted text; the UTF-16 form keeps them.
            const std::string units = VnUtf8ToUtf16Le(value.text) + std::string(2, '\0');
            line += "hex(1):" + HexList(std::vector<std::uint8_t>(units.begin(), units.end()));
        }
        break;
    case VN_REG_DWORD: {
        char number[16];
        std::snprintf(number, sizeof number, "dword:%08x", value.number);
        line += number;
        break;
    }
    case VN_REG_BINARY:
        line += "hex:" + HexList(value.bytes);
        break;
    default: {
        // The longest form, `hex(ffffffff):`, takes 14 characters and the NUL, so it fits.
        char type[16];
        std::snprintf(type, sizeof type, "hex(%x):", value.type);
        line += type + HexList(value.bytes);
        break;
    }
    }
    return line;
}

// Takes the first line ending present in the document, so that added lines match it.
std::string CVnRegDocument::NewLineEnd() const
{
    for (const Line& line : m_lines) {
        if (!line.end.empty()) {
            return line.end;
        }
    }
    return "\n";
}

void CVnRegDocument::InsertLines(std::size_t at, const std::vector<std::string>& texts)
{
    const std::string end = NewLineEnd();
    // A last line without an ending would otherwise run together with the first inserted one.
    if (at > 0 && m_lines[at - 1].end.empty()) {
        m_lines[at - 1].end = end;
    }
    std::vector<Line> lines;
    for (const std::string& text : texts) {
        lines.push_back({text, end});
    }
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
}

// Adds a new block at the end of the document, preceded by a blank line unless the last line is
// already blank. The caller must call Reparse afterwards.
void CVnRegDocument::AppendBlock(VnHive hive, std::string_view path, const std::vector<std::string>& valueLines)
{
    std::vector<std::string> texts;
    if (m_lines.empty()) {
        texts.emplace_back(kFileHeader);
    }
    // With an empty document `texts` already holds the file header, so the first test also keeps
    // `back()` from being called on an empty vector.
    if (!texts.empty() || !TrimLeft(m_lines.back().text).empty()) {
        texts.emplace_back();
    }
    texts.push_back("[" + std::string(HiveRootName(hive)) + (path.empty() ? "" : "\\") + std::string(path) + "]");
    texts.insert(texts.end(), valueLines.begin(), valueLines.end());
    InsertLines(m_lines.size(), texts);
}

void CVnRegDocument::CreateKey(VnHive hive, std::string_view path)
{
    if (!HasKey(hive, path)) {
        AppendBlock(hive, path, {});
        Reparse();
    }
}

// Replaces the last entry of the name, the one that decides, and leaves earlier duplicates alone.
// Without such an entry the line goes into the key's last block, and without a block a new one is
// appended.
void CVnRegDocument::SetValue(VnHive hive, std::string_view path, const VnRegValue& value)
{
    const std::string folded = VnFoldCase(path);
    const std::string foldedName = VnFoldCase(value.name);
    const std::vector<const Block*> blocks = BlocksOf(hive, folded);
    // Unlike EffectiveEntry this also finds a deletion mark, so setting a deleted value overwrites
    // the mark instead of adding a line.
    const Entry* current = nullptr;
    for (const Block* block : blocks) {
        for (const Entry& entry : block->entries) {
            if (entry.foldedName == foldedName) {
                current = &entry;
            }
        }
    }
    const std::string line = FormatValueLine(value);
    if (current) {
        const std::size_t first = current->firstLine;
        const std::size_t count = current->lineCount;
        // Copied before the erase, which destroys the line. Reusing the ending of the last
        // replaced line means a file without a final line break stays that way.
        const std::string end = m_lines[first + count - 1].end;
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(first),
                      m_lines.begin() + static_cast<std::ptrdiff_t>(first + count));
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(first), Line{line, end});
    } else if (!blocks.empty()) {
        const Block& block = *blocks.back();
        // Inserts behind the last recognised entry, past all lines of a multi-line value, and so
        // ahead of blank lines that separate this block from the next.
        const std::size_t after = block.entries.empty()
            ? block.headerLine + 1
            : block.entries.back().firstLine + block.entries.back().lineCount;
        InsertLines(after, {line});
    } else {
        AppendBlock(hive, path, {line});
    }
    Reparse();
}

// False when the value is missing or already marked as deleted. Otherwise every entry of the name
// goes, since removing only the last would bring an earlier one back into effect.
bool CVnRegDocument::DeleteValue(VnHive hive, std::string_view path, std::string_view name)
{
    const std::string folded = VnFoldCase(path);
    const std::string foldedName = VnFoldCase(name);
    if (!EffectiveEntry(hive, folded, foldedName)) {
        return false;
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const Block* block : BlocksOf(hive, folded)) {
        for (const Entry& entry : block->entries) {
            if (entry.foldedName == foldedName) {
                spans.emplace_back(entry.firstLine, entry.lineCount);
            }
        }
    }
    // Erasing from the back keeps the line numbers of the remaining spans correct.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(span->first),
                      m_lines.begin() + static_cast<std::ptrdiff_t>(span->first + span->second));
    }
    Reparse();
    return true;
}

bool CVnRegDocument::DeleteKeyTree(VnHive hive, std::string_view path)
{
    // An empty path is refused, so a whole hive can't be deleted this way.
    if (path.empty() || !HasKey(hive, path)) {
        return false;
    }
    const std::string folded = VnFoldCase(path);
    // Goes backwards for the same reason as in DeleteValue: the numbers in m_blocks stay those of
    // the old layout until Reparse. Everything up to the next header goes with a block, including
    // comments and blank lines.
    for (auto block = m_blocks.rbegin(); block != m_blocks.rend(); ++block) {
        if (block->valid && block->hive == hive && (block->foldedPath == folded || IsUnder(block->foldedPath, folded))) {
            m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(block->headerLine),
                          m_lines.begin() + static_cast<std::ptrdiff_t>(block->endLine));
        }
    }
    Reparse();
    return true;
}
