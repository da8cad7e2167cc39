#include "raster/geosoft_header.hpp"

#include <bit>

namespace vellara::geosoft {

std::uint32_t get_u32(const std::byte* at) {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value |= std::uint32_t(std::to_integer<std::uint8_t>(at[k])) << (8 * k);
    return value;
}

std::uint64_t get_u64(const std::byte* at) {
    std::uint64_t value = 0;
    for (int k = 0; k < 8; ++k) value |= std::uint64_t(std::to_integer<std::uint8_t>(at[k])) << (8 * k);
    return value;
}

double get_f64(const std::byte* at) { return std::bit_cast<double>(get_u64(at)); }

void put_u32(std::byte* at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) at[k] = std::byte((value >> (8 * k)) & 0xFFu);
}

void put_u64(std::byte* at, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) at[k] = std::byte((value >> (8 * k)) & 0xFFu);
}

void put_f32(std::byte* at, float value) { put_u32(at, std::bit_cast<std::uint32_t>(value)); }
void put_f64(std::byte* at, double value) { put_u64(at, std::bit_cast<std::uint64_t>(value)); }

Fields decode(const GRID_HEADER& header) {
    const std::byte* h = header.bytes.data();
    Fields f;
    f.ES = get_i32(h + offset::ES);
    f.SF = get_i32(h + offset::SF);
    f.NE = get_i32(h + offset::NE);
    f.NV = get_i32(h + offset::NV);
    f.KX = get_i32(h + offset::KX);
    f.DE = get_f64(h + offset::DE);
    f.DV = get_f64(h + offset::DV);
    f.X0 = get_f64(h + offset::X0);
    f.Y0 = get_f64(h + offset::Y0);
    f.ROT = get_f64(h + offset::ROT);
    f.ZBASE = get_f64(h + offset::ZBASE);
    f.ZMULT = get_f64(h + offset::ZMULT);
    return f;
}

std::string ElementType::describe() const {
    const std::string size = std::to_string(bytes) + "-byte ";
    switch (kind) {
        case Kind::Unsigned:
            return size + "unsigned integers";
        case Kind::Signed:
            return size + "signed integers";
        case Kind::Float:
            return size + "floats";
    }
    return size + "values";
}

std::optional<ElementType> element_type(std::int32_t sf, std::int32_t bytes) {
    using Kind = ElementType::Kind;
    // The dummies are the published ones: the most negative value but one
    // for signed integers (so that the range is symmetric), the largest value
    // for unsigned ones, -1e32 for both float widths. The real files bear them
    // out (om_byte, om_short, om_long: SF 1, signed, 655 dummies each).
    if (sf == 0) {
        if (bytes == 1) return ElementType{Kind::Unsigned, 1, 255.0};
        if (bytes == 2) return ElementType{Kind::Unsigned, 2, 65535.0};
        if (bytes == 4) return ElementType{Kind::Unsigned, 4, 4294967295.0};
    } else if (sf == 1) {
        if (bytes == 1) return ElementType{Kind::Signed, 1, -127.0};
        if (bytes == 2) return ElementType{Kind::Signed, 2, -32767.0};
        if (bytes == 4) return ElementType{Kind::Signed, 4, -2147483647.0};
    } else if (sf == 2) {
        if (bytes == 4) return ElementType{Kind::Float, 4, -1.0e32};  // stored as the float nearest it
        if (bytes == 8) return ElementType{Kind::Float, 8, -1.0e32};
    }
    return std::nullopt;
}

}  // namespace vellara::geosoft
