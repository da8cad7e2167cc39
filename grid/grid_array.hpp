#pragma once
// The whole grid in memory, in the transposed layout the passes work on: the
// value of vector i, element j (0-based) lies at i + j * NV, so a column
// profile is contiguous and the neighbours of a row profile lie NV apart.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace vellara {

inline constexpr float DUMMY_VALUE = -1.0e32f;

class GridArray {
public:
    GridArray() = default;

    // Allocates NV x NE values, uninitialised. Returns an empty array (and
    // ok() false) when the memory cannot be had; counts of zero or less give a
    // valid array of no cells.
    static GridArray allocate(std::int32_t nv, std::int32_t ne);

    bool ok() const { return ok_; }
    std::int32_t nv() const { return nv_; }
    std::int32_t ne() const { return ne_; }
    std::size_t size() const { return size_; }

    std::span<float> values() { return {data_.get(), size_}; }
    std::span<const float> values() const { return {data_.get(), size_}; }

    float& at(std::size_t vector, std::size_t element) { return data_[vector + element * std::size_t(nv_)]; }
    float at(std::size_t vector, std::size_t element) const { return data_[vector + element * std::size_t(nv_)]; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
    std::int32_t nv_ = 0, ne_ = 0;
    bool ok_ = false;
};

// A buffer of float values that reports allocation failure instead of throwing.
std::unique_ptr<float[]> try_allocate_floats(std::size_t count);

}  // namespace vellara
