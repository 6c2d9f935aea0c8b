// An INI file held as its lines, read and edited with the Windows private profile rules.
//
// Every line keeps its bytes and its own line end, so an edit changes only the lines it concerns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

    static Line ParseLine(std::string text, std::string end);
    // Index of the first section line with that name, or npos; the section's lines end before
    // the next section line (SectionEnd).
    std::size_t FindSection(std::string_view section) const;
    std::size_t SectionEnd(std::size_t header) const;
    std::size_t FindKey(std::size_t header, std::string_view key) const;
    std::string NewLineEnd() const;
    void InsertLine(std::size_t at, std::string text);

    std::vector<Line> m_lines;
    std::string m_prefix;  // a byte order mark, written back as it came
    bool m_utf16 = false;
};
