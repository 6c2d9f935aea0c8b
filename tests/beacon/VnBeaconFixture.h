// A private world per test: the user's and the machine's configuration folders (and with them
// both registry hives) in a fresh temporary folder, plus small file helpers.
#pragma once

#include "platform/VnRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A derived fixture that overrides SetUp or TearDown has to call these versions too, SetUp before
// its own work and TearDown after it, since the folder exists only between the two.
class BeaconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the name must sit in a writable
        // string and is only valid after the call.
        std::string pattern = "/tmp/vnbeacon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/home");
        std::filesystem::create_directories(root_ + "/etc");
        ::setenv("XDG_CONFIG_HOME", (root_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root_ + "/etc").c_str(), 1);
        // Comes after the environment is set, so that hives cached from earlier folders are
        // dropped and the next access uses the new ones.
        CVnRegistry::ResetCache();
    }
    void TearDown() override
    {
        // The cached hives belong to the folder deleted below and must not reach the next test.
        CVnRegistry::ResetCache();
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // Creates missing parent folders, replaces existing content and returns the full path, ready
    // to pass to a call. Binary mode keeps line ends as given, which the byte comparisons rely on.
    std::string Write(const std::string& relative, const std::string& content) const
    {
        const std::string path = Path(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    // A file that cannot be opened reads as an empty text, so a test that must tell missing from
    // empty has to check for existence itself.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // The ASSERT macros return from this helper only; the calling test goes on after a failure,
    // although it is marked as failed.
    static void SetRegistryText(VnHive hive, const std::string& key, const std::string& name,
                                const std::string& value)
    {
        CVnRegistryKey opened;
        ASSERT_EQ(opened.Create(hive, key), VN_ERROR_SUCCESS) << key;
        ASSERT_EQ(opened.SetString(name, value), VN_ERROR_SUCCESS) << key << "\\" << name;
    }

    // Creates a key without values, for cases where its mere existence counts.
    static void CreateRegistryKey(VnHive hive, const std::string& key)
    {
        CVnRegistryKey opened;
        ASSERT_EQ(opened.Create(hive, key), VN_ERROR_SUCCESS) << key;
    }

    std::string root_;
};

// A minimal PE32 image whose only content is a version resource with the given product version.
inline std::string MakePeWithVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                                     std::uint16_t revision)
{
    // The first 0x200 bytes hold the headers and the second 0x200 the only section.
    std::string image(0x400, '\0');
    // Writes little-endian regardless of the host's byte order; put32 builds on it, low half
    // first.
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        image[at] = static_cast<char>(v & 0xFF);
        image[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    // The headers follow one another: 0x40, 0x44, 0x58 and, after the 224-byte optional header,
    // 0x138 for the section table.
    constexpr std::size_t pe = 0x40, coff = pe + 4, optional = coff + 20, sections = optional + 224;
    constexpr std::size_t raw = 0x200;
    constexpr std::uint32_t rva = 0x1000;
    image[0] = 'M';
    image[1] = 'Z';
    put32(0x3C, pe);
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // conversion would stop.
    image.replace(pe, 4, std::string("PE\0\0", 4));
    put16(coff, 0x14C);
    put16(coff + 2, 1);
    put16(coff + 16, 224);
    put16(optional, 0x10B);
    put32(optional + 92, 16);
    // Data directories start at offset 96 with 8 bytes each, so 96 + 16 is the third one, the
    // resource directory.
    put32(optional + 96 + 16, rva);
    put32(optional + 96 + 20, 0x100);
    image.replace(sections, 5, ".rsrc");
    // These four fields map address 0x1000 to file offset 0x200, so a reader finds address 0x1058
    // at offset 0x258.
    put32(sections + 8, 0x200);
    put32(sections + 12, rva);
    put32(sections + 16, 0x200);
    put32(sections + 20, raw);
    // Resource tree: type 16 -> name 1 -> language 0x409 -> data entry.
    const std::uint32_t subdirectory = 0x80000000u;
    // Each directory takes 16 bytes plus one 8-byte entry, hence the steps 0, 0x18, 0x30 and 0x48.
    // The high bit in an entry marks a further directory; the last entry lacks it and leads to the
    // data entry.
    put16(raw + 14, 1);
    put32(raw + 16, 16);
    put32(raw + 20, subdirectory | 0x18);
    put16(raw + 0x18 + 14, 1);
    put32(raw + 0x18 + 16, 1);
    put32(raw + 0x18 + 20, subdirectory | 0x30);
    put16(raw + 0x30 + 14, 1);
    put32(raw + 0x30 + 16, 0x409);
    put32(raw + 0x30 + 20, 0x48);
    // Unlike the offsets above, which count from the start of the section, a data entry holds an
    // image address, so rva is added.
    put32(raw + 0x48, rva + 0x58);
    put32(raw + 0x48 + 4, 92);
    const std::size_t block = raw + 0x58;
    // The total of 92 is 40 bytes of header and key plus the 52 bytes of the fixed part.
    put16(block, 92);
    put16(block + 2, 52);
    const char key[] = "VS_VERSION_INFO";
    // sizeof includes the final zero, so 16 characters of two bytes fill offsets 6 to 37; the
    // fixed part then starts at 40, the next multiple of four.
    for (std::size_t i = 0; i < sizeof key; ++i)
        put16(block + 6 + i * 2, static_cast<unsigned char>(key[i]));
    const std::size_t fixed = block + 40;
    put32(fixed, 0xFEEF04BD);
    put32(fixed + 4, 0x10000);
    // Each pair shares one 32-bit value, so 1.2 becomes 0x00010002. File and product version get
    // the same numbers.
    put32(fixed + 8, (std::uint32_t{major} << 16) | minor);
    put32(fixed + 12, (std::uint32_t{build} << 16) | revision);
    put32(fixed + 16, (std::uint32_t{major} << 16) | minor);
    put32(fixed + 20, (std::uint32_t{build} << 16) | revision);
    return image;
}
