/*
 * Decodes a grid's header block and, from the decoded counts, works out the file length to accept
 * and the number of cells to hold in memory.
 */
#include "grid/grid_header.hpp"

#include <cstring>

#include "grid/little_endian.hpp"

namespace vellara {

GRID_HEADER GRID_HEADER::from_bytes(std::span<const std::byte, GRID_HEADER_SIZE> raw) {
    GRID_HEADER h;
    std::memcpy(h.bytes.data(), raw.data(), GRID_HEADER_SIZE);
    h.ES = get_i32(raw.data() + header_offset::ES);
    h.SF = get_i32(raw.data() + header_offset::SF);
    h.NE = get_i32(raw.data() + header_offset::NE);
    h.NV = get_i32(raw.data() + header_offset::NV);
    h.KX = get_i32(raw.data() + header_offset::KX);
    h.DE = get_f64(raw.data() + header_offset::DE);
    return h;
}

// Two counts of -2^31 give 2^64 + 512, beyond 64 bits, hence the widening before each
// multiplication.
__int128 expected_file_length(const GRID_HEADER& header) {
    return __int128(GRID_HEADER_SIZE) + __int128(4) * __int128(header.NE) * __int128(header.NV);
}

bool is_accepted(const GRID_HEADER& header, std::int64_t file_length) {
    return header.SF == 2 && header.KX == 1 && __int128(file_length) == expected_file_length(header);
}

// The signs are tested before multiplying: -3 and -4 would otherwise pass as 12 cells.
std::size_t cell_count(std::int32_t nv, std::int32_t ne) {
    if (nv <= 0 || ne <= 0) return 0;
    return std::size_t(nv) * std::size_t(ne);
}

}  // namespace vellara
