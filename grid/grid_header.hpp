#pragma once
// The 512-byte header of a Geosoft binary grid, and the rule by which an input
// grid is accepted for processing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vellara {

inline constexpr std::size_t GRID_HEADER_SIZE = 512;

// The header block exactly as read. Only the fields below are decoded; the
// block itself is kept and written back unchanged.
struct GRID_HEADER {
    std::array<std::byte, GRID_HEADER_SIZE> bytes{};

    std::int32_t ES = 0;  // element size in bytes (never examined)
    std::int32_t SF = 0;  // storage type, 2 = floating point
    std::int32_t NE = 0;  // elements per vector
    std::int32_t NV = 0;  // number of vectors
    std::int32_t KX = 0;  // storage ordering, 1 = vectors are rows
    double DE = 0.0;      // element separation, ground units

    // Decodes the little-endian fields from a raw 512-byte block.
    static GRID_HEADER from_bytes(std::span<const std::byte, GRID_HEADER_SIZE> raw);
};

// Byte offsets of the decoded fields inside the header block.
namespace header_offset {
inline constexpr std::size_t ES = 0, SF = 4, NE = 8, NV = 12, KX = 16, DE = 20;
}

// The length in bytes that an uncompressed 4-byte grid with this header must
// have: 512 + 4 x NE x NV, exact for every pair of 32-bit counts.
__int128 expected_file_length(const GRID_HEADER& header);

// Acceptance rule: SF = 2, KX = 1 and the file length equals 512 + 4 x NE x NV
// exactly. A length of -1 stands for "size unknown" and is never accepted
// (no header can make the expected length negative).
bool is_accepted(const GRID_HEADER& header, std::int64_t file_length);

// Number of cells a grid with these counts holds in memory. Counts of zero or
// less hold no cell at all, whatever the sign of their product.
std::size_t cell_count(std::int32_t nv, std::int32_t ne);

}  // namespace vellara
