// Compares the lowest-surface engine with the exact optimum on one grid:
//   lowest_lp_compare GRID.grd S D [THREADS]
// reads a float Geosoft grid stored by rows (as the crops of the DEM are), and
// prints both mean raises, the bound and the engine's iterations and time.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "lowest/lowest.hpp"
#include "lowest/lp_reference.hpp"

int main(int argc, char** argv) {
    using namespace vellara;
    if (argc < 4) {
        std::fprintf(stderr, "usage: lowest_lp_compare GRID.grd S D [THREADS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    char header[512];
    // Both reads share one stream, so a file too short for the header or for ne * nv floats leaves
    // it failed, and the single test below catches either.
    in.read(header, 512);
    std::int32_t fields[5];
    std::memcpy(fields, header, sizeof fields);
    const std::int32_t ne = fields[2], nv = fields[3];
    std::vector<float> rows(std::size_t(ne) * std::size_t(nv));
    in.read(reinterpret_cast<char*>(rows.data()), std::streamsize(rows.size() * sizeof(float)));
    if (!in || fields[0] != 4 || fields[1] != 2 || fields[4] != 1) {
        std::fprintf(stderr, "not a float grid stored by rows\n");
        return 1;
    }
    GridArray grid = GridArray::allocate(nv, ne);
    // The file holds nv rows of ne cells, while the array has its own order, so cells are placed
    // by index. With ne = 3, cell (1, 2) comes from rows[5].
    for (std::int32_t i = 0; i < nv; ++i)
        for (std::int32_t j = 0; j < ne; ++j)
            grid.at(std::size_t(i), std::size_t(j)) = rows[std::size_t(i) * std::size_t(ne) + std::size_t(j)];
    LowestParameters p;
    p.limits.rows = {std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr)};
    p.limits.columns = p.limits.rows;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    auto work = Workspace::allocate(threads, std::size_t(std::max(nv, ne)));
    GridArray floor = GridArray::allocate(nv, ne);
    // lowest_surface is handed grid itself, and the reference needs the heights as read, so the
    // copy is taken before the engine runs.
    std::copy(grid.values().begin(), grid.values().end(), floor.values().begin());
    // The clock spans the engine call alone, without loading, allocation or the simplex.
    const auto started = std::chrono::steady_clock::now();
    const LowestResult r = lowest_surface(grid, *work, p);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const testing::LpSolution lp = testing::lowest_by_lp(floor, p.limits);
    // The last figure is the engine's excess relative to the reference: raises of 1.02 and 1.00
    // print +2.00 %.
    std::printf("%d x %d: engine mean raise %.4f (bound %.4f, %d iterations, %.2f s, finish %d), LP %.4f%s: %+.2f %%\n",
                nv, ne, r.mean_raise, r.mean_bound, r.iterations, seconds, int(r.finish), lp.mean_raise,
                lp.optimal ? "" : " (not proven optimal)", 100.0 * (r.mean_raise - lp.mean_raise) / lp.mean_raise);
    return 0;
}
