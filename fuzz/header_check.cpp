/*
 * Decodes the header and applies its length rule a second way, then compares the results with
 * GRID_HEADER, expected_file_length, is_accepted and cell_count. Fields are checked against
 * signed_field first, because the later length checks use them. length_fits then gives the verdict
 * is_accepted must match, for the given length and for lengths at the edges of the rule.
 */
#include <array>
#include <cstring>
#include <limits>

#include "fuzz/checks.hpp"
#include "grid/grid_header.hpp"

namespace vellara::fuzz {

namespace {

std::int64_t signed_field(const std::array<std::byte, GRID_HEADER_SIZE>& raw, std::size_t at, int bytes) {
    std::uint64_t u = 0;
    for (int k = bytes - 1; k >= 0; --k) u = (u << 8) | std::to_integer<std::uint64_t>(raw[at + std::size_t(k)]);
    // Narrowing to 32 bits first extends the sign: FF FF FF FF gives -1, not 4294967295.
    if (bytes == 4) return std::int64_t(std::int32_t(std::uint32_t(u)));
    return std::int64_t(u);
}

// The exact length rule in a form other than the one under test: the magnitude
// of NE x NV in 64 unsigned bits (at most 2^62) and its sign kept apart.
bool length_fits(std::int64_t ne, std::int64_t nv, std::int64_t length) {
    // A zero count makes the product zero whatever the other sign, so -5 x 0 needs exactly 512
    // bytes.
    const bool negative = (ne < 0) != (nv < 0) && ne != 0 && nv != 0;
    const std::uint64_t magnitude = std::uint64_t(ne < 0 ? -ne : ne) * std::uint64_t(nv < 0 ? -nv : nv);
    // 512 + 4m or 512 - 4m, compared as m so that nothing can overflow.
    if (!negative) {
        if (length < 512) return false;
        const std::uint64_t rest = std::uint64_t(length) - 512;
        return rest % 4 == 0 && rest / 4 == magnitude;
    }
    // A negative product shortens the length: NE = -2, NV = 3 fits 488, since (512 - 488) / 4 = 6.
    if (length >= 512) return false;
    const std::uint64_t rest = std::uint64_t(512) - std::uint64_t(length);  // modulo 2^64: exact here
    return rest % 4 == 0 && rest / 4 == magnitude;
}

}  // namespace

std::optional<std::string> check_header(const std::uint8_t* data, std::size_t size) {
    std::uint64_t length_bits = 0;
    for (std::size_t k = 0; k < 8 && k < size; ++k) length_bits |= std::uint64_t(data[k]) << (8 * k);
    const std::int64_t given_length = std::int64_t(length_bits);
    std::array<std::byte, GRID_HEADER_SIZE> raw{};
    if (size > 8) std::memcpy(raw.data(), data + 8, std::min(size - 8, GRID_HEADER_SIZE));

    const GRID_HEADER h = GRID_HEADER::from_bytes(raw);
    if (h.bytes != raw) return "the header block is not kept as read";
    if (h.ES != signed_field(raw, 0, 4) || h.SF != signed_field(raw, 4, 4) || h.NE != signed_field(raw, 8, 4) ||
        h.NV != signed_field(raw, 12, 4) || h.KX != signed_field(raw, 16, 4))
        return "an integer field is not decoded little-endian at its offset";
    // Compared as bits, since a NaN cell size would not equal itself.
    std::uint64_t de_bits = 0;
    std::memcpy(&de_bits, &h.DE, 8);
    if (std::int64_t(de_bits) != signed_field(raw, 20, 8)) return "DE is not decoded little-endian at offset 20";

    const __int128 expected = expected_file_length(h);
    if (expected != __int128(512) + __int128(4) * h.NE * h.NV) return "expected_file_length is not 512 + 4 NE NV";

    // The given length, the lengths around the expected one and the special
    // values a file system can report.
    std::array<std::int64_t, 9> lengths{
        given_length, -1, 0, 511, 512, std::numeric_limits<std::int64_t>::max(), 0, 0, 0};
    std::size_t count = 6;
    for (int delta = -1; delta <= 1; ++delta) {
        const __int128 near = expected + delta;
        // Two counts of -2^31 give 2^64 + 512, which no 64-bit length can hold, so such neighbours
        // are left out.
        if (near >= std::numeric_limits<std::int64_t>::min() && near <= std::numeric_limits<std::int64_t>::max())
            lengths[count++] = std::int64_t(near);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t length = lengths[k];
        const bool rule = h.SF == 2 && h.KX == 1 && length_fits(h.NE, h.NV, length);
        if (is_accepted(h, length) != rule)
            return "is_accepted disagrees with the exact rule for length " + std::to_string(length);
        if (!rule) continue;
        // The length rule alone lets negative counts through: NE = -2, NV = -3 fits 536 bytes, yet
        // cell_count must give 0.
        const std::size_t cells = cell_count(h.NV, h.NE);
        if (h.NE > 0 && h.NV > 0) {
            if (__int128(cells) * 4 + 512 != __int128(length)) return "cell_count does not match the length";
        } else if (cells != 0) {
            return "a grid with a count of zero or less has cells";
        }
    }
    if (is_accepted(h, -1)) return "an unknown length (-1) is accepted";
    return std::nullopt;
}

}  // namespace vellara::fuzz
