/*
 * Assembles integers from single bytes by shifting, lowest byte first, and passes signed and
 * floating-point values through the unsigned functions as bare bit patterns, so neither alignment
 * nor the host's byte order matters.
 */
#pragma once
// Little-endian values in a byte buffer, read and written byte by byte, so
// that a file's bytes mean the same on any machine.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vellara {

// Bytes 01 02 00 00 give 1 + (2 << 8) = 513. Four bytes must be readable at the pointer.
inline std::uint32_t get_u32(const std::byte* at) {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value |= std::uint32_t(std::to_integer<std::uint8_t>(at[k])) << (8 * k);
    return value;
}
inline std::uint64_t get_u64(const std::byte* at) {
    std::uint64_t value = 0;
    // Widened before the shift, which reaches 56 bits and would be undefined on a 32-bit operand.
    for (int k = 0; k < 8; ++k) value |= std::uint64_t(std::to_integer<std::uint8_t>(at[k])) << (8 * k);
    return value;
}
inline std::int32_t get_i32(const std::byte* at) { return std::bit_cast<std::int32_t>(get_u32(at)); }
inline double get_f64(const std::byte* at) { return std::bit_cast<double>(get_u64(at)); }

inline void put_u32(std::byte* at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) at[k] = std::byte((value >> (8 * k)) & 0xFFu);
}
inline void put_u64(std::byte* at, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) at[k] = std::byte((value >> (8 * k)) & 0xFFu);
}
inline void put_i32(std::byte* at, std::int32_t value) { put_u32(at, std::bit_cast<std::uint32_t>(value)); }
// 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
inline void put_f32(std::byte* at, float value) { put_u32(at, std::bit_cast<std::uint32_t>(value)); }
inline void put_f64(std::byte* at, double value) { put_u64(at, std::bit_cast<std::uint64_t>(value)); }

}  // namespace vellara
