/*
 * Finds the fixed version numbers of a PE image by walking from the DOS header to the section
 * table, down the resource tree and into the version block. Both public functions wrap their
 * source, memory or a descriptor, in a bounds-checked reader and hand it to ParseImage. Header
 * parsing has to come first, because the resource search relies on the section list and resource
 * address it stores. A false from any step ends the parse, and the caller's version stays all
 * zeros.
 */
#include "platform/VnFileVersion.h"

#include "platform/VnFileSystem.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Position in the data directory table; the table must therefore hold at least three entries.
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kVersionResourceType = 16;  // RT_VERSION
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
// In an entry's second word the top bit marks a subdirectory and the other 31 bits are its offset.
// In the first word the same bit marks a string name instead of an id.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::uint32_t kNameFlag = 0x80000000u;
constexpr std::size_t kVersionKeyChars = 16;  // L"VS_VERSION_INFO" with its NUL

// Little-endian reads that refuse to leave the image: from memory, or from a file with pread so
// that a file shrinking under us gives a failed read, not a fault.
class CImageReader {
public:
    CImageReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    CImageReader(int fd, std::size_t size) : m_fd(fd), m_size(size) {}

    // Subtracts instead of adding, so a huge offset or length can't wrap around. With 100 bytes,
    // offset 98 and length 4, the test is 4 <= 2 and fails.
    bool Has(std::size_t offset, std::size_t length) const
    {
        return offset <= m_size && length <= m_size - offset;
    }
    bool U16(std::size_t offset, std::uint32_t& value) const
    {
        std::uint8_t bytes[2];
        if (!Read(offset, bytes, 2)) {
            return false;
        }
        value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8);
        return true;
    }
    // Joins two 16-bit reads, low half first, and leaves `value` alone unless both succeed.
    bool U32(std::size_t offset, std::uint32_t& value) const
    {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (!U16(offset, low) || !U16(offset + 2, high)) {
            return false;
        }
        value = low | (high << 16);
        return true;
    }

private:
    // Every access to the image passes here, so this is the single place where bounds are
    // enforced.
    bool Read(std::size_t offset, std::uint8_t* out, std::size_t length) const
    {
        if (!Has(offset, length)) {
            return false;
        }
        if (m_data) {
            std::memcpy(out, m_data + offset, length);
            return true;
        }
        // The offset is passed with the call, so the descriptor's file position doesn't matter. A
        // short count is treated as failure, just like an error.
        return ::pread(m_fd, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }

    // A non-null pointer selects memory, otherwise the descriptor is read. The reader owns
    // neither, so the source must outlive it and its copies.
    const std::uint8_t* m_data = nullptr;
    int m_fd = -1;
    std::size_t m_size;
};

struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

// Holds what the headers tell about the image: where its sections lie in memory and in the file,
// and where the resource tree starts.
class CPeImage {
public:
    explicit CPeImage(const CImageReader& reader) : m_reader(reader) {}

    bool ParseHeaders();
    bool FindVersionResource(std::size_t& offset, std::size_t& size) const;
    const CImageReader& Reader() const { return m_reader; }

private:
    bool RvaToOffset(std::uint32_t rva, std::uint32_t length, std::size_t& offset) const;
    bool FirstEntry(std::uint32_t directoryOffset, std::uint32_t& target) const;
    bool FindIdEntry(std::uint32_t directoryOffset, std::uint32_t id, std::uint32_t& target) const;

    CImageReader m_reader;
    std::vector<Section> m_sections;
    std::uint32_t m_resourceRva = 0;
    std::uint32_t m_resourceSize = 0;
};

bool CPeImage::ParseHeaders()
{
    std::uint32_t magic = 0;
    std::uint32_t peOffset = 0;
    std::uint32_t signature = 0;
    if (!m_reader.U16(0, magic) || magic != 0x5A4D || !m_reader.U32(0x3C, peOffset)
        || !m_reader.U32(peOffset, signature) || signature != 0x00004550) {
        return false;
    }
    // The COFF header follows the 4-byte signature. Its section count is at 2, the optional
    // header's size at 16, and the optional header itself begins at 20.
    const std::size_t coff = std::size_t{peOffset} + 4;
    std::uint32_t sectionCount = 0;
    std::uint32_t optionalSize = 0;
    std::uint32_t optionalMagic = 0;
    if (!m_reader.U16(coff + 2, sectionCount) || !m_reader.U16(coff + 16, optionalSize)
        || !m_reader.U16(coff + 20, optionalMagic)) {
        return false;
    }
    const std::size_t optional = coff + 20;
    std::size_t directories = 0;
    std::size_t countOffset = 0;
    // The directory table sits 16 bytes further on in PE32+, where several fields are wider. The
    // entry count is the 4 bytes just before the table in both layouts.
    if (optionalMagic == 0x10B) {        // PE32
        countOffset = optional + 92, directories = optional + 96;
    } else if (optionalMagic == 0x20B) { // PE32+
        countOffset = optional + 108, directories = optional + 112;
    } else {
        return false;
    }
    std::uint32_t directoryCount = 0;
    // The resource entry must lie inside the optional header's stated size: at least 96 + 24 = 120
    // bytes for PE32, 136 for PE32+. Otherwise section table bytes would be taken for a directory.
    if (!m_reader.U32(countOffset, directoryCount) || directoryCount <= kResourceDirectoryIndex
        || directories + 8 * (kResourceDirectoryIndex + 1) > optional + optionalSize
        || !m_reader.U32(directories + 8 * kResourceDirectoryIndex, m_resourceRva)
        || !m_reader.U32(directories + 8 * kResourceDirectoryIndex + 4, m_resourceSize) || m_resourceRva == 0) {
        return false;
    }
    // Section headers, 40 bytes each, start where the optional header's stated size ends, not
    // after a fixed length.
    const std::size_t table = optional + optionalSize;
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
        const std::size_t entry = table + std::size_t{i} * 40;
        Section section{};
        if (!m_reader.U32(entry + 8, section.virtualSize) || !m_reader.U32(entry + 12, section.virtualAddress)
            || !m_reader.U32(entry + 16, section.rawSize) || !m_reader.U32(entry + 20, section.rawOffset)) {
            return false;
        }
        m_sections.push_back(section);
    }
    return true;
}

// Maps an address in the loaded image to a file offset; the whole range must fit in one section.
// For a section at 0x2000 with raw offset 0x600, address 0x2010 gives 0x600 + 0x10 = 0x610.
bool CPeImage::RvaToOffset(std::uint32_t rva, std::uint32_t length, std::size_t& offset) const
{
    for (const Section& section : m_sections) {
        // Either size can be the larger one: raw data is padded to the file alignment, and a
        // virtual size may include a tail that is not stored. The 64-bit sums keep addresses near
        // 4 GB from wrapping.
        const std::uint64_t extent = std::max(section.virtualSize, section.rawSize);
        const std::uint64_t start = section.virtualAddress;
        if (rva >= start && std::uint64_t{rva} + length <= start + extent) {
            const std::uint64_t delta = rva - start;
            if (delta + length > section.rawSize) {
                return false;  // the bytes are not in the file
            }
            offset = static_cast<std::size_t>(std::uint64_t{section.rawOffset} + delta);
            return m_reader.Has(offset, length);
        }
    }
    return false;
}

// A resource directory: 16 bytes of header (named entry count at 12, id entry count at 14), then
// 8-byte entries. Offsets inside the tree count from the start of the resource section.
bool CPeImage::FindIdEntry(std::uint32_t directoryOffset, std::uint32_t id, std::uint32_t& target) const
{
    std::size_t directory = 0;
    std::uint32_t named = 0;
    std::uint32_t ids = 0;
    if (!RvaToOffset(m_resourceRva + directoryOffset, 16, directory) || !m_reader.U16(directory + 12, named)
        || !m_reader.U16(directory + 14, ids)) {
        return false;
    }
    // Two 16-bit counts can't overflow this sum. Named entries are walked too and skipped by their
    // flag.
    for (std::uint32_t i = 0; i < named + ids; ++i) {
        std::uint32_t name = 0;
        // `target` is overwritten for each entry examined, so it means something only when the
        // result is true.
        if (!m_reader.U32(directory + 16 + std::size_t{i} * 8, name)
            || !m_reader.U32(directory + 20 + std::size_t{i} * 8, target)) {
            return false;
        }
        if ((name & kNameFlag) == 0 && name == id) {
            return true;
        }
    }
    return false;
}

// Takes whichever entry comes first, named or numbered. Its target is at 20: 16 bytes of header
// plus the entry's 4-byte name field.
bool CPeImage::FirstEntry(std::uint32_t directoryOffset, std::uint32_t& target) const
{
    std::size_t directory = 0;
    std::uint32_t named = 0;
    std::uint32_t ids = 0;
    return RvaToOffset(m_resourceRva + directoryOffset, 16, directory) && m_reader.U16(directory + 12, named)
        && m_reader.U16(directory + 14, ids) && named + ids > 0 && m_reader.U32(directory + 20, target);
}

bool CPeImage::FindVersionResource(std::size_t& offset, std::size_t& size) const
{
    // Type (RT_VERSION) -> first name -> first language -> data entry.
    std::uint32_t byName = 0;
    std::uint32_t byLanguage = 0;
    std::uint32_t dataEntry = 0;
    // The first two levels must lead to subdirectories and the third to a data entry, so a tree of
    // another depth is refused. The flag is masked off before an offset is used.
    if (!FindIdEntry(0, kVersionResourceType, byName) || (byName & kSubdirectoryFlag) == 0
        || !FirstEntry(byName & ~kSubdirectoryFlag, byLanguage) || (byLanguage & kSubdirectoryFlag) == 0
        || !FirstEntry(byLanguage & ~kSubdirectoryFlag, dataEntry) || (dataEntry & kSubdirectoryFlag) != 0) {
        return false;
    }
    std::size_t entry = 0;
    std::uint32_t dataRva = 0;
    std::uint32_t dataSize = 0;
    // The data entry's own position counts from the resource start, but the address stored in it
    // is relative to the whole image, so nothing is added to `dataRva`.
    if (!RvaToOffset(m_resourceRva + dataEntry, 16, entry) || !m_reader.U32(entry, dataRva)
        || !m_reader.U32(entry + 4, dataSize) || !RvaToOffset(dataRva, dataSize, offset)) {
        return false;
    }
    size = dataSize;
    return true;
}

// VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO", padding to 4 bytes, then
// VS_FIXEDFILEINFO (signature, structure version, file version MS/LS, product version MS/LS...).
bool ParseVersionBlock(const CImageReader& reader, std::size_t start, std::size_t size, VnFileVersion& version)
{
    static constexpr char kKey[] = "VS_VERSION_INFO";
    std::uint32_t valueLength = 0;
    // The smallest block is 6 + 32 + 52 = 90 bytes: three 16-bit fields, the key and the fixed
    // info, before padding.
    if (size < 6 + kVersionKeyChars * 2 + 52 || !reader.U16(start + 2, valueLength) || valueLength < 52) {
        return false;
    }
    // The terminating NUL is compared as well, so a longer key with the same beginning doesn't
    // match.
    for (std::size_t i = 0; i < kVersionKeyChars; ++i) {
        std::uint32_t unit = 0;
        if (!reader.U16(start + 6 + i * 2, unit) || unit != static_cast<unsigned char>(kKey[i])) {
            return false;
        }
    }
    // Rounds 6 + 32 = 38 up to 40, counted from the block's start. The padding makes 92 bytes
    // necessary, which is why the end is tested again below.
    const std::size_t fixed = start + ((6 + kVersionKeyChars * 2 + 3) & ~std::size_t{3});
    std::uint32_t signature = 0;
    if (fixed + 52 > start + size || !reader.U32(fixed, signature) || signature != kFixedInfoSignature) {
        return false;
    }
    return reader.U32(fixed + 8, version.fileVersionMS) && reader.U32(fixed + 12, version.fileVersionLS)
        && reader.U32(fixed + 16, version.productVersionMS) && reader.U32(fixed + 20, version.productVersionLS);
}

// A read-only descriptor, closed on every path out.
class CReadOnlyFile {
public:
    // A failed open leaves a negative descriptor, which the caller must test for before reading.
    explicit CReadOnlyFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~CReadOnlyFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CReadOnlyFile(const CReadOnlyFile&) = delete;
    CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Parses into a local first, so a failure halfway through the four numbers never shows in
// `version`.
bool ParseImage(const CImageReader& reader, VnFileVersion& version)
{
    version = VnFileVersion{};
    CPeImage pe(reader);
    std::size_t offset = 0;
    std::size_t length = 0;
    VnFileVersion found;
    if (!pe.ParseHeaders() || !pe.FindVersionResource(offset, length)
        || !ParseVersionBlock(pe.Reader(), offset, length, found)) {
        return false;
    }
    version = found;
    return true;
}

} // namespace

bool VnParsePeVersion(const std::uint8_t* image, std::size_t size, VnFileVersion& version)
{
    version = VnFileVersion{};
    // A null image has to stop here, since the reader would take a null pointer to mean that it
    // reads from a descriptor.
    return image && ParseImage(CImageReader(image, size), version);
}

bool VnGetFileVersion(std::string_view path, VnFileVersion& version)
{
    version = VnFileVersion{};
    const CReadOnlyFile file(VnNativePath(path));
    struct stat info {};
    // The check is made on the open descriptor, so it concerns the very file that is read. A
    // folder can also be opened read-only and is turned away here.
    if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    return ParseImage(CImageReader(file.Get(), static_cast<std::size_t>(info.st_size)), version);
}
