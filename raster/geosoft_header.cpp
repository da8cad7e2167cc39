#include "raster/geosoft_header.hpp"

#include <bit>

namespace vellara::geosoft {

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
