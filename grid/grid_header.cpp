#include "grid/grid_header.hpp"

#include <bit>
#include <cstring>

namespace vellara {

namespace {

std::uint32_t read_u32_le(std::span<const std::byte, GRID_HEADER_SIZE> raw, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value |= std::uint32_t(std::to_integer<std::uint8_t>(raw[at + k])) << (8 * k);
    return value;
}

std::uint64_t read_u64_le(std::span<const std::byte, GRID_HEADER_SIZE> raw, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k) value |= std::uint64_t(std::to_integer<std::uint8_t>(raw[at + k])) << (8 * k);
    return value;
}

std::int32_t read_i32_le(std::span<const std::byte, GRID_HEADER_SIZE> raw, std::size_t at) {
    return std::bit_cast<std::int32_t>(read_u32_le(raw, at));
}

}  // namespace

GRID_HEADER GRID_HEADER::from_bytes(std::span<const std::byte, GRID_HEADER_SIZE> raw) {
    GRID_HEADER h;
    std::memcpy(h.bytes.data(), raw.data(), GRID_HEADER_SIZE);
    h.ES = read_i32_le(raw, header_offset::ES);
    h.SF = read_i32_le(raw, header_offset::SF);
    h.NE = read_i32_le(raw, header_offset::NE);
    h.NV = read_i32_le(raw, header_offset::NV);
    h.KX = read_i32_le(raw, header_offset::KX);
    h.DE = std::bit_cast<double>(read_u64_le(raw, header_offset::DE));
    return h;
}

__int128 expected_file_length(const GRID_HEADER& header) {
    return __int128(GRID_HEADER_SIZE) + __int128(4) * __int128(header.NE) * __int128(header.NV);
}

bool is_accepted(const GRID_HEADER& header, std::int64_t file_length) {
    return header.SF == 2 && header.KX == 1 && __int128(file_length) == expected_file_length(header);
}

std::size_t cell_count(std::int32_t nv, std::int32_t ne) {
    if (nv <= 0 || ne <= 0) return 0;
    return std::size_t(nv) * std::size_t(ne);
}

}  // namespace vellara
