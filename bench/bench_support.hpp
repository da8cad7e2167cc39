#pragma once
// Small helpers shared by the benchmark programs: writing a grid file and a
// run host that shows nothing.

#include <cstring>
#include <string>

#include "driver/run.hpp"
#include "grid/grid_array.hpp"
#include "grid/grid_header.hpp"
#include "grid/grid_io.hpp"

namespace vellara::bench {

class NullSink : public ProgressSink {
public:
    void set_position(std::int32_t) override {}
};

class QuietHost : public RunHost {
public:
    void write_line(std::string_view line) override { last_line = std::string(line); }
    ProgressSink* open_progress(ProgressWindow) override { return &sink; }
    void close_progress() override {}
    std::string last_line;

private:
    NullSink sink;
};

// A header for an uncompressed 4-byte float grid with vectors as rows.
inline GRID_HEADER float_grid_header(std::int32_t nv, std::int32_t ne, double cell_size) {
    std::array<std::byte, GRID_HEADER_SIZE> raw{};
    auto put_i32 = [&](std::size_t at, std::int32_t v) { std::memcpy(raw.data() + at, &v, 4); };
    put_i32(header_offset::ES, 4);
    put_i32(header_offset::SF, 2);
    put_i32(header_offset::NE, ne);
    put_i32(header_offset::NV, nv);
    put_i32(header_offset::KX, 1);
    std::memcpy(raw.data() + header_offset::DE, &cell_size, 8);
    return GRID_HEADER::from_bytes(raw);
}

// Writes the grid as a file the tool accepts; an empty string on success.
inline std::string write_grid_file(const std::string& path, const GridArray& grid, double cell_size) {
    GridFile out;
    if (auto e = GridFile::create_output(path, out)) return e->describe();
    if (auto e = write_header(out, float_grid_header(grid.nv(), grid.ne(), cell_size))) return e->describe();
    if (auto e = UNLOADGRD(out, grid)) return e->describe();
    if (auto e = out.close()) return e->describe();
    return {};
}

inline std::string read_grid_file(const std::string& path, GridArray& grid, double& cell_size) {
    GridFile in;
    if (auto e = GridFile::open_input(path, in)) return e->describe();
    GRID_HEADER header;
    if (auto e = read_header(in, header)) return e->describe();
    if (!is_accepted(header, in.size())) return path + ": not a grid the tool accepts";
    grid = GridArray::allocate(header.NV, header.NE);
    if (!grid.ok()) return "out of memory";
    if (auto e = LOADGRD(in, grid)) return e->describe();
    cell_size = header.DE;
    return {};
}

}  // namespace vellara::bench
