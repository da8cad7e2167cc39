// Reads every storage variant of the Geosoft binary grid. A grid the windowed
// program accepts goes through exactly its path (LOADGRD); every other
// variant is decoded here into the engine's float grid.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "raster/geosoft_data.hpp"
#include "raster/geosoft_header.hpp"
#include "raster/internal.hpp"

namespace vellara::raster_internal {

namespace {

using geosoft::ElementType;

// Raw bytes read from the file at a time: whole vectors, about this much.
constexpr std::size_t kTransferBytes = std::size_t(1) << 20;

// Peels off decimal digits from the lowest up and puts each at the front, because std::to_string
// has no overload for a 128-bit integer: 532 grows as "2", "32", "532". The do-while runs once
// even for zero, which therefore gives "0" and not an empty string.
std::string u128_text(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// Files of other formats that share the .grd extension, by their first bytes.
std::optional<std::string> other_format(const std::byte* first, std::size_t bytes) {
    // The length is tested before memcmp because a caller may hold fewer bytes than the magic.
    // strlen measures the magic, so one that contains a zero byte would be cut short there.
    auto starts = [&](const char* magic) {
        const std::size_t n = std::strlen(magic);
        return bytes >= n && std::memcmp(first, magic, n) == 0;
    };
    if (starts("DSRB")) return "a Surfer 7 grid (DSRB), not a Geosoft grid";
    if (starts("DSBB")) return "a Surfer 6 binary grid (DSBB), not a Geosoft grid";
    if (starts("DSAA")) return "a Surfer ASCII grid (DSAA), not a Geosoft grid";
    if (starts("CDF\x01") || starts("CDF\x02")) return "a netCDF file (such as a GMT grid), not a Geosoft grid";
    // At 8 bytes this is the longest magic tested, so the 8 bytes that the reader probes in a
    // short file are enough for every comparison here.
    if (starts("\x89HDF\r\n\x1a\n")) return "an HDF5 or netCDF-4 file (such as a GMT grid), not a Geosoft grid";
    return std::nullopt;
}

Georeference georeference_of(const geosoft::Fields& f, bool by_columns) {
    Georeference g;
    g.x0 = f.X0;
    g.y0 = f.Y0;
    // Stored by columns, the elements run along a column and the vectors
    // along a row: once turned, the spacings trade places.
    g.de = by_columns ? f.DV : f.DE;
    // With KX = -1, DE = 50 and DV = 100, the result is de = 100 and dv = 50. The origin and
    // rotation are taken unchanged in either order.
    g.dv = by_columns ? f.DE : f.DV;
    g.rotation_degrees = f.ROT;
    g.placed = true;
    return g;
}

void add_spacing_notes(const Georeference& g, std::vector<std::string>& notes) {
    // The spacings are the run's to judge (it derives the limits from them,
    // and knows whether the cells are degrees); here only the origin.
    if (!std::isfinite(g.x0) || !std::isfinite(g.y0) || !std::isfinite(g.rotation_degrees))
        notes.push_back("the grid origin or rotation in the header is not a finite number");
}

// Must run after the header's georeference has been stored: read_plain and read_variant assign the
// whole of loaded.georef, which would wipe a crs_wkt set earlier.
void take_sidecar(const std::string& path, LoadedRaster& loaded) {
    SidecarCrs crs = read_crs_sidecar(path);
    loaded.georef.crs_wkt = std::move(crs.wkt);
    if (!crs.note.empty()) loaded.notes.push_back(std::move(crs.note));
    loaded.survey_height = crs.survey_height;
}

// The variant the windowed program accepts, read exactly as it reads it.
std::optional<RasterError> read_plain(GridFile& in, const GRID_HEADER& header, LoadedRaster& loaded,
                                      const TransferSplit& split) {
    GridArray grid = GridArray::allocate(header.NV, header.NE);
    if (!grid.ok()) return RasterError::out_of_memory();
    if (auto error = LOADGRD(in, grid, split)) return RasterError::file_failure(*error);
    const geosoft::Fields f = geosoft::decode(header);
    loaded.grid = std::move(grid);
    loaded.georef = georeference_of(f, false);
    loaded.source.format = "Geosoft";
    loaded.source.description = "Geosoft grid, 4-byte floats";
    loaded.source.nodata = -1.0e32;
    loaded.source.geosoft_header = header;
    loaded.source.plain_float_grid = true;
    return std::nullopt;
}

std::optional<RasterError> read_variant(GridFile& in, std::int64_t length, const GRID_HEADER& header,
                                        LoadedRaster& loaded) {
    const geosoft::Fields f = geosoft::decode(header);
    // ES = 1028 means compressed 4-byte elements (1028 - 1024). ES = 1024 leaves an element size
    // of 0, which element_type refuses like any other unknown size.
    const bool compressed = f.ES >= geosoft::COMPRESSED_ES;
    const std::int32_t element_bytes = compressed ? f.ES - geosoft::COMPRESSED_ES : f.ES;
    const auto type = geosoft::element_type(f.SF, element_bytes);
    if (!type) {
        // Separates an SF that is unknown whatever the size from a known SF with a size it does
        // not come in, such as SF = 2 with 2-byte elements; only the second message needs ES.
        if (f.SF < 0 || f.SF > 2) return RasterError::rejected("storage type SF = " + std::to_string(f.SF));
        return RasterError::rejected("storage type SF = " + std::to_string(f.SF) + " with " +
                                     std::to_string(element_bytes) + "-byte elements (ES = " + std::to_string(f.ES) +
                                     ")");
    }
    if (f.KX != 1 && f.KX != -1)
        return RasterError::rejected("storage ordering KX = " + std::to_string(f.KX) +
                                     " (vectors neither rows nor columns)");
    // Decoding divides by ZMULT, so zero can't be used. A NaN compares unequal to zero and is
    // caught by the isfinite test.
    if (f.ZMULT == 0 || !std::isfinite(f.ZMULT))
        return RasterError::rejected("the scale factor ZMULT = " + number(f.ZMULT));
    if (!std::isfinite(f.ZBASE)) return RasterError::rejected("the base value ZBASE = " + number(f.ZBASE));

    // Only the variant the windowed program reads may hold counts below zero
    // (and then no cell): in any other a negative count is a broken header.
    if (f.NE < 0 || f.NV < 0)
        return RasterError::rejected("the counts NE = " + std::to_string(f.NE) + " and NV = " + std::to_string(f.NV) +
                                     " are not a grid's: one is below zero");
    const bool by_columns = f.KX == -1;
    const std::size_t cells = cell_count(f.NV, f.NE);
    // Neither count is negative by now, so the casts cannot wrap. vector_bytes is 0 for an empty
    // grid, and the division by it further down is reached only when there are cells.
    const std::size_t vector_bytes = cells == 0 ? 0 : std::size_t(f.NE) * std::size_t(type->bytes);
    if (!compressed) {
        // Computed in 128 bits because two 31-bit counts times 8 bytes can exceed 64 bits. A 100 x
        // 50 grid of 2-byte values needs 512 + 10000 = 10512 bytes; a longer file is refused just
        // as a shorter one is.
        const unsigned __int128 expected = GRID_HEADER_SIZE + (unsigned __int128)cells * unsigned(type->bytes);
        if (length < 0 || (unsigned __int128)length != expected)
            return RasterError::rejected("the file is " + std::to_string(length) + " bytes, but a grid of " +
                                         std::to_string(f.NE) + " x " + std::to_string(f.NV) + " " +
                                         std::to_string(type->bytes) + "-byte values needs " + u128_text(expected));
    }
    geosoft::BlockTable table;
    // Done before the grid is allocated, so that counts the file cannot back up are refused before
    // memory is requested for them. The length check above does the same for uncompressed grids.
    if (compressed && cells > 0) {
        if (auto error = geosoft::read_block_table(in, length, f.NV, vector_bytes, table)) return error;
    }

    // Turned, a grid stored by columns has as many engine vectors as its
    // stored vectors have elements.
    GridArray grid = cells == 0   ? GridArray::allocate(0, 0)
                     : by_columns ? GridArray::allocate(f.NE, f.NV)
                                  : GridArray::allocate(f.NV, f.NE);
    if (!grid.ok()) return RasterError::out_of_memory();
    // The decoder keeps a reference to the local grid, so the grid may be moved into the result
    // only after the last decode.
    geosoft::VectorDecoder decoder(*type, f.ZBASE, f.ZMULT, by_columns, f.NE, grid);

    if (cells > 0 && compressed) {
        if (auto error = geosoft::read_blocks(
                in, table, vector_bytes,
                [&](const std::byte* raw, std::size_t first, std::size_t count) { decoder.decode(raw, first, count); }))
            return error;
    } else if (cells > 0) {
        // At least one vector, even if a single one is longer than the transfer size. With 3000
        // 2-byte elements a vector is 6000 bytes and 1048576 / 6000 gives 174 vectors per read.
        const std::size_t per_read = std::max<std::size_t>(1, kTransferBytes / vector_bytes);
        const std::size_t vectors = std::size_t(f.NV);
        const std::size_t buffer_vectors = std::min(per_read, vectors);
        std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[buffer_vectors * vector_bytes]);
        if (!buffer) return RasterError::out_of_memory();
        // 400 vectors at 174 per read go as 174, 174 and 52. read_exact takes no offset and
        // continues from the file's position, so the data must be read in order, straight after
        // the header.
        for (std::size_t first = 0; first < vectors; first += buffer_vectors) {
            const std::size_t count = std::min(buffer_vectors, vectors - first);
            if (auto error = in.read_exact(buffer.get(), count * vector_bytes))
                return RasterError::file_failure(*error);
            decoder.decode(buffer.get(), first, count);
        }
    }

    // Tested once all vectors are decoded, so that the message gives the total for the grid.
    if (decoder.overflowed() > 0)
        return RasterError::rejected("the scale factor ZMULT = " + number(f.ZMULT) + " and base value ZBASE = " +
                                     number(f.ZBASE) + " make " + std::to_string(decoder.overflowed()) +
                                     " stored values infinite, beyond the range of single-precision heights");
    loaded.grid = std::move(grid);
    loaded.georef = georeference_of(f, by_columns);
    loaded.source.format = "Geosoft";
    loaded.source.description = "Geosoft grid, " + type->describe() + (compressed ? ", compressed" : "") +
                                (by_columns ? ", stored by columns" : "");
    // The dummy as the file stores it, such as -32767 for 2-byte signed integers; the decoded
    // cells hold DUMMY_VALUE in its place.
    loaded.source.nodata = type->dummy;
    loaded.source.geosoft_header = header;
    loaded.source.plain_float_grid = false;
    return std::nullopt;
}

// Holds no state, so one const instance serves every call. The result is built in a local
// LoadedRaster and moved to the caller's only on success, which leaves `out` untouched after a
// failure.
class GeosoftReader final : public RasterReader {
public:
    ReadAttempt read(const std::string& path, LoadedRaster& out, const TransferSplit& split) const override {
        ReadAttempt attempt;
        attempt.recognised = true;
        GridFile in;
        if (auto error = GridFile::open_input(path, in)) {
            attempt.error = RasterError::file_failure(*error);
            return attempt;
        }
        const std::int64_t length = in.size();
        if (length >= 0 && length < std::int64_t(GRID_HEADER_SIZE)) {
            // Too short for a header; a small file of another format is still
            // worth naming.
            std::byte first[8]{};
            const std::size_t have = std::size_t(std::min<std::int64_t>(length, 8));
            // read_at returns an error or nothing, so the negation means success. It does not move
            // the file's position, and read_header can still start at the beginning if no magic
            // matches.
            if (!geosoft::read_at(in, 0, first, have)) {
                if (auto other = other_format(first, have)) {
                    attempt.error = RasterError::rejected(*other);
                    return attempt;
                }
            }
        }
        GRID_HEADER header;
        if (auto error = read_header(in, header)) {
            attempt.error = RasterError::file_failure(*error);
            return attempt;
        }

        LoadedRaster loaded;
        std::optional<RasterError> error;
        // The order matters: an accepted header is never tested for foreign magics, while a file
        // of another format is named before read_variant can refuse it over a meaningless SF or
        // KX.
        if (is_accepted(header, length)) {
            error = read_plain(in, header, loaded, split);
        } else if (auto other = other_format(header.bytes.data(), header.bytes.size())) {
            error = RasterError::rejected(*other);
        } else {
            error = read_variant(in, length, header, loaded);
        }
        if (error) {
            attempt.error = std::move(error);
            return attempt;
        }
        add_spacing_notes(loaded.georef, loaded.notes);
        take_sidecar(path, loaded);
        out = std::move(loaded);
        return attempt;
    }
};

}  // namespace

// The local static is built on the first call, which the language makes safe across threads, and
// the same instance is returned each time.
const RasterReader& geosoft_reader() {
    static const GeosoftReader reader;
    return reader;
}

}  // namespace vellara::raster_internal
