// Replays the condition fuzzer's seed corpus through its entry point, so the target keeps
// building and its seeds keep passing in every normal test run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ConditionCorpusTest, EverySeedRunsCleanly)
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VN_CONDITION_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
            << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}

} // namespace
