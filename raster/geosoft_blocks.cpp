// The compressed data area of a Geosoft grid (ES >= 1024). Laid out, as the
// files written by the Geosoft software show it:
//   at 512   signature (bytes C7 D8 E7 F8), block type (2 = zlib), the block
//            count NB and the vectors per block VPB, each 4 bytes;
//   at 528   NB 8-byte absolute block offsets, then NB 4-byte block sizes;
//   a block  a 16-byte block header - signature (bytes 0F 0E FF FE), a
//            byte-order mark (bytes 12 34 56 78), the block type again, and
//            one word that holds 1 in every block seen - then a zlib stream.
//            The size counts the block header too.
// Block k holds stored vectors k*VPB onwards (the last one fewer), inflated to
// exactly the bytes of the uncompressed data area.

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "raster/geosoft_data.hpp"

namespace vellara::geosoft {

namespace {

constexpr std::uint32_t kSignature = 0xF8E7D8C7u;
constexpr std::int32_t kZlibBlocks = 2;
constexpr std::uint32_t kBlockSignature = 0xFEFF0E0Fu;
constexpr std::uint32_t kBlockByteOrder = 0x78563412u;
constexpr std::uint32_t kBlockFlag = 1;
constexpr std::size_t kCompressionHeader = 16, kBlockHeader = 16;
constexpr std::uint64_t kTableStart = GRID_HEADER_SIZE + kCompressionHeader;

// Deflate packs at most 258 bytes into a length code and a distance code of
// one bit each, so no stream inflates to more than 1032 times its length;
// 1040 and a little slack leave room for the zlib header and trailer.
constexpr unsigned __int128 kMaxInflateRatio = 1040, kInflateSlack = 4096;

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string block_name(std::size_t k, std::size_t count) {
    return "compressed block " + std::to_string(k + 1) + " of " + std::to_string(count);
}

std::unique_ptr<std::byte[]> try_allocate_bytes(std::size_t count) {
    return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[count]);
}

struct Inflater {
    z_stream stream{};
    bool open = false;
    ~Inflater() {
        if (open) inflateEnd(&stream);
    }
};

// Inflates one block's zlib stream into exactly `expected` bytes of `out`,
// which has room for one byte more so that a stream that holds more than it
// should shows itself.
std::optional<RasterError> inflate_block(const std::byte* in, std::size_t in_bytes, std::byte* out,
                                         std::size_t expected, const std::string& name) {
    Inflater z;
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in));
    z.stream.avail_in = uInt(in_bytes);  // in_bytes < 2^32: block sizes are 32-bit
    const int init = inflateInit(&z.stream);
    if (init == Z_MEM_ERROR) return RasterError::out_of_memory();
    if (init != Z_OK) return RasterError::rejected(name + " cannot be inflated (zlib: " + std::to_string(init) + ")");
    z.open = true;

    const std::size_t capacity = expected + 1;
    constexpr std::size_t kChunk = std::size_t(1) << 30;  // avail_out is 32-bit
    z.stream.next_out = reinterpret_cast<Bytef*>(out);
    z.stream.avail_out = uInt(std::min(capacity, kChunk));
    int result = Z_OK;
    for (;;) {
        result = inflate(&z.stream, Z_NO_FLUSH);
        if (result != Z_OK) break;
        if (z.stream.avail_out == 0) {
            const std::size_t produced = std::size_t(z.stream.total_out);
            if (produced >= capacity) break;
            z.stream.avail_out = uInt(std::min(capacity - produced, kChunk));
        }
    }
    const std::size_t produced = std::size_t(z.stream.total_out);
    if (result == Z_MEM_ERROR) return RasterError::out_of_memory();
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_STREAM_ERROR) {
        const std::string why = z.stream.msg ? z.stream.msg : "corrupt data";
        return RasterError::rejected(name + " is not a valid zlib stream (" + why + ")");
    }
    if (produced > expected)
        return RasterError::rejected(name + " holds more data than its " + std::to_string(expected) +
                                     " bytes of vectors");
    if (result != Z_STREAM_END || produced < expected)
        return RasterError::rejected(name + " ends after " + std::to_string(produced) + " of its " +
                                     std::to_string(expected) + " bytes");
    return std::nullopt;
}

}  // namespace

std::optional<FileError> read_at(const GridFile& in, std::uint64_t offset, void* into, std::size_t bytes) {
    auto* at = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(in.fd(), at, std::min<std::size_t>(bytes, std::size_t(1) << 30), off_t(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return FileError{in.path(), "read", std::strerror(errno)};
        }
        if (got == 0) return FileError{in.path(), "read", "unexpected end of file"};
        at += got;
        bytes -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return std::nullopt;
}

std::optional<RasterError> read_block_table(const GridFile& in, std::int64_t length, std::int64_t vectors,
                                            std::size_t vector_bytes, BlockTable& table) {
    const std::uint64_t file_length = length < 0 ? 0 : std::uint64_t(length);
    if (file_length < kTableStart)
        return RasterError::rejected("compressed, but the file (" + std::to_string(file_length) +
                                     " bytes) ends inside its compression header");
    std::byte head[kCompressionHeader];
    if (auto error = read_at(in, GRID_HEADER_SIZE, head, sizeof head)) return RasterError::file_failure(*error);
    const std::uint32_t signature = get_u32(head);
    const std::int32_t type = get_i32(head + 4);
    const std::int32_t count = get_i32(head + 8);
    const std::int32_t per_block = get_i32(head + 12);
    if (signature != kSignature)
        return RasterError::rejected("compressed with the unknown signature " + hex32(signature));
    if (type != kZlibBlocks)
        return RasterError::rejected("compressed with the unknown block type " + std::to_string(type));
    if (per_block <= 0)
        return RasterError::rejected("compressed with " + std::to_string(per_block) + " vectors per block");
    if (count <= 0) return RasterError::rejected("compressed in " + std::to_string(count) + " blocks");
    const std::int64_t needed = (vectors + per_block - 1) / per_block;
    if (count != needed)
        return RasterError::rejected("compressed in " + std::to_string(count) + " blocks, but " +
                                     std::to_string(vectors) + " vectors of " + std::to_string(per_block) +
                                     " per block make " + std::to_string(needed));
    const std::uint64_t nb = std::uint64_t(count);
    const std::uint64_t data_start = kTableStart + 12 * nb;
    if (data_start > file_length)
        return RasterError::rejected("compressed, but its table of " + std::to_string(nb) +
                                     " blocks does not fit in the file (" + std::to_string(file_length) + " bytes)");

    auto raw = try_allocate_bytes(std::size_t(12 * nb));
    if (!raw) return RasterError::out_of_memory();
    if (auto error = read_at(in, kTableStart, raw.get(), std::size_t(12 * nb)))
        return RasterError::file_failure(*error);

    table.blocks.clear();
    try {
        table.blocks.resize(std::size_t(nb));
    } catch (const std::bad_alloc&) {
        return RasterError::out_of_memory();
    }
    for (std::size_t k = 0; k < nb; ++k) {
        auto& block = table.blocks[k];
        block.offset = get_u64(raw.get() + 8 * k);
        block.size = get_u32(raw.get() + 8 * nb + 4 * k);
        block.first_vector = k * std::size_t(per_block);
        block.vectors = std::min<std::size_t>(std::size_t(per_block), std::size_t(vectors) - block.first_vector);
        const std::string name = block_name(k, std::size_t(nb));
        if (block.offset < data_start || block.offset > file_length || block.size > file_length - block.offset)
            return RasterError::rejected(name + " lies outside the file (offset " + std::to_string(block.offset) +
                                         ", size " + std::to_string(block.size) + ", file " +
                                         std::to_string(file_length) + " bytes)");
        if (block.size <= kBlockHeader)
            return RasterError::rejected(name + " is too short (" + std::to_string(block.size) +
                                         " bytes) to hold a block header and data");
        const unsigned __int128 claimed = (unsigned __int128)block.vectors * vector_bytes;
        const unsigned __int128 packable = kMaxInflateRatio * (block.size - kBlockHeader) + kInflateSlack;
        if (claimed > packable)
            return RasterError::rejected(name + " claims " + std::to_string(block.vectors) + " vectors of " +
                                         std::to_string(vector_bytes) + " bytes from " + std::to_string(block.size) +
                                         " bytes, more than zlib can pack into them");
    }
    return std::nullopt;
}

std::optional<RasterError> read_blocks(
    const GridFile& in, const BlockTable& table, std::size_t vector_bytes,
    const std::function<void(const std::byte* raw, std::size_t first, std::size_t count)>& take) {
    std::size_t largest_in = 0, largest_out = 0;
    for (const auto& block : table.blocks) {
        largest_in = std::max<std::size_t>(largest_in, block.size);
        largest_out = std::max(largest_out, block.vectors * vector_bytes);
    }
    auto packed = try_allocate_bytes(largest_in);
    auto inflated = try_allocate_bytes(largest_out + 1);
    if (!packed || !inflated) return RasterError::out_of_memory();

    for (std::size_t k = 0; k < table.blocks.size(); ++k) {
        const auto& block = table.blocks[k];
        const std::string name = block_name(k, table.blocks.size());
        if (auto error = read_at(in, block.offset, packed.get(), block.size)) return RasterError::file_failure(*error);
        const std::uint32_t signature = get_u32(packed.get());
        const std::uint32_t order = get_u32(packed.get() + 4);
        const std::int32_t type = get_i32(packed.get() + 8);
        const std::uint32_t flag = get_u32(packed.get() + 12);
        if (signature != kBlockSignature)
            return RasterError::rejected(name + " has the unknown signature " + hex32(signature));
        if (order != kBlockByteOrder)
            return RasterError::rejected(name + " has the unknown byte-order mark " + hex32(order));
        if (type != kZlibBlocks)
            return RasterError::rejected(name + " is compressed with the unknown block type " + std::to_string(type));
        // The last word's meaning is not known; a value other than the one
        // every block ever seen holds might change how the data must be
        // decoded, so it is refused rather than guessed at.
        if (flag != kBlockFlag)
            return RasterError::rejected(name + " has the unknown block flag " + std::to_string(flag));
        const std::size_t expected = block.vectors * vector_bytes;
        if (auto error =
                inflate_block(packed.get() + kBlockHeader, block.size - kBlockHeader, inflated.get(), expected, name))
            return error;
        take(inflated.get(), block.first_vector, block.vectors);
    }
    return std::nullopt;
}

}  // namespace vellara::geosoft
