// Times reading and writing a large grid in each raster form:
//
//   vellara-bench-raster [NV NE]        (default 4000 x 4000)
//
// The files are written to a scratch folder first and read straight after,
// so the reads come from the page cache: the figures are the decoding's own
// cost, not the disk's. Each time is the best of three.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "raster/geosoft_compress.hpp"
#include "raster/raster.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellara;

// Runs the step three times in a row and returns the shortest time in seconds, or -1 as soon as
// one run returns false. report() reads a negative time as a failure, so a step must return true
// on success.
double best_of_three(const std::function<bool()>& step) {
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        const auto start = std::chrono::steady_clock::now();
        if (!step()) return -1;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Reads the whole file into memory. If the open or the read falls short, the reason goes to
// standard error and the vector still comes back at the file's full size, zero where nothing was
// read.
std::vector<std::byte> bytes_of(const fs::path& path) {
    std::vector<std::byte> bytes(fs::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror(path.c_str());
    if (f) std::fclose(f);
    return bytes;
}

// Creates the file or replaces its contents; a failure is printed and the benchmark goes on.
void put(const fs::path& path, const std::vector<std::byte>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror(path.c_str());
    if (f) std::fclose(f);
}

// The float file turned into 2-byte integers at a tenth of a unit, stored by
// rows, or into floats stored by columns.
std::vector<std::byte> as_int16(const std::vector<std::byte>& plain, std::int32_t nv, std::int32_t ne) {
    // The 512-byte header, then two bytes per value. The counts are widened before they are
    // multiplied, so a large grid does not overflow 32 bits; 4000 x 4000 gives 32,000,512 bytes.
    std::vector<std::byte> out(512 + 2 * std::size_t(nv) * std::size_t(ne));
    std::memcpy(out.data(), plain.data(), 512);
    const std::int32_t es = 2, sf = 1;
    const double zbase = 0, zmult = 10;
    // Four header fields change to describe scaled 2-byte integers. The rest, including the
    // dimensions and the order of storage, stays as copied from the float file.
    std::memcpy(out.data(), &es, 4);
    std::memcpy(out.data() + 4, &sf, 4);
    std::memcpy(out.data() + 60, &zbase, 8);
    std::memcpy(out.data() + 68, &zmult, 8);
    for (std::size_t k = 0; k < std::size_t(nv) * std::size_t(ne); ++k) {
        float v;
        std::memcpy(&v, plain.data() + 512 + 4 * k, 4);
        // Clamped before the cast, so the result fits 16 bits: 912.34 becomes 9123, while 4000.0
        // would be 40000 and is held at 32767.
        const auto s = std::int16_t(std::lround(std::fmin(std::fmax(double(v) * 10.0, -32766.0), 32767.0)));
        std::memcpy(out.data() + 512 + 2 * k, &s, 2);
    }
    return out;
}

std::vector<std::byte> by_columns(const std::vector<std::byte>& plain, std::int32_t nv, std::int32_t ne) {
    std::vector<std::byte> out(plain.size());
    std::memcpy(out.data(), plain.data(), 512);
    const std::int32_t kx = -1;
    // The two counts swap places in the header and the sign of the third field turns, so that the
    // header agrees with the transposed values written below.
    std::memcpy(out.data() + 8, &nv, 4);  // a stored vector is now a column of NV values
    std::memcpy(out.data() + 12, &ne, 4);
    std::memcpy(out.data() + 16, &kx, 4);
    // Value (i, j) moves from index i * ne + j to j * nv + i. With nv = 2 and ne = 3, value (0, 2)
    // goes from index 2 to index 4.
    for (std::size_t i = 0; i < std::size_t(nv); ++i)
        for (std::size_t j = 0; j < std::size_t(ne); ++j)
            std::memcpy(out.data() + 512 + 4 * (j * std::size_t(nv) + i),
                        plain.data() + 512 + 4 * (i * std::size_t(ne) + j), 4);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // The sizes are taken as a pair: with a single argument both stay at 4000.
    const std::int32_t nv = argc > 2 ? std::int32_t(std::atol(argv[1])) : 4000;
    const std::int32_t ne = argc > 2 ? std::int32_t(std::atol(argv[2])) : 4000;
    // The process id keeps two benchmarks running at once out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("vellara-bench-raster-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    GridArray grid = GridArray::allocate(nv, ne);
    if (!grid.ok()) {
        std::fprintf(stderr, "not enough memory for %d x %d cells\n", nv, ne);
        return 1;
    }
    // The surface stays between 560 and 1240, so ten times a value is at most 12400 and as_int16()
    // has nothing to clamp among these cells.
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j)
            grid.at(std::size_t(i), std::size_t(j)) =
                float(900 + 300 * std::sin(i * 0.003) * std::cos(j * 0.0021) + 40 * std::sin(i * 0.05 + j * 0.031));
    // Marks every 97th cell of the middle row as no-data, 42 cells at 4000 columns, so the files
    // are not made of plain values alone.
    for (std::int32_t j = 0; j < ne; j += 97) grid.at(std::size_t(nv / 2), std::size_t(j)) = DUMMY_VALUE;
    Georeference georef;
    georef.x0 = 405300;
    georef.y0 = 6087125;
    georef.de = georef.dv = 25;
    georef.placed = true;
    const RasterSource none;

    std::string why;
    std::vector<std::string> written;
    const double cells = double(nv) * double(ne);
    std::printf("%d x %d cells (%.1f M), reads from the page cache, best of 3\n", nv, ne, cells / 1e6);
    std::printf("  %-36s %9s %10s %10s %9s\n", "", "seconds", "Mcells/s", "file MB/s", "file MB");

    // The file's size is taken after the timing, since best_of_three() is evaluated as an argument
    // first; a file being written therefore exists by then. As an example, 16 million float cells
    // in 0.05 s print as 320 Mcells/s and 1280 MB/s.
    auto report = [&](const char* what, double seconds, const fs::path& file) {
        const double mb = double(fs::file_size(file)) / 1e6;
        if (seconds < 0)
            std::printf("  %-36s failed\n", what);
        else
            std::printf("  %-36s %9.3f %10.1f %10.1f %9.1f\n", what, seconds, cells / seconds / 1e6, mb / seconds, mb);
    };

    const fs::path plain = dir / "plain.grd";
    const auto grd = *output_request_for(plain.string(), "", why);
    // A result that tests true from write_raster() means failure, hence the negation. This step
    // must come before the reads, because the other .grd forms are made from the file it leaves.
    report("write .grd (float, by rows)",
           best_of_three([&] { return !write_raster(plain.string(), grd, grid, georef, none, written); }), plain);

    const auto plain_bytes = bytes_of(plain);
    // As the Geosoft software does, about 64 KB of values to a block.
    const std::int32_t per_block = std::max<std::int32_t>(1, 65536 / (4 * ne));
    // With 4000 columns a stored vector takes 16,000 bytes, so a block holds 65536 / 16000 = 4 of
    // them. Vectors longer than 16,384 values go one to a block.
    put(dir / "compressed.grd", vellara::testing::compress_geosoft(plain_bytes, per_block));
    put(dir / "int16.grd", as_int16(plain_bytes, nv, ne));
    put(dir / "columns.grd", by_columns(plain_bytes, nv, ne));

    const struct {
        const char* what;
        const char* file;
    } reads[] = {
        {"read .grd, float by rows (LOADGRD)", "plain.grd"},
        {"read .grd, float, compressed", "compressed.grd"},
        {"read .grd, 2-byte integers, scaled", "int16.grd"},
        {"read .grd, float by columns", "columns.grd"},
    };
    for (const auto& r : reads) {
        const fs::path path = dir / r.file;
        // The raster is created and destroyed inside the step, so its allocation and release are
        // part of the time.
        report(r.what, best_of_three([&] {
                   LoadedRaster loaded;
                   return !read_raster(path.string(), loaded);
               }),
               path);
    }

    // The GeoTIFF rows appear only when GDAL is there. The write comes first because the read uses
    // its file.
    if (have_gdal()) {
        const fs::path tif = dir / "dem.tif";
        const auto request = output_request_for(tif.string(), "", why);
        report("write .tif (float32, DEFLATE)",
               best_of_three([&] { return !write_raster(tif.string(), *request, grid, georef, none, written); }), tif);
        report("read .tif", best_of_three([&] {
                   LoadedRaster loaded;
                   return !read_raster(tif.string(), loaded);
               }),
               tif);
    }
    fs::remove_all(dir);
    return 0;
}
