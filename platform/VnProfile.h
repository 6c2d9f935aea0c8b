// The private profile (INI file) functions, shaped like the Windows calls.
//
// Sections and keys compare without regard to case; the first section of a name and the first key
// of a name win; values lose surrounding blanks, tabs and vertical tabs and one matching pair of
// outer quotes. Files starting with a UTF-16LE byte order mark are read and written as UTF-16LE,
// others as UTF-8. Writes change only the lines they concern and replace the file atomically.
// Backslashes in file paths count as separators.
//
// Parsed files are kept per process and used again while the file's identity (device, inode,
// size, modification and change times) stays the same. A file read within the clock tick of its
// last change is compared byte for byte instead until that tick is over, since a second change
// in the same tick may leave every one of those the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Copies the value of `key` in `section` into `buffer` (cut to size - 1 characters), or the
// default (trailing blanks removed) when the file, section or key is missing. A null `section`
// lists every section name, a null `key` every key of the section: each name followed by a NUL,
// the list by one more; a list that does not fit is cut and ends in two NULs, and size - 2 is
// returned. Returns the number of characters copied, without the final NUL.
std::uint32_t VnGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                        char* buffer, std::uint32_t size, const char* file);

// The value read as an unsigned decimal number (leading digits, optional sign, wrapping modulo
// 2^32); the default when the key is missing or its value empty.
std::uint32_t VnGetPrivateProfileInt(const char* section, const char* key, std::int32_t defaultValue,
                                     const char* file);

// Sets `key` in `section`, creating the file (not its folder), the section or the key as needed.
// A null `value` deletes the key, a null `key` the whole section. False when the file can't be
// read or written, or when a name or value would not survive the file format (line breaks, a `]`
// in a section name, `=` in a key, a key starting with `;` or `[`).
bool VnWritePrivateProfileString(const char* section, const char* key, const char* value, const char* file);

// Convenience forms of the same reads.
std::string VnGetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                               std::string_view file);
std::vector<std::string> VnGetProfileSectionNames(std::string_view file);
std::vector<std::string> VnGetProfileKeyNames(std::string_view section, std::string_view file);

// Gathers the writes of this thread to one file: while the batch lives, VnWritePrivateProfileString
// on that file changes the parsed document only, reads on this thread see those changes, and the
// file is written once, atomically, by Flush or at the end of the batch. Other threads and
// processes see the file as it was until then. A batch for a file that this thread already
// batches leaves the work to the outer one (its Flush then writes nothing and succeeds).
class CVnProfileWriteBatch {
public:
    explicit CVnProfileWriteBatch(std::string_view file);
    // Flushes what is pending; a failure here goes unreported, so call Flush to learn it.
    ~CVnProfileWriteBatch();
    CVnProfileWriteBatch(const CVnProfileWriteBatch&) = delete;
    CVnProfileWriteBatch& operator=(const CVnProfileWriteBatch&) = delete;

    // Writes the pending changes, if any, and goes on batching. False when the file could not be
    // written: the file then stays as it was and the pending changes are dropped.
    bool Flush();

    struct Pending;  // the pending state, known to VnProfile.cpp only

private:
    std::unique_ptr<Pending> m_pending;  // null for a batch nested in another on the same file
};

// Holds one file as this thread first reads it: while the snapshot lives, reads of that file on
// this thread use that state without looking at the file again, so reading many keys costs no
// more than reading one. Writes of this thread to the file are seen (the file is read again after
// them); changes by others are not. A snapshot of a file this thread already holds does nothing.
class CVnProfileSnapshot {
public:
    explicit CVnProfileSnapshot(std::string_view file);
    ~CVnProfileSnapshot();
    CVnProfileSnapshot(const CVnProfileSnapshot&) = delete;
    CVnProfileSnapshot& operator=(const CVnProfileSnapshot&) = delete;

    struct Held;  // the held state, known to VnProfile.cpp only

private:
    std::unique_ptr<Held> m_held;  // null for a snapshot nested in another of the same file
};
