// The lowest surface at the aircraft's 0.1 g limits on 25 m cells (S = 1.7634,
// D = 0.118159): time, memory beyond the grid and the gap to the proven bound.
//   vellara-bench-lowest [--threads N] [--max-iterations N] [--size N]... [GRID.grd]...
// --size N makes an N x N synthetic terrain (the tests' generator); a grid
// file is read as the tool reads it. Without either: the 25 m DEM and 1000².

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "grid/grid_io.hpp"
#include "lowest/lowest.hpp"
#include "support/terrain.hpp"

namespace {

// The process's peak resident memory so far, in bytes (Linux).
double peak_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
    return 0.0;
}

void run(const std::string& name, vellara::GridArray grid, int threads, int max_iterations) {
    using namespace vellara;
    LowestParameters p;
    p.limits.rows = {1.76335f, 0.118159f};
    p.limits.columns = p.limits.rows;
    p.max_iterations = max_iterations;
    int members = threads;
    auto work = allocate_workspace(grid, members);
    const double before = peak_bytes();
    const auto started = std::chrono::steady_clock::now();
    const LowestResult r = lowest_surface(grid, *work, p);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cells = double(grid.size());
    const char* finish[] = {"floor", "mended", "greedy fallback", "plane fallback", "no data"};
    std::printf(
        "%-12s %d threads: %.2f s, %d iterations, %s; mean raise %.3f, bound %.3f (gap %.2f %%); "
        "peak memory beyond the grid and before: %.1f bytes per cell\n",
        name.c_str(), members, seconds, r.iterations, finish[int(r.finish)], r.mean_raise, r.mean_bound,
        r.mean_raise > 0.0 ? 100.0 * (r.mean_raise - r.mean_bound) / r.mean_raise : 0.0,
        (peak_bytes() - before) / cells);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vellara;
    int threads = 0, max_iterations = LowestParameters{}.max_iterations;
    std::vector<std::string> grids;
    std::vector<int> sizes;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc)
            threads = std::atoi(argv[++k]);
        else if (std::strcmp(argv[k], "--max-iterations") == 0 && k + 1 < argc)
            max_iterations = std::atoi(argv[++k]);
        else if (std::strcmp(argv[k], "--size") == 0 && k + 1 < argc)
            sizes.push_back(std::atoi(argv[++k]));
        else
            grids.emplace_back(argv[k]);
    }
    if (grids.empty() && sizes.empty()) {
        grids.emplace_back(VELLARA_BENCH_DEM);
        sizes.push_back(1000);
    }
    threads = resolve_threads(threads);
    for (const std::string& path : grids) {
        GridFile in;
        GRID_HEADER header;
        if (GridFile::open_input(path, in) || read_header(in, header)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        GridArray grid = GridArray::allocate(header.NV, header.NE);
        if (LOADGRD(in, grid)) return 1;
        const std::size_t slash = path.find_last_of('/');
        run(slash == std::string::npos ? path : path.substr(slash + 1, 12), std::move(grid), threads, max_iterations);
    }
    for (int n : sizes)
        run(std::to_string(n) + "x" + std::to_string(n), testing::synthetic_terrain(n, n, 1, true), threads,
            max_iterations);
    return 0;
}
