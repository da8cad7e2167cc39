// Every input the fuzzers kept under fuzz/regressions/, replayed through the
// same checks, and a few hundred fixed random inputs of each kind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fuzz/checks.hpp"
#include "support/terrain.hpp"

namespace vellara {
namespace {

namespace fs = std::filesystem;
using Check = std::optional<std::string> (*)(const std::uint8_t*, std::size_t);

Check check_for(const std::string& harness) {
    if (harness == "header") return &fuzz::check_header;
    if (harness == "raster") return &fuzz::check_raster;
    return harness == "run" ? &fuzz::check_run : &fuzz::check_command;
}

TEST(FuzzRegressions, EveryKeptInputPasses) {
    for (const std::string harness : {"header", "run", "command", "raster"}) {
        const fs::path folder = fs::path(VELLARA_FUZZ_REGRESSIONS) / harness;
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
            const auto broken = check_for(harness)(bytes.data(), bytes.size());
            EXPECT_FALSE(broken) << entry.path() << ": " << *broken;
        }
    }
}

// Random bytes with fixed seeds: headers of every kind, and small grids
// whose first bytes pick counts, cell size, the three numbers and threads.
TEST(FuzzProperties, HoldOnFixedRandomInputs) {
    testing::Random random(20261222);
    for (int k = 0; k < 2000; ++k) {
        std::vector<std::uint8_t> bytes(random.below(521));
        for (auto& b : bytes) b = std::uint8_t(random.next());
        const auto broken = fuzz::check_header(bytes.data(), bytes.size());
        ASSERT_FALSE(broken) << "header input " << k << ": " << *broken;
    }
    for (int k = 0; k < 60; ++k) {
        std::vector<std::uint8_t> bytes(7 + random.below(1200));
        for (auto& b : bytes) b = std::uint8_t(random.next());
        // Mostly smooth terrain: the cell selectors below 200 are steps.
        for (std::size_t at = 7; at < bytes.size(); ++at)
            if (random.below(4) != 0) bytes[at] = std::uint8_t(90 + random.below(21));
        const auto broken = fuzz::check_run(bytes.data(), bytes.size());
        ASSERT_FALSE(broken) << "run input " << k << ": " << *broken;
    }
    // Geosoft files: the real small grids with bytes changed here and there,
    // so that most inputs get past the first checks.
    std::vector<std::vector<std::uint8_t>> grids;
    for (const char* name : {"om_float.grd", "reject/om_byte.grd", "reject/om_short.grd", "reject/om_compress.grd",
                             "reject/om_order.grd", "reject/om_double.grd"}) {
        std::ifstream in(std::string(VELLARA_TEST_GRIDS) + "/" + name, std::ios::binary);
        grids.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    for (int k = 0; k < 300; ++k) {
        std::vector<std::uint8_t> bytes = grids[random.below(grids.size())];
        const std::size_t changes = 1 + random.below(6);
        for (std::size_t c = 0; c < changes && !bytes.empty(); ++c) {
            // Mostly the header and the block table, where the layout lives.
            const std::size_t at =
                random.below(2) ? random.below(std::min<std::size_t>(bytes.size(), 600)) : random.below(bytes.size());
            bytes[at] = std::uint8_t(random.next());
        }
        if (random.below(5) == 0) bytes.resize(random.below(bytes.size() + 1));
        const auto broken = fuzz::check_raster(bytes.data(), bytes.size());
        ASSERT_FALSE(broken) << "raster input " << k << ": " << *broken;
    }
    // Command lines: mostly words of the vocabulary, now and then raw text.
    for (int k = 0; k < 400; ++k) {
        std::vector<std::uint8_t> bytes(1 + random.below(12));
        for (auto& b : bytes) b = std::uint8_t(random.below(8) == 0 ? 0xFF : random.below(255));
        // Most runs start with an input and an output, as users type them.
        if (random.below(3) != 0 && bytes.size() >= 2)
            bytes[0] = std::uint8_t(random.below(5)), bytes[1] = std::uint8_t(5 + random.below(14));
        const auto broken = fuzz::check_command(bytes.data(), bytes.size());
        ASSERT_FALSE(broken) << "command input " << k << ": " << *broken;
    }
}

}  // namespace
}  // namespace vellara
