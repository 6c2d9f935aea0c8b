// An INI file held as its lines, read and edited with the Windows private profile rules.
//
// Every line keeps its bytes and its own line end, so an edit changes only the lines it concerns.
// The lines are kept per section, with an index of section names and, for long sections, of key
// names, so that a lookup or an edit costs the same in a file of ten sections or of ten thousand.
// The const members only read (the indexes are kept current by the edits), so one document may be
// read from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CVnIniDocument {
public:
    // Takes the file's bytes: a UTF-16LE byte order mark makes it UTF-16LE text, a UTF-8 one is
    // skipped, anything else is 8-bit text. Never fails: unreadable lines are kept and ignored.
    static CVnIniDocument FromBytes(std::string_view bytes);
    // The bytes to write back, in the encoding the file came in.
    std::string ToBytes() const;

    // Every section line in file order, duplicates included.
    std::vector<std::string> SectionNames() const;
    // The keys (lines with `=`) of the first section of that name; empty when there is none.
    std::vector<std::string> KeyNames(std::string_view section) const;
    // The value of the first matching key in the first matching section.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    bool HasSection(std::string_view section) const;

    // Changes the first matching key in place, or adds it after the section's last entry, or adds
    // the section at the end of the file.
    void SetValue(std::string_view section, std::string_view key, std::string_view value);
    // False when nothing matched (the document is then unchanged).
    bool DeleteKey(std::string_view section, std::string_view key);
    bool DeleteSection(std::string_view section);

    // Whether names and values can be written without changing how the file reads.
    static bool IsWritableSectionName(std::string_view section);
    static bool IsWritableKeyName(std::string_view key);
    static bool IsWritableValue(std::string_view value);

private:
    enum class LineKind { Blank, Comment, Section, Entry, Text };
    struct Line {
        std::string text;  // without the line end
        std::string end;   // "\r\n", "\n", "\r" or "" for the last line
        LineKind kind = LineKind::Blank;
        std::string name;  // section or key name, trimmed
        std::string folded; // the name folded for comparison
        std::string value; // entry value, trimmed and unquoted
    };
    // A section line and the lines up to the next one. The document's first block holds the
    // lines ahead of any section line and has no header.
    struct Block {
        bool hasHeader = false;
        Line header;
        std::vector<Line> lines;
        // Folded key -> index of its first entry line; kept only for long blocks, short ones are
        // searched line by line.
        std::unordered_map<std::string, std::size_t> keys;
        bool keysIndexed = false;
    };

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    static Line ParseLine(std::string text, std::string end);
    static void IndexKeys(Block& block);
    void IndexSections();
    // Index of the first block whose section has that name, or npos.
    std::size_t FindSection(std::string_view section) const;
    // Index in the block's lines of the first entry with that key, or npos.
    static std::size_t FindKey(const Block& block, std::string_view key);
    std::string NewLineEnd() const;
    Line* LastLine();
    // The line ahead of a new one may be the file's unterminated last line.
    void TerminateLine(Line& line);

    std::vector<Block> m_blocks;
    std::unordered_map<std::string, std::size_t> m_sections;  // folded name -> first block
    std::string m_prefix;  // a byte order mark, written back as it came
    bool m_utf16 = false;
};
