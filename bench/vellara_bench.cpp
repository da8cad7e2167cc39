// Speed of a whole run with the defaults (slope 5 %, rate 0.5, width 2000 m),
// the fast passes on one thread and on every core side by side with the plain
// single-threaded reading, stage by stage with the ratios, the valley stage
// for several widths (both vector paths), and the cost of the limits stage
// against the rest of the run.
//
//   vellara-bench [--quick] [--threads N] [--limits-only]
//   vellara-bench --large GRID.grd [--threads N]
//
// Where the plain valley stage would take too long it is timed on an evenly
// spread sample of profiles and scaled to all of them; the output says so.
// --large runs only the fast passes on every core over the given grid file
// (make one with vellara-make-terrain) and prints the stages, the wall time
// and the peak memory.

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "driver/run.hpp"
#include "shaping/passes.hpp"
#include "shaping/reference.hpp"
#include "shaping/valley_fast.hpp"
#include "shaping/workspace.hpp"
#include "support/runs.hpp"
#include "support/terrain.hpp"

namespace {

using namespace vellara;
using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, which adjustments to the system time do not move.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr float kSlope = 5.0f, kRate = 0.5f, kWidth = 2000.0f;

// The plain sweep with a count of the inner points it examines.
std::int64_t counting_straight(std::span<const float> P, std::span<float> R, std::span<float> S, std::int64_t w) {
    const auto N = std::int64_t(P.size());
    std::int64_t examined = 0;
    // The last start is N - w - 1, which keeps the far end i + w inside the profile. When w is N
    // or more there is no start at all.
    for (std::int64_t i = 0; i < N - w; ++i) {
        const float a = P[std::size_t(i)], b = P[std::size_t(i + w)];
        // A chord needs a height at both ends, so a no-data end skips the start without counting
        // any point.
        if (a == DUMMY_VALUE || b == DUMMY_VALUE) continue;
        const double s = (double(b) - double(a)) / double(w);
        // No point of a chord is higher than its higher end, so a value above h rejects the window
        // before the chord's height is worked out.
        const double h = std::max(double(a), double(b));
        bool accepted = true;
        for (std::int64_t j = 1; j <= w - 1; ++j) {
            // The point that rejects a window is counted too, so the figure is the number of
            // values looked at.
            ++examined;
            const float v = P[std::size_t(i + j)];
            if (v == DUMMY_VALUE || double(v) > h) {
                accepted = false;
                break;
            }
            const double c = double(j) * s + double(a);
            // Heights wait in S until the whole window has passed. With a = 10, b = 14 and w = 4
            // the chord is 11, 12, 13; a value of 12 at j = 1 is below h = 14 but above 11, so the
            // window fails and nothing reaches R.
            S[std::size_t(i + j)] = float(c);
            // The test uses the height in double precision, not the float just stored, since
            // rounding could turn a close case.
            if (double(v) > c) {
                accepted = false;
                break;
            }
        }
        if (!accepted) continue;
        // R is only ever raised and P is left alone, so R ends as the highest accepted chord at
        // each point and the windows of one repetition do not see each other's changes.
        for (std::int64_t j = 1; j <= w - 1; ++j)
            if (S[std::size_t(i + j)] > R[std::size_t(i + j)]) R[std::size_t(i + j)] = S[std::size_t(i + j)];
    }
    return examined;
}

// Profile k of a pass as a gather/scatter view of the grid.
struct Profiles {
    // Points to the grid without owning it, so the grid must outlive the view. Writing through
    // at() changes the grid itself.
    GridArray* grid;
    bool rows;
    std::int64_t count() const { return rows ? grid->nv() : grid->ne(); }
    std::int64_t length() const { return rows ? grid->ne() : grid->nv(); }
    float& at(std::int64_t k, std::int64_t e) const {
        // Columns lie one after another in memory, so a row's neighbours are nv values apart and a
        // column's are adjacent. With nv = 3, element 2 of row 1 is at 1 + 2 * 3 = 7.
        return rows ? grid->values()[std::size_t(k + e * grid->nv())] : grid->values()[std::size_t(e + k * grid->nv())];
    }
};

struct PlainValleyEstimate {
    double seconds = 0;
    double inner_points = 0;
    // When set, the seconds are an estimate and output_hash stays 0, so the hash must not be
    // compared.
    bool sampled = false;
    std::uint64_t output_hash = 0;  // of the grid after both passes, when not sampled
};

// Mixes in the bit pattern of each value in storage order. Grids that are the same bit for bit
// give the same hash, while 0.0 and -0.0 go in as different patterns. The dimensions are not part
// of it.
std::uint64_t hash_of(const GridArray& g) {
    std::uint64_t h = 1469598103934665603ull;
    for (float x : g.values()) {
        std::uint32_t b;
        std::memcpy(&b, &x, 4);
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}

// The plain valley stage (row pass, then column pass, 2 repetitions) on every
// `stride`-th profile of each pass, timed and scaled to all profiles. The
// column pass starts from the grid as the whole row pass leaves it (made with
// the fast pass, the same bit for bit). Inner points are counted separately.
PlainValleyEstimate plain_valley_stage(const GridArray& smoothed, std::int32_t width, std::int64_t stride,
                                       std::int64_t count_stride, const Workspace& work) {
    PlainValleyEstimate out;
    // Works on its own copy, because the passes write in place and the caller uses the smoothed
    // grid again afterwards.
    GridArray grid = GridArray::allocate(smoothed.nv(), smoothed.ne());
    std::copy(smoothed.values().begin(), smoothed.values().end(), grid.values().begin());
    const ValleyParameters valleys{width, 2};
    const std::size_t longest = std::size_t(std::max(grid.nv(), grid.ne()));
    // Long enough for a row or a column, so both passes share the three arrays.
    std::vector<float> w1(longest), w2(longest), w3(longest);
    out.sampled = stride > 1;
    for (bool rows : {true, false}) {
        Profiles p{&grid, rows};
        const std::int64_t K = p.count(), L = p.length();
        // A window cannot span more than L - 1 steps, so wider ones would find no start in the
        // counting.
        const std::int32_t wmax = std::int32_t(std::min<std::int64_t>(width, L - 1));
        // Counting run on a sample (not timed).
        std::int64_t examined = 0, counted = 0;
        // The counting keeps its results in w1 and w2 and does not write to the grid, so the timed
        // run below still starts from untouched profiles.
        for (std::int64_t k = 0; k < K; k += count_stride, ++counted) {
            for (std::int64_t e = 0; e < L; ++e) w1[std::size_t(e)] = p.at(k, e);
            // The second repetition starts from the first one's result: chords are read from w1,
            // raised in w2, and w2 is copied back between the two.
            for (int rep = 0; rep < 2; ++rep) {
                std::copy(w1.begin(), w1.begin() + L, w2.begin());
                for (std::int32_t w = wmax; w >= 2; --w)
                    examined += counting_straight(std::span<const float>(w1).first(std::size_t(L)),
                                                  std::span<float>(w2).first(std::size_t(L)),
                                                  std::span<float>(w3).first(std::size_t(L)), w);
                std::copy(w2.begin(), w2.begin() + L, w1.begin());
            }
        }
        // Scaled by the profiles really counted. With K = 1000 and a count stride of 8, 125 are
        // counted and the factor is 8. A stride beyond K leaves just profile 0.
        out.inner_points += double(examined) * double(K) / double(std::max<std::int64_t>(counted, 1));
        // Timed run.
        if (stride == 1) {
            // With a stride of 1 the reference pass runs over the whole grid in place, so the time
            // is measured rather than estimated and the column pass simply carries on from the
            // rows.
            const auto t = Clock::now();
            if (rows)
                reference::FILL_VALLEY_ROW(grid.values(), grid.nv(), grid.ne(), w1, w2, w3, valleys, 0.0f, nullptr);
            else
                reference::FILL_VALLEY_COL(grid.values(), grid.nv(), grid.ne(), w1, w2, w3, valleys, 50.0f, nullptr);
            out.seconds += seconds_since(t);
        } else {
            // The sampled run gathers and scatters its profiles through at(), and that copying is
            // inside the time.
            std::int64_t done = 0;
            const auto t = Clock::now();
            for (std::int64_t k = 0; k < K; k += stride, ++done) {
                for (int rep = 0; rep < 2; ++rep) {
                    // Read from the grid again for each repetition; the second one picks up what
                    // the first wrote back below.
                    for (std::int64_t e = 0; e < L; ++e) w1[std::size_t(e)] = p.at(k, e);
                    std::copy(w1.begin(), w1.begin() + L, w2.begin());
                    for (std::int32_t w = width; w >= 2; --w)
                        reference::STRAIGHT(std::span<const float>(w1).first(std::size_t(L)),
                                            std::span<float>(w2).first(std::size_t(L)),
                                            std::span<float>(w3).first(std::size_t(L)), w);
                    for (std::int64_t e = 0; e < L; ++e) p.at(k, e) = w2[std::size_t(e)];
                }
            }
            // Divides by the profiles done, not by the stride, because the last step may be a
            // short one: 1000 profiles at a stride of 16 make 63, a factor of 15.87.
            out.seconds += seconds_since(t) * double(K) / double(done);
            // The rest of the row pass, for the column pass to start from.
            if (rows) FILL_VALLEY_ROW(grid, work, valleys, 0.0f, nullptr);
        }
    }
    // After a sampled run only some of the columns have been filled, so a hash is taken only when
    // both passes were whole.
    if (!out.sampled) out.output_hash = hash_of(grid);
    return out;
}

// Counts of the start-by-start kernel over a whole valley stage.
ValleyCounts fast_valley_counts(const GridArray& smoothed, std::int32_t width, const Workspace& work) {
    // A copy again, so that the counting leaves the caller's smoothed grid as it was.
    GridArray grid = GridArray::allocate(smoothed.nv(), smoothed.ne());
    std::copy(smoothed.values().begin(), smoothed.values().end(), grid.values().begin());
    ValleyCounts total;
    // Rows first, then columns over the rows' result. The parallel region ends with a barrier, so
    // the rows are finished before the first column is read.
    for (bool rows : {true, false}) {
        Profiles p{&grid, rows};
        const std::int64_t K = p.count(), L = p.length();
        const std::int32_t wmax = std::int32_t(std::min<std::int64_t>(width, L - 1));
#pragma omp parallel num_threads(work.threads())
        {
            // Each thread uses its own slice of the workspace, its own profile buffer and its own
            // counts, so the kernel runs without locks. The workspace must have been allocated for
            // at least this many threads and for profiles of this length.
            const Workspace::ThreadArrays arrays = work.thread(omp_get_thread_num());
            std::vector<float> profile(std::size_t(std::max<std::int64_t>(L, 0)));
            ValleyCounts mine;
#pragma omp for schedule(dynamic, 16)
            // Profiles are handed out 16 at a time as threads come free, because their cost
            // depends on the terrain. Two profiles of one pass share no cell, so the write-back
            // below needs no lock.
            for (std::int64_t k = 0; k < K; ++k) {
                for (std::int64_t e = 0; e < L; ++e) profile[std::size_t(e)] = p.at(k, e);
                std::span<float> result = arrays.result.first(std::size_t(L));
                for (int rep = 0; rep < 2; ++rep) {
                    // The result starts as a copy of the profile, as w2 does in the plain stage,
                    // and is then raised by the chords.
                    std::copy(profile.begin(), profile.end(), result.begin());
                    fill_valleys_fast(profile, result, arrays.scratch, wmax, &mine);
                    std::copy(result.begin(), result.end(), profile.begin());
                }
                for (std::int64_t e = 0; e < L; ++e) p.at(k, e) = profile[std::size_t(e)];
            }
#pragma omp critical
            // The one place where the threads touch shared counts, entered by one at a time, once
            // per thread and pass.
            total += mine;
        }
    }
    return total;
}

// Listens in on a run and keeps two things for later comparison: the grid as it stands after
// smoothing, and a hash of the grid at the end.
class SmoothedCopy : public RunObserver {
public:
    void smoothed(const GridArray& g) override {
        // A full copy of the values, so what the run does to its grid afterwards does not reach
        // this one.
        grid = GridArray::allocate(g.nv(), g.ne());
        std::copy(g.values().begin(), g.values().end(), grid.values().begin());
    }
    void processed(const GridArray& g) override { output_hash = hash(g); }
    static std::uint64_t hash(const GridArray& g) { return hash_of(g); }
    GridArray grid;
    std::uint64_t output_hash = 0;
};

struct Times {
    double load = 0, smoothing = 0, valleys = 0, save = 0;
    double total() const { return load + smoothing + valleys + save; }
};

struct FastRun {
    Times times;
    RunResult result;
};

// Does one complete run from file to file and returns its stage times with the full result. Any
// outcome other than a written file ends the whole benchmark, so callers need not check. The
// observer may be null, as it is for the large run.
FastRun fast_run(const std::string& in, const std::string& out, int threads, RunObserver* observer) {
    const RUN_PARAMETERS params = testing::parameters_for(in, out, kSlope, kRate, kWidth);
    bench::QuietHost host;
    RunOptions options;
    options.threads = threads;
    options.observer = observer;
    const RunResult r = run_grid(params, host, options);
    if (r.outcome != RunOutcome::Written) {
        // Prefers the file error when there is one; otherwise the last line the run wrote to the
        // quiet host has to explain the failure.
        std::fprintf(stderr, "run failed on %s: %s\n", in.c_str(),
                     r.file_error ? r.file_error->describe().c_str() : host.last_line.c_str());
        std::exit(1);
    }
    return {{r.times.load.count(), r.times.smoothing.count(), r.times.valleys.count(), r.times.save.count()}, r};
}

void print_times(const char* label, const Times& t, double cells, const char* note = "") {
    std::printf("  %-24s %8.3f %9.3f %10.3f %8.3f %10.3f s %9.2f Mcells/s %s\n", label, t.load, t.smoothing, t.valleys,
                t.save, t.total(), cells / t.total() / 1e6, note);
}

// Each figure is the slower time over the faster one, so 8.0x means an eighth of the time. The
// seventh column stands apart from loading and saving, whose times depend on the file system as
// well.
void print_ratios(const char* label, const Times& slow, const Times& fast) {
    // "passes": smoothing and valleys together, the part the threads share.
    std::printf("  %-24s %7.1fx %8.1fx %9.1fx %7.1fx %9.1fx %8.1fx\n", label, slow.load / fast.load,
                slow.smoothing / fast.smoothing, slow.valleys / fast.valleys, slow.save / fast.save,
                slow.total() / fast.total(), (slow.smoothing + slow.valleys) / (fast.smoothing + fast.valleys));
}

struct Case {
    std::string name;
    std::string path;
    // The same stride thins out the timed rows and the timed columns. Above 1 the plain total is
    // partly an estimate and the final comparison of outputs is left out.
    std::int64_t plain_stride;  // 1: the plain valley stage is timed whole
    bool targets = false;       // the speed targets apply to this grid
};

// Runs the fast passes at three thread counts, then times the plain reading stage by stage on the
// same file, and prints times, ratios and whether the results agree. The plain valley stage starts
// from the smoothed grid of the one-thread run, so it relies on that run having finished.
void whole_run(const Case& c, int all_threads, const std::string& scratch_dir) {
    const std::string out = scratch_dir + "/out.grd";
    SmoothedCopy seen1, seen3, seenN;
    const FastRun one = fast_run(c.path, out, 1, &seen1);
    const FastRun many = fast_run(c.path, out, all_threads, &seenN);
    // Run only for its output hash; the times are dropped. On a machine with fewer than three
    // threads it repeats one of the counts above.
    fast_run(c.path, out, std::min(3, all_threads), &seen3);
    const GridArray& smoothed = seen1.grid;
    const double cells = double(smoothed.nv()) * double(smoothed.ne());
    double cell_size = 0;

    // Plain reading: load and save are the same code as in the fast run.
    Times plain;
    // The plain reading has its own grid, loaded from the file again, so nothing from the fast
    // runs is in it.
    GridArray grid;
    auto t = Clock::now();
    if (auto e = bench::read_grid_file(c.path, grid, cell_size); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        std::exit(1);
    }
    plain.load = seconds_since(t);
    // Built from the same slope and rate that fast_run() passes, with the cell size just read, so
    // the two smoothings can be compared bit for bit.
    const SmoothingParameters limits{kRate, max_height_step(kSlope, cell_size), 15, DUMMY_VALUE};
    const std::int32_t cells_wide = width_in_cells(kWidth, float(cell_size));
    std::vector<float> work1(std::size_t(std::max(grid.nv(), grid.ne())));
    t = Clock::now();
    // Two rounds of rows then columns make the four passes, whose statistics the cost per sweep
    // below goes through in the same order.
    for (int round = 0; round < 2; ++round) {
        reference::FILROW(grid.values(), grid.nv(), grid.ne(), work1, limits, float(50 * round), nullptr);
        reference::FILCOL(grid.values(), grid.nv(), grid.ne(), work1, limits, float(50 * round + 25), nullptr);
    }
    plain.smoothing = seconds_since(t);
    // Compares the plain smoothing with the fast one while the valleys are still unfilled, so a
    // difference here points at the smoothing alone.
    const bool same_smoothing = SmoothedCopy::hash(grid) == SmoothedCopy::hash(smoothed);
    auto work = Workspace::allocate(all_threads, std::size_t(std::max(grid.nv(), grid.ne())));
    // Counting points is slow and is not timed, so at least seven of every eight profiles are
    // skipped even when the timing covers them all.
    const PlainValleyEstimate pv =
        plain_valley_stage(smoothed, cells_wide, c.plain_stride, std::max<std::int64_t>(c.plain_stride, 8), *work);
    plain.valleys = pv.seconds;
    t = Clock::now();
    // This grid has been smoothed but has no valleys filled, since plain_valley_stage() worked on
    // a copy. It has as many cells as the finished one, which is what the saving time depends on.
    if (auto e = bench::write_grid_file(out, grid, cell_size); !e.empty()) std::fprintf(stderr, "%s\n", e.c_str());
    plain.save = seconds_since(t);

    // A separate pass just for the counts, so that keeping them does not slow the timed runs.
    const ValleyCounts counts = fast_valley_counts(smoothed, cells_wide, *work);
    std::printf("\n%s: %d x %d cells, width %d cells, valley path %s\n", c.name.c_str(), smoothed.nv(), smoothed.ne(),
                cells_wide, valley_path_name(ValleyPath::Best));
    std::printf("  %-24s %8s %9s %10s %8s %10s\n", "seconds", "load", "smooth", "valleys", "save", "total");
    char note[160] = "";
    // The note stays empty when the plain valleys were timed whole.
    if (pv.sampled)
        std::snprintf(note, sizeof note, "(valleys timed on every %lld-th profile, scaled)",
                      static_cast<long long>(c.plain_stride));
    print_times("plain, 1 thread", plain, cells, note);
    print_times("fast, 1 thread", one.times, cells);
    char label[40];
    std::snprintf(label, sizeof label, "fast, %d threads", many.result.threads);
    print_times(label, many.times, cells);
    std::printf("  %-24s %8s %9s %10s %8s %10s %9s\n", "speed-up", "load", "smooth", "valleys", "save", "total",
                "passes");
    print_ratios("1 thread / plain", plain, one.times);
    std::snprintf(label, sizeof label, "%d threads / plain", many.result.threads);
    print_ratios(label, plain, many.times);
    std::snprintf(label, sizeof label, "%d threads / 1 thread", many.result.threads);
    print_ratios(label, one.times, many.times);

    // The smoothing's cost per double sweep: the plain reading makes
    // double_sweeps + double_sweeps_saved of them per profile, each over the
    // profile's length; the fast passes run only the listed windows.
    double cell_sweeps = 0, windows = 0;
    // Passes 0 and 2 go along rows, whose length is ne; passes 1 and 3 go along columns of length
    // nv.
    for (std::size_t pass = 0; pass < 4; ++pass) {
        const PassStatistics& s = one.result.smoothing[pass];
        const double L = pass % 2 == 0 ? smoothed.ne() : smoothed.nv();
        // The skipped sweeps are included because the plain reading does make them. Both methods
        // are thus divided by the same amount of work.
        cell_sweeps += double(s.double_sweeps + s.double_sweeps_saved) * L;
        windows += double(s.windows_run);
    }
    // Dividing by the cells and by 4 gives an average per pass. On 1000 x 1000 cells with 3 double
    // sweeps per profile, cell_sweeps is 12 million, which prints as 3.0 double sweeps and, at two
    // windows each, 6.0 plain windows per cell.
    std::printf(
        "  smoothing per double sweep and cell: plain %.2f ns, fast %.2f ns on 1 thread, %.3f ns on %d "
        "(%.1f double sweeps per profile and pass; windows run per cell and pass: plain %.1f, fast %.2f)\n",
        1e9 * plain.smoothing / cell_sweeps, 1e9 * one.times.smoothing / cell_sweeps,
        1e9 * many.times.smoothing / cell_sweeps, many.result.threads, cell_sweeps / cells / 4.0,
        2.0 * cell_sweeps / cells / 4.0, windows / cells / 4.0);
    // The percentage is of the offsets scanned, with a floor of 1 so that a grid too small for any
    // window does not divide by zero.
    std::printf(
        "  inner points: plain %.4g examined%s; fast %.4g scanned (start, offset), %.3g close calls "
        "(%.2g%% of %.3g windows), %.3g of them checked exactly over %.3g points, %.3g chords written over %.3g "
        "points\n",
        pv.inner_points, " (counted on a sample, scaled)", double(counts.offsets_scanned), double(counts.close_calls),
        100.0 * double(counts.close_calls) / double(std::max<std::int64_t>(counts.offsets_scanned, 1)),
        double(counts.offsets_scanned), double(counts.close_calls_checked), double(counts.exact_point_checks),
        double(counts.windows_written), double(counts.chord_points));
    // Two equalities are enough: if both other runs match the one-thread run, they match each
    // other.
    const bool same_threads = seen1.output_hash == seenN.output_hash && seen1.output_hash == seen3.output_hash;
    std::printf(
        "  output identical for 1, %d and %d threads: %s; smoothing identical to plain: %s; whole output "
        "identical to plain: %s\n",
        std::min(3, all_threads), many.result.threads, same_threads ? "yes" : "NO", same_smoothing ? "yes" : "NO",
        pv.sampled                            ? "not checked (plain valleys sampled)"
        : pv.output_hash == seen1.output_hash ? "yes"
                                              : "NO");
    if (c.targets) {
        // The ratios use whole-run totals, loading and saving included. The third target asks for
        // 0.8 of perfect scaling: with 8 threads the run must be at least 6.4 times as fast as
        // with one.
        const double single = plain.total() / one.times.total(), all = plain.total() / many.times.total();
        const double scaling = one.times.total() / many.times.total();
        const int cores = many.result.threads;
        std::printf(
            "  targets: 1 thread >= 25x plain: %s (%.1fx); %d threads >= 250x plain: %s (%.1fx); "
            "%d threads >= %.1fx 1 thread: %s (%.1fx)\n",
            single >= 25 ? "met" : "SHORT", single, cores, all >= 250 ? "met" : "SHORT", all, cores, 0.8 * cores,
            scaling >= 0.8 * cores ? "met" : "SHORT", scaling);
    }
}

// Smooths the terrain once through a normal run, then times nothing but the valley stage on it,
// for five widths in cells.
void width_series(const std::string& path, int all_threads, bool quick) {
    SmoothedCopy seen;
    fast_run(path, std::filesystem::temp_directory_path() / "vellara-bench-width.grd", all_threads, &seen);
    const GridArray& smoothed = seen.grid;
    const std::size_t longest = std::size_t(std::max(smoothed.nv(), smoothed.ne()));
    std::printf("\nValley stage (row and column pass, 2 repetitions) by width, %d x %d terrain after smoothing:\n",
                smoothed.nv(), smoothed.ne());
    std::printf("  %8s %12s %12s %14s %12s %12s %10s   %s\n", "cells", "plain s", "fast 1 thr s", "per cell ms",
                "SSE2 1 thr s", "fast all s", "1-thr gain", "plain measured on");
    // Gives the time of one row and one column pass. Every call starts from a fresh copy, because
    // the passes fill the grid in place and a second measurement would otherwise meet valleys
    // already filled. Workspace and copy are made before the clock starts.
    auto time_valleys = [&](std::int32_t width, int threads, ValleyPath vector_path) {
        auto work = Workspace::allocate(threads, longest);
        GridArray grid = GridArray::allocate(smoothed.nv(), smoothed.ne());
        std::copy(smoothed.values().begin(), smoothed.values().end(), grid.values().begin());
        ValleyParameters valleys{width, 2};
        valleys.path = vector_path;
        const auto t = Clock::now();
        FILL_VALLEY_ROW(grid, *work, valleys, 0.0f, nullptr);
        FILL_VALLEY_COL(grid, *work, valleys, 50.0f, nullptr);
        return seconds_since(t);
    };
    for (std::int32_t width : {10, 40, 81, 160, 320}) {
        // Best and Sse2 are each timed on one thread, so those two columns differ only by the
        // vector path; the third time shows what the other threads add.
        const double one = time_valleys(width, 1, ValleyPath::Best);
        const double sse2 = time_valleys(width, 1, ValleyPath::Sse2);
        const double all = time_valleys(width, all_threads, ValleyPath::Best);
        // Sample so that the plain reading takes a few seconds at most.
        std::int64_t stride = width <= 10 ? 1 : width <= 40 ? 2 : width <= 81 ? 4 : width <= 160 ? 10 : 25;
        // The quick mode thins the sample fourfold: width 10 goes from all profiles to every 4th,
        // and width 320 from every 25th to every 100th.
        if (quick) stride *= 4;
        auto work = Workspace::allocate(all_threads, longest);
        // The huge count stride limits the point count to the first profile of each pass, since
        // this table does not print it.
        const PlainValleyEstimate pv = plain_valley_stage(smoothed, width, stride, 1 << 30, *work);
        char on[64];
        if (stride == 1)
            std::snprintf(on, sizeof on, "all profiles");
        else
            std::snprintf(on, sizeof on, "every %lld-th profile, scaled", static_cast<long long>(stride));
        // The per-cell figure is the one-thread time in milliseconds over the width, which shows
        // whether the cost grows with the width or stays nearly flat.
        std::printf("  %8d %12.3f %12.3f %14.2f %12.3f %12.3f %9.1fx   %s\n", width, pv.seconds, one, 1e3 * one / width,
                    sse2, all, pv.seconds / one, on);
    }
}

// One whole run on every core over a large grid file: the stages, the wall
// time of the run and the peak memory of this process.
int large_run(const std::string& path, int threads) {
    const std::string out = (std::filesystem::temp_directory_path() / "vellara-bench-large.grd").string();
    const auto t = Clock::now();
    // No observer here: a copy of the smoothed grid would add a second grid to the peak memory
    // being measured.
    const FastRun run = fast_run(path, out, threads, nullptr);
    // Taken around the whole run, so it also holds what falls between the stages; it can be more
    // than their sum.
    const double wall = seconds_since(t);
    std::filesystem::remove(out);
    rusage usage{};
    // The peak covers the life of the process, so this run must come before any other grid is
    // made; main() calls it first. Linux gives the figure in kilobytes, hence the 1024.
    getrusage(RUSAGE_SELF, &usage);
    const double peak = double(usage.ru_maxrss) * 1024.0;
    // Without the 512-byte header. For a float grid of 20,000 x 20,000 this is 1.6 GB, and a peak
    // of 1.76 GB would print as the grid plus 10.0 %.
    const double grid_bytes = double(std::filesystem::file_size(path) - 512);  // the data area
    std::printf("%s on %d threads, valley path %s:\n", path.c_str(), run.result.threads,
                valley_path_name(ValleyPath::Best));
    std::printf("  load %.2f  smooth %.2f  valleys %.2f  save %.2f s; the run %.2f s\n", run.times.load,
                run.times.smoothing, run.times.valleys, run.times.save, wall);
    std::printf("  peak memory %.3f GB: the grid (%.3f GB) plus %.1f %%\n", peak / 1e9, grid_bytes / 1e9,
                100.0 * (peak / grid_bytes - 1.0));
    return 0;
}

// ---- The limits stage as the last stage of a run.

// The surface the stages before the limits stage leave, and the run's end.
class LimitsSeen : public RunObserver {
public:
    // Keeps the values from just before the limits stage, to be set against the final ones in
    // limits_stage().
    void before_within_limits(const GridArray& g) override { shaped.assign(g.values().begin(), g.values().end()); }
    void processed(const GridArray& g) override {
        output.assign(g.values().begin(), g.values().end());
        output_hash = SmoothedCopy::hash(g);
    }
    std::vector<float> shaped, output;
    std::uint64_t output_hash = 0;
};

// Keeps a result together with what was seen during that same run, so the times and the surfaces
// belong to each other.
struct LimitsRun {
    RunResult result;
    LimitsSeen seen;
};

// The best of `repeats` runs, by the limits stage's time.
LimitsRun limits_run(const std::string& in, const std::string& out, int threads, int repeats) {
    LimitsRun best;
    for (int k = 0; k < repeats; ++k) {
        // A new record for each repeat. The run holds a pointer to run.seen while it works, so the
        // record may be moved into best only after run_grid() has returned.
        LimitsRun run;
        bench::QuietHost host;
        RunOptions options;
        options.threads = threads;
        options.observer = &run.seen;
        options.within_limits = true;
        run.result = run_grid(testing::parameters_for(in, out, kSlope, kRate, kWidth), host, options);
        // Also insists that the limits result is present, because limits_stage() dereferences it
        // without asking again.
        if (run.result.outcome != RunOutcome::Written || !run.result.within_limits) {
            std::fprintf(stderr, "run with the limits stage failed on %s\n", in.c_str());
            std::exit(1);
        }
        // The first run is always taken, since best starts with no time worth comparing.
        if (k == 0 || run.result.times.within_limits < best.result.times.within_limits) best = std::move(run);
    }
    return best;
}

// Times complete runs with the limits stage switched on, on one thread and on all of them, then
// reports how much that stage raised the surface. The raise is worked out from the one-thread run
// alone; the hashes at the end tell whether it holds for the other.
void limits_stage(const Case& c, int all_threads, const std::string& scratch_dir, int repeats) {
    const std::string out = scratch_dir + "/limits.grd";
    const LimitsRun one = limits_run(c.path, out, 1, repeats);
    const LimitsRun many = limits_run(c.path, out, all_threads, repeats);
    const WithinLimitsResult& w = *one.result.within_limits;
    // Extra raise over the surface the stages before it made, data cells only.
    std::vector<double> extra;
    // The two surfaces are in the same storage order, so index k is the same cell in both.
    for (std::size_t k = 0; k < one.seen.shaped.size(); ++k)
        if (one.seen.shaped[k] != DUMMY_VALUE) extra.push_back(double(one.seen.output[k]) - double(one.seen.shaped[k]));
    // Sorted so that the 95th percentile can be picked by its position and the maximum is the last
    // entry.
    std::sort(extra.begin(), extra.end());
    double mean = 0;
    for (double x : extra) mean += x;
    mean /= double(std::max<std::size_t>(extra.size(), 1));
    // With 1000 data cells this picks index 950. The bound keeps the index inside the list, and an
    // empty list gives 0.
    const double p95 =
        extra.empty() ? 0.0 : extra[std::min(extra.size() - 1, std::size_t(0.95 * double(extra.size())))];
    std::printf("\nLimits stage on %s (best of %d runs each):\n", c.name.c_str(), repeats);
    std::printf("  %-12s %8s %9s %9s %9s %8s %9s  %s\n", "", "load", "smooth", "valleys", "limits", "save", "total",
                "limits / smoothing");
    for (const LimitsRun* run : {&one, &many}) {
        const StageTimes& t = run->result.times;
        // The sum of the five stages, so the percentage printed is a share of their time and not
        // of the wall clock.
        const double total =
            t.load.count() + t.smoothing.count() + t.valleys.count() + t.within_limits.count() + t.save.count();
        char label[32];
        std::snprintf(label, sizeof label, "%d thread%s", run->result.threads, run->result.threads == 1 ? "" : "s");
        std::printf("  %-12s %8.3f %9.3f %9.3f %9.3f %8.3f %9.3f  %.2f (%.1f %% of the run)\n", label, t.load.count(),
                    t.smoothing.count(), t.valleys.count(), t.within_limits.count(), t.save.count(), total,
                    t.within_limits.count() / t.smoothing.count(), 100.0 * t.within_limits.count() / total);
    }
    std::printf("  rounds: %d slope, %d both limits (%d cycles, %lld caps); cap reached: %s; profiles over: %lld\n",
                w.slope_rounds, w.rounds, w.cycles, static_cast<long long>(w.caps), w.cap_reached ? "YES" : "no",
                static_cast<long long>(w.profiles_over_limits));
    std::printf("  cells raised %lld of %zu with data; extra raise mean %.3f, p95 %.3f, max %.3f height units\n",
                static_cast<long long>(w.cells_raised), extra.size(), mean, p95, extra.empty() ? 0.0 : extra.back());
    std::printf("  output identical for 1 and %d threads: %s\n", all_threads,
                one.seen.output_hash == many.seen.output_hash ? "yes" : "NO");
}

}  // namespace

// What this machine gives when every thread does the same vector arithmetic
// over data in its own first-level cache, for comparison with the passes'
// all-thread speed-up: on a machine whose logical processors share their
// arithmetic units (SMT, or virtual processors on shared cores) it stays
// well below the thread count, and so does any work bound by arithmetic
// throughput.
double arithmetic_speed_up(int threads) {
    // One thread's work: its own 2048 doubles, 16 KB, gone over 300,000 times. Every pass reads
    // what the one before it wrote, so the repetitions cannot be merged into one.
    auto one_share = [] {
        std::vector<double> a(2048);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = double(i) * 1e-3;
        for (int rep = 0; rep < 300000; ++rep)
            for (double& x : a) x = x * 0.999999 + (x + 1.0) * (x + 2.0) * 1e-9;
        // The volatile store makes the result count as used; otherwise the compiler could drop the
        // loops and there would be nothing to time.
        volatile double sink = a[7];
        (void)sink;
    };
    // Every thread gets a full share, so the work grows with n. Starting and joining the threads
    // is inside the time, which is small beside the arithmetic.
    auto timed = [&](int n) {
        const auto t = Clock::now();
        std::vector<std::thread> team;
        for (int k = 0; k < n; ++k) team.emplace_back(one_share);
        for (std::thread& member : team) member.join();
        return seconds_since(t);
    };
    const double single = timed(1);
    // Work done over time taken, against one thread. If one share takes 1.0 s alone and 8 threads
    // need 2.0 s for 8 shares, the result is 8 * 1.0 / 2.0 = 4.0.
    return double(threads) * single / timed(threads);
}

int main(int argc, char** argv) {
    bool quick = false, limits_only = false;
    std::string large;
    // The default, used unless --threads gives another number; whatever is given there is raised
    // to at least 1.
    int threads = resolve_threads(0);
    for (int k = 1; k < argc; ++k) {
        // An option that needs a value is matched only when another argument follows it, so a
        // trailing --threads or --large ends in the usage message, as an unknown word does.
        if (std::strcmp(argv[k], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[k], "--limits-only") == 0)
            limits_only = true;
        else if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc)
            threads = std::max(1, std::atoi(argv[++k]));
        else if (std::strcmp(argv[k], "--large") == 0 && k + 1 < argc)
            large = argv[++k];
        else {
            std::fprintf(stderr,
                         "usage: vellara-bench [--quick] [--threads N] [--limits-only] | --large GRID [--threads N]\n");
            return 2;
        }
    }
    // Leaves before any other grid is created, which the peak memory figure depends on. The other
    // two switches have no effect on this path.
    if (!large.empty()) return large_run(large, threads);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vellara-bench";
    // The folder holds the generated grids and the runs' output files. Its name is fixed, so two
    // benchmarks running at once would share it.
    std::filesystem::create_directories(dir);
    std::printf("Defaults: slope %.1f %%, rate %.1f, width %.0f m; %d threads on this machine; times in seconds\n",
                double(kSlope), double(kRate), double(kWidth), threads);
    std::printf(
        "For comparison, vector arithmetic alone (each thread in its own cache) does %.1f times the work on "
        "%d threads that it does on one\n",
        arithmetic_speed_up(threads), threads);

    std::vector<Case> cases;
    // Makes a square terrain, writes it with 25 m cells and returns its path. The grid is freed on
    // return, so the cases hold paths and each run loads its file itself.
    auto synthetic = [&](std::int32_t n) {
        const std::string path = (dir / ("terrain_" + std::to_string(n) + ".grd")).string();
        const GridArray g = vellara::testing::synthetic_terrain(n, n, 1, true);
        if (auto e = bench::write_grid_file(path, g, 25.0); !e.empty()) {
            std::fprintf(stderr, "%s\n", e.c_str());
            std::exit(1);
        }
        return path;
    };
    const std::string t1000 = synthetic(1000);
    // The plain valleys are timed on all profiles here, or on every 8th in the quick mode. This is
    // the case where the whole output can be compared with the plain reading.
    cases.push_back({"synthetic terrain 1000 x 1000 at 25 m", t1000, quick ? 8 : 1, true});
    // The path comes from a macro set when the program is built. The targets flag is left at
    // false, so no target line is printed for this grid.
    cases.push_back({"real 25 m DEM", std::string(VELLARA_BENCH_DEM), quick ? 8 : 1});
    // At a stride of 80, 50 of the 4000 rows and 50 of the 4000 columns are timed for the plain
    // valleys. Generating this grid is skipped as well in the quick mode.
    if (!quick) cases.push_back({"synthetic terrain 4000 x 4000 at 25 m", synthetic(4000), 80, true});
    if (!limits_only) {
        for (const Case& c : cases) whole_run(c, threads, dir.string());
        width_series(t1000, threads, quick);
    }
    // Runs in every mode, over the same cases: --limits-only leaves out the comparisons above, not
    // this. Each thread count gets three runs, or one in the quick mode.
    for (const Case& c : cases) limits_stage(c, threads, dir.string(), quick ? 1 : 3);
    // Must stay last, since the cases refer to their grids by path and read them from this folder
    // again for each run.
    std::filesystem::remove_all(dir);
    return 0;
}
