// Input layout (bytes missing at the end read as zero):
//   0      NE selector: NE = byte % 67 - 2  (-2 .. 64)
//   1      NV selector: NV = byte % 67 - 2
//   2      DE selector (table below, or 8 raw bytes following)
//   3..5   slope, rate and width selectors (table below, or 4 raw bytes following each)
//   6      threads - 1 (low two bits)
//   then one selector per cell, in file order: a step from the previous value,
//   no-data, NaN, +-infinity, or 4 raw bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "driver/number_warnings.hpp"
#include "driver/run.hpp"
#include "fuzz/checks.hpp"
#include "shaping/numeric.hpp"
#include "shaping/reference.hpp"
#include "support/recording.hpp"

namespace vellara::fuzz {

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // The next 4 (float) or 8 (double) bytes, little-endian.
    template <class T>
    T raw() {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < sizeof(T); ++k) bits |= std::uint64_t(byte()) << (8 * k);
        if constexpr (sizeof(T) == 4)
            return std::bit_cast<T>(std::uint32_t(bits));
        else
            return std::bit_cast<T>(bits);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double pick_de(Bytes& in) {
    static constexpr std::array<double, 12> table{25.0, 1.0,  0.1,   0.00982, 0.0,   -25.0,
                                                  kNaN, kInf, 1e-30, 1e30,    1e-50, 5.0};
    const std::uint8_t s = in.byte();
    if (s < 240) return table[s % table.size()];
    return in.raw<double>();
}

float pick_number(Bytes& in) {
    static constexpr std::array<float, 16> table{5.0f,        0.5f,         2000.0f, 0.0f,   -2.0f,  float(kNaN),
                                                 float(kInf), -float(kInf), 1e30f,   1e-30f, 100.0f, 1.0f,
                                                 10.0f,       25.0f,        -0.0f,   60.0f};
    const std::uint8_t s = in.byte();
    if (s < 224) return table[s % table.size()];
    return in.raw<float>();
}

using testing::RecordingHost;

// A folder of this process's own for the two files, removed at exit.
const std::filesystem::path& scratch() {
    struct Folder {
        Folder() : path(std::filesystem::temp_directory_path() / ("vellara-fuzz-" + std::to_string(::getpid()))) {
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
    };
    static const Folder folder;
    return folder.path;
}

bool same_bytes(const void* a, const void* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

std::vector<char> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<std::string> check_run(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const std::int32_t ne = std::int32_t(in.byte() % 67) - 2;
    const std::int32_t nv = std::int32_t(in.byte() % 67) - 2;
    const double de = pick_de(in);
    RUN_PARAMETERS parameters;
    parameters.slope = pick_number(in);
    parameters.rate_of_change = pick_number(in);
    parameters.valley_width = pick_number(in);
    const int threads = 1 + (in.byte() & 3);

    // The file: a header with a pattern in the copied bytes, then the values.
    std::array<std::byte, GRID_HEADER_SIZE> raw{};
    for (std::size_t k = 28; k < raw.size(); ++k) raw[k] = std::byte((k * 131 + 7) & 0xFF);
    auto put = [&](std::size_t at, auto value) { std::memcpy(raw.data() + at, &value, sizeof(value)); };
    put(0, std::int32_t(4));
    put(4, std::int32_t(2));
    put(8, ne);
    put(12, nv);
    put(16, std::int32_t(1));
    put(20, de);
    const std::size_t cells = ne > 0 && nv > 0 ? std::size_t(ne) * std::size_t(nv) : 0;
    std::vector<float> file_values(cells);
    float previous = 100.0f;
    for (float& v : file_values) {
        const std::uint8_t s = in.byte();
        if (s < 200) {
            v = float(double(previous) + (double(s) - 100.0) * 0.25);
            previous = v;
        } else if (s < 215) {
            v = DUMMY_VALUE;
        } else if (s < 222) {
            v = float(kNaN);
        } else if (s < 226) {
            v = float(kInf);
        } else if (s < 230) {
            v = -float(kInf);
        } else {
            v = in.raw<float>();
        }
    }
    const auto input_path = scratch() / "in.grd", output_path = scratch() / "out.grd";
    {
        std::ofstream out(input_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
        if (cells > 0)
            out.write(reinterpret_cast<const char*>(file_values.data()), std::streamsize(cells * sizeof(float)));
        if (!out) return "the test could not write its input file";
    }
    RUN_PARAMETERS::set_path(parameters.input_path, input_path.string());
    RUN_PARAMETERS::set_path(parameters.output_path, output_path.string());

    RecordingHost host;
    RunOptions options;
    options.threads = threads;
    const RunResult result = run_grid(parameters, host, options);
    const std::vector<char> written = slurp(output_path);
    const std::vector<char> input_after = slurp(input_path);
    if (input_after.size() != GRID_HEADER_SIZE + cells * 4 ||
        !same_bytes(input_after.data(), raw.data(), GRID_HEADER_SIZE) ||
        !same_bytes(input_after.data() + GRID_HEADER_SIZE, file_values.data(), cells * 4))
        return "the input file changed";

    const GRID_HEADER header = GRID_HEADER::from_bytes(raw);
    if (!is_accepted(header, std::int64_t(GRID_HEADER_SIZE + cells * 4))) {
        // A negative count with the other positive: 512 bytes never fit 512 - 4 |NE NV|.
        if (result.outcome != RunOutcome::Rejected) return "a grid that does not fit its length was not rejected";
        if (host.lines != std::vector<std::string>{" The grid element must be of floating type",
                                                   " stored with KX = 1 and non-compressed"})
            return "a rejected grid did not give the two lines";
        if (!written.empty()) return "a rejected grid left output";
        return std::nullopt;
    }
    if (result.outcome != RunOutcome::Written) return "an accepted grid was not written";
    if (!host.lines.empty()) return "a written grid gave message lines";
    if (!result.derived) return "no derived values";
    (void)suspicious_numbers(header, *result.derived, parameters);

    // The plain passes on the same values, in the grid array's layout.
    const std::int32_t gnv = cells ? nv : 0, gne = cells ? ne : 0;
    std::vector<float> expected(cells);
    for (std::size_t i = 0; i < std::size_t(gnv); ++i)
        for (std::size_t j = 0; j < std::size_t(gne); ++j)
            expected[i + j * std::size_t(gnv)] = file_values[i * std::size_t(gne) + j];
    const std::size_t longest = std::size_t(std::max({gne, gnv, 1}));
    std::vector<float> w1(longest), w2(longest), w3(longest);
    // Which NaN a product of NaNs gives depends on the order of its operands,
    // which the compiler may choose; every NaN limits alike (not at all).
    const float S = float(double(parameters.slope) * de / 100.0), run_S = result.derived->max_height_step;
    if (!same_bits(run_S, S) && !(std::isnan(run_S) && std::isnan(S)))
        return "the maximum height step is not slope x DE / 100";
    const SmoothingParameters limits{parameters.rate_of_change, run_S, 15, DUMMY_VALUE};
    float base = 0.0f;
    for (int round = 0; round < 2; ++round) {
        reference::FILROW(expected, gnv, gne, w1, limits, base, nullptr);
        base += 25.0f;
        reference::FILCOL(expected, gnv, gne, w1, limits, base, nullptr);
        base += 25.0f;
    }
    const bool valleys = parameters.valley_width > 0.0f;
    if (valleys) {
        // Windows as wide as a profile or wider fit nowhere, so the plain
        // passes may stop at the longest profile (they would loop up to 2^31).
        const std::int32_t width = std::min(result.derived->width_in_cells, std::int32_t(longest));
        const ValleyParameters v{width, 2};
        reference::FILL_VALLEY_ROW(expected, gnv, gne, w1, w2, w3, v, 0.0f, nullptr);
        reference::FILL_VALLEY_COL(expected, gnv, gne, w1, w2, w3, v, 50.0f, nullptr);
    }

    if (written.size() != GRID_HEADER_SIZE + cells * 4) return "the output has the wrong length";
    if (!same_bytes(written.data(), raw.data(), GRID_HEADER_SIZE)) return "the output header differs";
    for (std::size_t i = 0; i < std::size_t(gnv); ++i)
        for (std::size_t j = 0; j < std::size_t(gne); ++j) {
            float out_value;
            std::memcpy(&out_value, written.data() + GRID_HEADER_SIZE + 4 * (i * std::size_t(gne) + j), 4);
            const float before = file_values[i * std::size_t(gne) + j];
            const float plain = expected[i + j * std::size_t(gnv)];
            if (!same_bits(out_value, plain))
                return "cell (" + std::to_string(i) + ", " + std::to_string(j) + ") differs from the plain passes";
            if (before == DUMMY_VALUE && !same_bits(out_value, before)) return "a no-data cell changed";
            if (!std::isnan(before) && !(double(out_value) >= double(before))) return "a value was lowered";
        }

    // One window per stage; each bar only moves forward and ends full.
    const std::size_t windows = valleys ? 2 : 1;
    if (host.windows.size() != windows) return "wrong number of progress windows";
    for (const auto& positions : host.windows) {
        if (!std::is_sorted(positions.begin(), positions.end())) return "a progress bar moved back";
        if (cells > 0 && (positions.empty() || positions.back() != 100)) return "a progress bar did not end at 100";
        if (!positions.empty() && (positions.front() < 0 || positions.back() > 100)) return "a bar left 0..100";
    }
    return std::nullopt;
}

}  // namespace vellara::fuzz
