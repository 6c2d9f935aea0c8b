// The version resource reader on PE images built here: byte by byte, and with the mingw tools.
#include "platform/VnFileVersion.h"
#include "tests/platform/VnTestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The low byte goes first, as PE fields are little-endian, and bits above 16 are dropped. Indexing
// is unchecked, so at + 1 must lie inside the image.
void Put16(Bytes& image, std::size_t at, std::uint32_t value)
{
    image[at] = static_cast<std::uint8_t>(value);
    image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Two Put16 calls, low half first: 0x00010002 is stored as 02 00 01 00.
void Put32(Bytes& image, std::size_t at, std::uint32_t value)
{
    Put16(image, at, value & 0xFFFF);
    Put16(image, at + 2, value >> 16);
}

// Offsets of the pieces a case may spoil.
constexpr std::size_t kPeHeader = 0x40;
// The file offset and the address of the section differ on purpose of the format: a reader must
// map 0x1000 back to 0x200 through the section header before it finds the resources.
constexpr std::size_t kRawResources = 0x200;
constexpr std::uint32_t kResourceRva = 0x1000;
// Offsets from here on count from the start of the resource section. Each directory takes a
// 16-byte header and one 8-byte entry, so the next piece follows 24 bytes later: 0x18, 0x30, 0x48.
// The data entry takes 16 bytes, which puts the version data at 0x58.
constexpr std::size_t kNameDirectory = 0x18;
constexpr std::size_t kLanguageDirectory = 0x30;
constexpr std::size_t kDataEntry = 0x48;
constexpr std::size_t kVersionInfo = 0x58;
// 40 bytes of header, key and padding, then 52 bytes of fixed version fields.
constexpr std::size_t kVersionInfoSize = 92;

// A minimal image: headers, one ".rsrc" section holding RT_VERSION/1/0x409 -> VS_VERSIONINFO.
Bytes BuildImage(bool pe32Plus, VnFileVersion version)
{
    // The fields before the directory table take 112 or 96 bytes, and 16 directories of 8 bytes
    // follow: 112 + 128 = 240, 96 + 128 = 224.
    const std::size_t optionalSize = pe32Plus ? 240 : 224;
    // The image starts zeroed, so each field not set below reads as 0.
    Bytes image(kRawResources + 0x200, 0);
    image[0] = 'M', image[1] = 'Z';
    Put32(image, 0x3C, kPeHeader);
    image[kPeHeader] = 'P', image[kPeHeader + 1] = 'E';
    const std::size_t coff = kPeHeader + 4;
    Put16(image, coff, pe32Plus ? 0x8664 : 0x14C);
    Put16(image, coff + 2, 1);
    Put16(image, coff + 16, static_cast<std::uint32_t>(optionalSize));
    const std::size_t optional = coff + 20;
    Put16(image, optional, pe32Plus ? 0x20B : 0x10B);
    const std::size_t directories = optional + (pe32Plus ? 112 : 96);
    Put32(image, optional + (pe32Plus ? 108 : 92), 16);
    // The resource directory has index 2, so it sits 2 * 8 = 16 bytes into the table, with its
    // size right behind.
    Put32(image, directories + 16, kResourceRva);
    Put32(image, directories + 20, 0x200);
    const std::size_t section = optional + optionalSize;
    // Only five of the eight name bytes are written; the zeroed image pads the rest.
    std::copy_n(".rsrc", 5, image.begin() + static_cast<std::ptrdiff_t>(section));
    Put32(image, section + 8, 0x200);
    Put32(image, section + 12, kResourceRva);
    Put32(image, section + 16, 0x200);
    Put32(image, section + 20, kRawResources);

    const std::size_t r = kRawResources;
    // Offset 14 counts the entries with a numeric id; offset 12, left at 0, counts those named by
    // a string.
    Put16(image, r + 14, 1);
    Put32(image, r + 16, 16);
    // The high bit marks a subdirectory and the low 31 bits give its offset in the section. The
    // language entry further down lacks the bit, so it leads to a data entry.
    Put32(image, r + 20, 0x80000000u | kNameDirectory);
    Put16(image, r + kNameDirectory + 14, 1);
    Put32(image, r + kNameDirectory + 16, 1);
    Put32(image, r + kNameDirectory + 20, 0x80000000u | kLanguageDirectory);
    Put16(image, r + kLanguageDirectory + 14, 1);
    Put32(image, r + kLanguageDirectory + 16, 0x409);
    Put32(image, r + kLanguageDirectory + 20, kDataEntry);
    // Unlike the offsets in the directories, this is an image address: 0x1000 + 0x58 = 0x1058,
    // which is file offset 0x258.
    Put32(image, r + kDataEntry, kResourceRva + kVersionInfo);
    Put32(image, r + kDataEntry + 4, kVersionInfoSize);

    const std::size_t v = r + kVersionInfo;
    Put16(image, v, kVersionInfoSize);
    Put16(image, v + 2, 52);
    const char key[] = "VS_VERSION_INFO";
    // sizeof includes the terminating zero, so 16 UTF-16 units are written. They end at 6 + 32 =
    // 38, and alignment to four bytes puts the fixed part at 40.
    for (std::size_t i = 0; i < sizeof key; ++i) {
        Put16(image, v + 6 + 2 * i, static_cast<unsigned char>(key[i]));
    }
    const std::size_t fixed = v + 40;
    Put32(image, fixed, 0xFEEF04BD);
    Put32(image, fixed + 4, 0x00010000);
    Put32(image, fixed + 8, version.fileVersionMS);
    Put32(image, fixed + 12, version.fileVersionLS);
    Put32(image, fixed + 16, version.productVersionMS);
    Put32(image, fixed + 20, version.productVersionLS);
    return image;
}

const VnFileVersion kVersion{0x00010002, 0x00030004, 0x00050006, 0x00070008};

struct ImageCase {
    const char* rule;
    bool pe32Plus;
    // Runs on the finished image and changes it in place; an empty lambda leaves it valid.
    std::function<void(Bytes&)> spoil;
    bool readable;
};

// The refused images start from a valid one, so the named change is what decides the result.
// Offsets of kPeHeader + 24 reach the optional header, past the 4-byte signature and the 20-byte
// file header. Several values are huge so that offset arithmetic which wraps at 32 bits would land
// back inside the image.
const ImageCase kImageCases[] = {
    {"PE32+", true, [](Bytes&) {}, true},
    {"PE32", false, [](Bytes&) {}, true},
    {"no MZ", true, [](Bytes& b) { b[0] = 'X'; }, false},
    {"no PE signature", true, [](Bytes& b) { b[kPeHeader] = 'X'; }, false},
    {"PE header beyond the end", true, [](Bytes& b) { Put32(b, 0x3C, 0xFFFFFFF0u); }, false},
    {"unknown optional header", true, [](Bytes& b) { Put16(b, kPeHeader + 24, 0x999); }, false},
    {"too few directories", true, [](Bytes& b) { Put32(b, kPeHeader + 24 + 108, 2); }, false},
    {"no resource directory", true, [](Bytes& b) { Put32(b, kPeHeader + 24 + 112 + 16, 0); }, false},
    {"huge section count", true, [](Bytes& b) { Put16(b, kPeHeader + 6, 0xFFFF); }, false},
    {"no version type", true, [](Bytes& b) { Put32(b, kRawResources + 16, 3); }, false},
    {"type entry is no directory", true, [](Bytes& b) { Put32(b, kRawResources + 20, kNameDirectory); }, false},
    {"data entry is a directory", true,
     [](Bytes& b) { Put32(b, kRawResources + kLanguageDirectory + 20, 0x80000000u | kDataEntry); }, false},
    {"directory loop", true,
     [](Bytes& b) { Put32(b, kRawResources + kNameDirectory + 20, 0x80000000u | kNameDirectory); }, false},
    {"data outside the section", true, [](Bytes& b) { Put32(b, kRawResources + kDataEntry, 0x7FFFFFF0u); }, false},
    {"data size beyond the section", true, [](Bytes& b) { Put32(b, kRawResources + kDataEntry + 4, 0x10000); }, false},
    {"wrong key", true, [](Bytes& b) { b[kRawResources + kVersionInfo + 6] = 'X'; }, false},
    {"wrong fixed signature", true, [](Bytes& b) { b[kRawResources + kVersionInfo + 40] = 0; }, false},
    {"short data", true, [](Bytes& b) { Put32(b, kRawResources + kDataEntry + 4, 60); }, false},
    {"a type named by a string is no version", true,
     [](Bytes& b) {
         // Turns the id entry into a named one. The low bits still hold 16, so a reader that
         // ignores the high bit would take it for the version type.
         Put16(b, kRawResources + 12, 1);
         Put16(b, kRawResources + 14, 0);
         Put32(b, kRawResources + 16, 0x80000000u | 16);
     },
     false},
};

class PeVersion : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PeVersion, ReadsOnlySoundImages)
{
    const ImageCase& c = GetParam();
    Bytes image = BuildImage(c.pe32Plus, kVersion);
    c.spoil(image);
    // Starts with ones, so a failed parse must clear the result and not merely leave it alone.
    VnFileVersion version{1, 1, 1, 1};
    EXPECT_EQ(VnParsePeVersion(image.data(), image.size(), version), c.readable) << c.rule;
    const VnFileVersion expected = c.readable ? kVersion : VnFileVersion{};
    EXPECT_EQ(version.fileVersionMS, expected.fileVersionMS) << c.rule;
    EXPECT_EQ(version.fileVersionLS, expected.fileVersionLS) << c.rule;
    EXPECT_EQ(version.productVersionMS, expected.productVersionMS) << c.rule;
    EXPECT_EQ(version.productVersionLS, expected.productVersionLS) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Images, PeVersion, ::testing::ValuesIn(kImageCases));

TEST(PeVersionFile, EveryTruncationFailsCleanly)
{
    const Bytes image = BuildImage(true, kVersion);
    // 512 + 88 + 92 = 692 bytes. The section header claims data up to 1024, yet a file that ends
    // right after the version data must still parse.
    const std::size_t needed = kRawResources + kVersionInfo + kVersionInfoSize;
    for (std::size_t size = 0; size < needed; ++size) {
        VnFileVersion version;
        EXPECT_FALSE(VnParsePeVersion(image.data(), size, version)) << size;
    }
    VnFileVersion version;
    EXPECT_TRUE(VnParsePeVersion(image.data(), needed, version));
}

TEST(PeVersionFile, FromDisk)
{
    CVnTestFolder folder;
    const Bytes image = BuildImage(false, kVersion);
    // The string is built from iterators because the image is full of zero bytes, at which a C
    // string would end.
    VnWriteTestFile(folder.File("prog.exe"), std::string(image.begin(), image.end()));
    VnWriteTestFile(folder.File("readme.txt"), "MZ but not a program");

    VnFileVersion version;
    // The backslash also checks that a Windows path is accepted.
    EXPECT_TRUE(VnGetFileVersion(folder.Path() + "\\prog.exe", version));
    EXPECT_EQ(version.productVersionMS, kVersion.productVersionMS);
    EXPECT_FALSE(VnGetFileVersion(folder.File("readme.txt"), version));
    // The same variable held a version from the successful read, so failure must reset it.
    EXPECT_EQ(version.productVersionMS, 0u);
    EXPECT_FALSE(VnGetFileVersion(folder.File("missing.exe"), version));
    EXPECT_FALSE(VnGetFileVersion(folder.Path(), version));
}

// A DLL linked by the mingw binutils from a resource script, as a real build would make it.
TEST(PeVersionFile, LinkedByMingwBinutils)
{
    // The shell returns nonzero when either tool is absent, and the test is then skipped, not
    // failed.
    if (std::system("command -v x86_64-w64-mingw32-windres >/dev/null && command -v x86_64-w64-mingw32-ld >/dev/null") != 0) {
        GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    }
    CVnTestFolder folder;
    VnWriteTestFile(folder.File("v.rc"), "1 VERSIONINFO\nFILEVERSION 1,2,3,4\nPRODUCTVERSION 5,6,7,8\n"
                                         "BEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040704b0\"\n  BEGIN\n"
                                         "   VALUE \"ProductName\", \"Test\"\n  END\n END\nEND\n");
    // With cat as preprocessor the script passes through unchanged and no C compiler is needed.
    // The DLL holds no code, hence the entry address 0. The && chain makes a failure of any step
    // the result of the whole command.
    const std::string command = "cd '" + folder.Path() + "' && x86_64-w64-mingw32-windres --preprocessor=cat v.rc -O coff -o v.o"
                                " && x86_64-w64-mingw32-ld --dll -e 0 -o v.dll v.o";
    ASSERT_EQ(std::system(command.c_str()), 0);
    VnFileVersion version;
    ASSERT_TRUE(VnGetFileVersion(folder.File("v.dll"), version));
    // Each 32-bit half packs two numbers, the first in the high word: 1,2 gives 0x00010002.
    EXPECT_EQ(version.fileVersionMS, 0x00010002u);
    EXPECT_EQ(version.fileVersionLS, 0x00030004u);
    EXPECT_EQ(version.productVersionMS, 0x00050006u);
    EXPECT_EQ(version.productVersionLS, 0x00070008u);
}

} // namespace
