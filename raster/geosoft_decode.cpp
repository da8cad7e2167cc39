#include <bit>
#include <cmath>

#include "raster/geosoft_data.hpp"
#include "raster/narrow.hpp"

namespace vellara::geosoft {

namespace {

using raster_internal::to_float;

std::uint32_t byte_at(const std::byte* p, int k) { return std::to_integer<std::uint8_t>(p[k]); }

// Stored values, read little-endian byte by byte, as exact doubles.
double load_u8(const std::byte* p) { return double(byte_at(p, 0)); }
double load_i8(const std::byte* p) { return double(std::int8_t(std::uint8_t(byte_at(p, 0)))); }
double load_u16(const std::byte* p) { return double(std::uint16_t(byte_at(p, 0) | byte_at(p, 1) << 8)); }
double load_i16(const std::byte* p) { return double(std::int16_t(std::uint16_t(byte_at(p, 0) | byte_at(p, 1) << 8))); }
double load_u32(const std::byte* p) { return double(get_u32(p)); }
double load_i32(const std::byte* p) { return double(get_i32(p)); }
double load_f64(const std::byte* p) { return get_f64(p); }

// Calls `cell(stored bytes, destination)` for every value of `count` stored
// vectors, writing the engine's cells in an order that fills its columns.
template <class Cell>
void for_each_cell(const std::byte* raw, std::size_t first, std::size_t count, std::size_t elements, std::size_t bytes,
                   bool by_columns, GridArray& grid, Cell cell) {
    float* values = grid.values().data();
    if (by_columns) {
        // Stored vector v is engine column v: the stored order is the grid
        // array's own.
        float* out = values + first * elements;
        for (std::size_t k = 0; k < count * elements; ++k) cell(raw + k * bytes, out[k]);
        return;
    }
    const std::size_t nv = std::size_t(grid.nv());
    for (std::size_t e = 0; e < elements; ++e) {
        float* column = values + e * nv + first;
        for (std::size_t r = 0; r < count; ++r) cell(raw + (r * elements + e) * bytes, column[r]);
    }
}

}  // namespace

VectorDecoder::VectorDecoder(const ElementType& type, double zbase, double zmult, bool by_columns,
                             std::int32_t elements, GridArray& grid)
    : type_(type),
      zbase_(zbase),
      zmult_(zmult),
      identity_(zmult == 1.0 && zbase == 0.0),
      by_columns_(by_columns),
      elements_(elements),
      grid_(grid) {}

void VectorDecoder::decode(const std::byte* raw, std::size_t first, std::size_t count) {
    const std::size_t elements = std::size_t(elements_), bytes = std::size_t(type_.bytes);
    const double zbase = zbase_, zmult = zmult_;
    const bool identity = identity_;

    if (type_.kind == ElementType::Kind::Float && type_.bytes == 4) {
        // Unscaled floats are taken bit for bit (a -0 or a NaN payload
        // survives), as the plain reading takes them.
        for_each_cell(raw, first, count, elements, bytes, by_columns_, grid_, [&](const std::byte* p, float& out) {
            const float stored = std::bit_cast<float>(get_u32(p));
            if (stored == DUMMY_VALUE) {
                out = DUMMY_VALUE;
            } else {
                out = identity ? stored : to_float(double(stored) / zmult + zbase);
                if (std::isinf(out) && std::isfinite(stored)) ++overflowed_;
            }
        });
        return;
    }

    const double dummy = type_.dummy;
    auto run = [&](auto load) {
        for_each_cell(raw, first, count, elements, bytes, by_columns_, grid_, [&](const std::byte* p, float& out) {
            const double stored = load(p);
            if (stored == dummy) {
                out = DUMMY_VALUE;
            } else {
                out = to_float(identity ? stored : stored / zmult + zbase);
                if (std::isinf(out) && std::isfinite(stored)) ++overflowed_;
            }
        });
    };
    // One instance of the loop per type, so that the load is inlined.
    const bool is_signed = type_.kind == ElementType::Kind::Signed;
    if (type_.kind == ElementType::Kind::Float) {
        run([](const std::byte* p) { return load_f64(p); });
    } else if (type_.bytes == 1) {
        if (is_signed)
            run([](const std::byte* p) { return load_i8(p); });
        else
            run([](const std::byte* p) { return load_u8(p); });
    } else if (type_.bytes == 2) {
        if (is_signed)
            run([](const std::byte* p) { return load_i16(p); });
        else
            run([](const std::byte* p) { return load_u16(p); });
    } else {
        if (is_signed)
            run([](const std::byte* p) { return load_i32(p); });
        else
            run([](const std::byte* p) { return load_u32(p); });
    }
}

}  // namespace vellara::geosoft
