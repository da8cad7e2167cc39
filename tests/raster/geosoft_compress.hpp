#pragma once
// Compresses the data area of a Geosoft grid file into the block layout the
// Geosoft software writes (zlib blocks of whole vectors behind a block table),
// for tests and benchmarks of the reader. The layout is restated here on its
// own, from the real compressed files, not taken from the reader.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vellara::testing {

// `file` is a whole uncompressed grid file (512-byte header, then the data
// area); returns it compressed with `per_block` vectors to a block. ES is
// raised by 1024 and nothing else in the header changes.
inline std::vector<std::byte> compress_geosoft(const std::vector<std::byte>& file, std::int32_t per_block) {
    auto get32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    const std::int32_t es = get32(0), ne = get32(8), nv = get32(12);
    const std::size_t vector_bytes = std::size_t(ne) * std::size_t(es);
    const std::int32_t blocks = (nv + per_block - 1) / per_block;

    std::vector<std::byte> out(512);
    std::memcpy(out.data(), file.data(), 512);
    const std::int32_t compressed_es = es + 1024;
    std::memcpy(out.data(), &compressed_es, 4);
    auto append = [&](const void* p, std::size_t n) {
        const std::size_t at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, p, n);
    };
    const std::uint32_t signature = 0xF8E7D8C7u;
    const std::int32_t zlib_type = 2;
    append(&signature, 4);
    append(&zlib_type, 4);
    append(&blocks, 4);
    append(&per_block, 4);
    const std::size_t table = out.size();
    out.resize(out.size() + 12 * std::size_t(blocks));

    for (std::int32_t k = 0; k < blocks; ++k) {
        const std::size_t first = std::size_t(k) * std::size_t(per_block);
        const std::size_t count = std::min<std::size_t>(std::size_t(per_block), std::size_t(nv) - first);
        const Bytef* source = reinterpret_cast<const Bytef*>(file.data() + 512 + first * vector_bytes);
        uLongf packed_size = compressBound(uLong(count * vector_bytes));
        std::vector<Bytef> packed(packed_size);
        if (compress2(packed.data(), &packed_size, source, uLong(count * vector_bytes), 6) != Z_OK)
            throw std::runtime_error("zlib could not compress a block");
        const std::uint64_t offset = out.size();
        const std::uint32_t size = std::uint32_t(16 + packed_size);
        std::memcpy(out.data() + table + 8 * std::size_t(k), &offset, 8);
        std::memcpy(out.data() + table + 8 * std::size_t(blocks) + 4 * std::size_t(k), &size, 4);
        const std::uint32_t block_header[4] = {0xFEFF0E0Fu, 0x78563412u, 2u, 1u};
        append(block_header, sizeof block_header);
        append(packed.data(), packed_size);
    }
    return out;
}

}  // namespace vellara::testing
