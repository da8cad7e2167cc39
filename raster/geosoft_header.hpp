#pragma once
// The whole 512-byte header of a Geosoft binary grid, decoded field by field,
// and the storage types its values can have. Every field is little-endian and
// is read and written byte by byte, whatever the machine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "grid/grid_header.hpp"
#include "grid/little_endian.hpp"

namespace vellara::geosoft {

namespace offset {
inline constexpr std::size_t ES = 0, SF = 4, NE = 8, NV = 12, KX = 16;
inline constexpr std::size_t DE = 20, DV = 28, X0 = 36, Y0 = 44, ROT = 52, ZBASE = 60, ZMULT = 68;
inline constexpr std::size_t LABEL = 76, MAPNO = 124, PROJ = 140, UNITX = 144, UNITY = 148, UNITZ = 152;
inline constexpr std::size_t NVPTS = 156, ZMIN = 160, ZMAX = 164, ZMED = 168, ZMEAN = 172, ZVAR = 176, PRCS = 184;
inline constexpr std::size_t USER = 188;
}  // namespace offset

// ES of a compressed grid is this plus the element size.
inline constexpr std::int32_t COMPRESSED_ES = 1024;

struct Fields {
    std::int32_t ES = 0, SF = 0, NE = 0, NV = 0, KX = 0;
    double DE = 0, DV = 0, X0 = 0, Y0 = 0, ROT = 0, ZBASE = 0, ZMULT = 0;
};
Fields decode(const GRID_HEADER& header);

// Little-endian access to a header block (or any byte buffer).
using vellara::get_f64;
using vellara::get_i32;
using vellara::get_u32;
using vellara::get_u64;
using vellara::put_f32;
using vellara::put_f64;
using vellara::put_i32;
using vellara::put_u32;
using vellara::put_u64;

// How one stored value is held.
struct ElementType {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Float;
    int bytes = 4;
    // The type's own no-data value, as the stored number.
    double dummy = -1.0e32;
    // "2-byte signed integers", "4-byte floats", ...
    std::string describe() const;
};

// The storage type for storage sign SF and element size `bytes` (ES without
// the compression flag): SF 0 unsigned and SF 1 signed integers of 1, 2 or 4
// bytes, SF 2 floats of 4 or 8 bytes. Nothing for any other combination.
std::optional<ElementType> element_type(std::int32_t sf, std::int32_t bytes);

}  // namespace vellara::geosoft
