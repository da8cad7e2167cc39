#pragma once
// The data area of a Geosoft grid: stored vectors turned into the engine's
// float cells, and the compressed form in which they may be stored.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "grid/grid_array.hpp"
#include "grid/grid_io.hpp"
#include "raster/geosoft_header.hpp"
#include "raster/raster.hpp"

namespace vellara::geosoft {

// Turns stored vectors into cells of the engine's grid. With KX = 1 a stored
// vector is a row profile; with KX = -1 it is a column profile (so stored
// element e of vector v is the cell of engine vector e, element v).
class VectorDecoder {
public:
    VectorDecoder(const ElementType& type, double zbase, double zmult, bool by_columns, std::int32_t elements,
                  GridArray& grid);

    std::size_t vector_bytes() const { return std::size_t(elements_) * std::size_t(type_.bytes); }

    // Decodes `count` whole stored vectors, the first of them vector `first`
    // (0-based), laid out one after the other in `raw`.
    void decode(const std::byte* raw, std::size_t first, std::size_t count);

    // Stored values so far that were finite but scaled beyond the float
    // range: ZMULT and ZBASE that make them infinite.
    std::size_t overflowed() const { return overflowed_; }

private:
    ElementType type_;
    double zbase_, zmult_;
    bool identity_;  // ZMULT 1 and ZBASE 0: values are taken as stored
    bool by_columns_;
    std::int32_t elements_;
    GridArray& grid_;
    std::size_t overflowed_ = 0;
};

// Where the compressed blocks of a grid lie, checked against the file.
struct BlockTable {
    struct Block {
        std::uint64_t offset = 0;  // of its 16-byte block header, from the start of the file
        std::uint32_t size = 0;    // block header and zlib stream
        std::size_t first_vector = 0, vectors = 0;
    };
    std::vector<Block> blocks;
};

// Reads and checks the compression header and block table after the 512-byte
// header of a file of `length` bytes holding `vectors` stored vectors of
// `vector_bytes` each. Every count, offset and size is checked against the
// file before it is used, and the data they claim against what zlib can pack
// into the blocks' bytes, so a header cannot make anyone allocate more than a
// bounded multiple of the file's length. A refusal is returned as the reason.
std::optional<RasterError> read_block_table(const GridFile& in, std::int64_t length, std::int64_t vectors,
                                            std::size_t vector_bytes, BlockTable& table);

// Inflates the blocks one at a time (one compressed block and its inflated
// form in memory) and hands each one's vectors to `take`, in file order.
std::optional<RasterError> read_blocks(
    const GridFile& in, const BlockTable& table, std::size_t vector_bytes,
    const std::function<void(const std::byte* raw, std::size_t first, std::size_t count)>& take);

// Reads exactly `bytes` at `offset` without moving the file's position.
std::optional<FileError> read_at(const GridFile& in, std::uint64_t offset, void* into, std::size_t bytes);

}  // namespace vellara::geosoft
