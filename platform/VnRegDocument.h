// One hive file in the registry editor's export format, held as its lines.
//
// Key lines `[HKEY_CURRENT_USER\Software\X]` open a block; value lines `"name"="text"`,
// `"name"=dword:0000002a`, `"name"=hex(N):..` (continued with a trailing `\`), `"name"=-`
// (removed) and `@=...` (the default value) belong to the block above them. Other lines (the
// header line, comments, blank lines, lines that don't parse) are kept and ignored. A key exists
// when a block names it or a key below it; a value read gives the last line that sets it, as an
// import of the file would. Edits change only the lines they concern.
#pragma once

#include "platform/VnRegistry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CVnRegDocument {
public:
    // Takes the file's bytes (UTF-8, or UTF-16LE with its byte order mark). Never fails.
    static CVnRegDocument FromBytes(std::string_view bytes);
    // The bytes to write back, in the encoding the file came in; a new document gets the
    // export format's header line.
    std::string ToBytes() const;

    // Keys are addressed by hive and a normalised path (no leading, trailing or doubled `\`).
    bool HasKey(VnHive hive, std::string_view path) const;
    std::optional<VnRegValue> Value(VnHive hive, std::string_view path, std::string_view name) const;
    // Names of the direct subkeys, in order of first appearance, as first spelled.
    std::vector<std::string> SubKeyNames(VnHive hive, std::string_view path) const;
    std::vector<std::string> ValueNames(VnHive hive, std::string_view path) const;

    // Adds a block for the key unless it exists.
    void CreateKey(VnHive hive, std::string_view path);
    // Replaces the line that currently sets the value, or adds one to the key's last block (a
    // new block at the end when the key has none).
    void SetValue(VnHive hive, std::string_view path, const VnRegValue& value);
    // Removes every line that sets the value; false when the value doesn't exist.
    bool DeleteValue(VnHive hive, std::string_view path, std::string_view name);
    // Removes the blocks of the key and of every key below it; false when the key doesn't exist.
    bool DeleteKeyTree(VnHive hive, std::string_view path);

    // The key path with separators tidied; false when it holds a line break or NUL.
    static bool NormaliseKeyPath(std::string_view path, std::string& normalised);
    // The value line as the file holds it (without the line end).
    static std::string FormatValueLine(const VnRegValue& value);
    static const char* HiveRootName(VnHive hive);

private:
    struct Line {
        std::string text;
        std::string end;
    };
    struct Entry {
        std::size_t firstLine = 0;
        std::size_t lineCount = 1;
        std::string foldedName;
        bool removed = false;  // `"name"=-`
        VnRegValue value;
    };
    struct Block {
        std::size_t headerLine = 0;
        std::size_t endLine = 0;  // first line after the block
        bool valid = false;       // a key line of a known hive, not a removal (`[-...]`)
        VnHive hive = VnHive::CurrentUser;
        std::string path;         // as spelled, normalised
        std::string foldedPath;
        std::vector<Entry> entries;
    };

    void Reparse();
    void ParseBlocks();
    bool ParseEntry(std::size_t line, Entry& entry, std::size_t blockEnd) const;
    std::vector<const Block*> BlocksOf(VnHive hive, std::string_view foldedPath) const;
    const Entry* EffectiveEntry(VnHive hive, std::string_view foldedPath, std::string_view foldedName) const;
    std::string NewLineEnd() const;
    void InsertLines(std::size_t at, const std::vector<std::string>& texts);
    void AppendBlock(VnHive hive, std::string_view path, const std::vector<std::string>& valueLines);

    std::vector<Line> m_lines;
    std::vector<Block> m_blocks;
    std::string m_prefix;
    bool m_utf16 = false;
};
