// Lines flown over a surface grid within an aircraft's limits, the figures a
// planner checks, per azimuth: the steepest leg and the largest vertical
// acceleration against the limits, the shortest leg inside a part, a dense
// check of every leg against surface + clearance (40 samples a cell, written
// apart from the lines' own sampling), and the waypoints kept against a
// longest-safe-leg greedy on the same profile; with and without the limits.
//
//   vellara-bench-lines SURFACE [--clearance M] [--spacing M] [--tie-spacing M]
//                       [--climb-rate R] [--speed V] [--vertical-accel G] [--above-lowest M]
//                       [--azimuths A,B,...]
//
// Defaults: clearance 80, spacing 500, ties 2500, 1000ft/min, 140kn, 0.1g,
// azimuths 0, 37 and 90. The grid's cells are taken as metres.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lines/aircraft_options.hpp"
#include "lines/dense_check.hpp"
#include "lines/greedy_thinning.hpp"
#include "lines/layout.hpp"
#include "lines/survey.hpp"
#include "raster/raster.hpp"

using namespace vellara;

// Lays out the lines once per azimuth, surveys them with and without the limits, and prints one
// summary for each of the two. Exits with 2 for a bad command line and 1 when the grid cannot be
// read or a survey fails.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: vellara-bench-lines SURFACE [--clearance M] [--spacing M] [--tie-spacing M] "
                     "[--climb-rate R] [--speed V] [--vertical-accel G] [--above-lowest M] [--azimuths A,B,...]\n");
        return 2;
    }
    std::string climb = "1000ft/min", speed = "140kn", accel = "0.1g", azimuths = "0,37,90", above;
    double clearance = 80.0, spacing = 500.0, tie_spacing = 2500.0;
    // Options are read strictly as name and value pairs after the surface's path, so k steps by
    // two; a repeated option keeps its last value.
    for (int k = 2; k + 1 < argc; k += 2) {
        const std::string o = argv[k], v = argv[k + 1];
        if (o == "--clearance")
            clearance = std::atof(v.c_str());
        else if (o == "--spacing")
            spacing = std::atof(v.c_str());
        else if (o == "--tie-spacing")
            tie_spacing = std::atof(v.c_str());
        else if (o == "--climb-rate")
            climb = v;
        else if (o == "--speed")
            speed = v;
        else if (o == "--vertical-accel")
            accel = v;
        else if (o == "--azimuths")
            azimuths = v;
        else if (o == "--above-lowest")
            above = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    LoadedRaster raster;
    if (auto error = read_raster(argv[1], raster)) {
        std::fprintf(stderr, "%s cannot be read\n", argv[1]);
        return 1;
    }
    const Georeference& g = raster.georef;
    // The same georeference in two forms: the dense check gets this plain placement, while the
    // planner works through the GridFrame below.
    const testing::Placement placement{g.x0, g.y0, g.de, g.dv, g.rotation_degrees};
    // Holds a pointer to the raster's grid, so the raster has to stay alive and in place as long
    // as the surface is used.
    const lines::Surface surface{&raster.grid, lines::GridFrame(g, raster.grid.nv(), raster.grid.ne())};
    // The smaller side sets the cell length for the survey, the greedy and the node profile alike:
    // cells of 25 by 20 m count as 20.
    const double cell = std::min(g.de, g.dv);
    lines::AircraftTerms aircraft;
    if (auto error = lines::read_aircraft_terms({climb, speed, "", accel, above}, aircraft)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 2;
    }
    std::printf("%s: %d x %d cells of %.3f; clearance %.2f, spacing %.0f, ties %.0f; %s\n", argv[1], raster.grid.ne(),
                raster.grid.nv(), cell, clearance, spacing, tie_spacing,
                (climb + " at " + speed + ", " + accel).c_str());
    // A term that was not worked out prints as 0 here, which then means that it is absent and not
    // that the limit is zero.
    std::printf("limits: gradient %.4f %%, vertical acceleration %.4f g (gradient change %.4g per metre)\n",
                aircraft.gradient_percent.value_or(0.0), aircraft.accel_g.value_or(0.0), aircraft.limits.curvature);
    std::stringstream list(azimuths);
    // Splits the list at its commas: "0,37,90" gives three rounds.
    for (std::string item; std::getline(list, item, ',');) {
        const double azimuth = std::atof(item.c_str());
        lines::LayoutRequest layout;
        layout.azimuth_degrees = azimuth;
        layout.spacing = spacing;
        layout.tie_spacing = tie_spacing;
        // Planned outside the loop over the limits, so both surveys fly identical lines and their
        // figures can be compared. Later, planned[l] is also paired by index with result.lines[l].
        const auto planned = lines::lay_out_over_data(surface, layout);
        // In the second round the request keeps its default limits and ground speed, and the same
        // figures are gathered without the aircraft's terms.
        for (bool limits : {true, false}) {
            lines::SurveyRequest request;
            request.clearance = clearance;
            request.cell = cell;
            if (limits) {
                request.limits = aircraft.limits;
                request.ground_speed = aircraft.ground_speed;
            }
            // The clock covers the survey alone; the layout before it and the greedy and dense
            // checks after it are not in the printed time.
            const auto started = std::chrono::steady_clock::now();
            lines::SurveyResult result;
            std::string why;
            if (!lines::survey(surface, nullptr, planned, request, nullptr, result, why)) {
                std::fprintf(stderr, "%s\n", why.c_str());
                return 1;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The minimum starts at a huge value that any real leg undercuts; the two maxima start
            // at 0.
            double steepest = 0.0, accel_g = 0.0, shortest = 1e300;
            std::size_t parts = 0, ours = 0, greedy = 0, over_gradient = 0, over_accel = 0;
            double worst_ratio = 0.0;  // ours / greedy over the parts
            for (std::size_t l = 0; l < result.lines.size(); ++l) {
                // The survey's result is matched to the draped terrain by draping the same
                // vertices again. The loop below relies on both having the same parts in the same
                // order, since it uses k for each.
                const lines::DrapedLine draped = lines::drape(surface, planned[l].vertices, 1.0);
                for (std::size_t k = 0; k < result.lines[l].parts.size(); ++k) {
                    const lines::PartResult& p = result.lines[l].parts[k];
                    ++parts;
                    steepest = std::max(steepest, p.steepest_gradient);
                    // A part without an acceleration figure counts as 0 and so cannot raise the
                    // maximum.
                    accel_g = std::max(accel_g, p.largest_accel.value_or(0.0));
                    // With only two waypoints the single leg is the whole part, and its length
                    // says nothing about how closely waypoints were set, so such parts are left
                    // out.
                    if (p.waypoints.size() > 2) shortest = std::min(shortest, p.shortest_leg.value_or(1e300));
                    over_gradient += p.over_gradient ? 1 : 0;
                    over_accel += p.over_accel ? 1 : 0;
                    // Given the same profile, clearance, limits and cell as the survey, so that a
                    // difference in count comes from the choice of waypoints.
                    const std::size_t gc =
                        testing::greedy_for_part(surface, draped.parts[k], clearance, request.limits, cell);
                    ours += p.waypoints.size();
                    greedy += gc;
                    // Keeps the worst part, which the totals could hide: 12 waypoints against the
                    // greedy's 10 gives 1.2, even if other parts come out below 1.
                    worst_ratio = std::max(worst_ratio, double(p.waypoints.size()) / double(gc));
                }
            }
            const testing::DenseCheck c = testing::dense_check(raster.grid, placement, result, clearance);
            if (limits) {
                // The lowest profile itself, every node a waypoint.
                lines::SurveyResult all = result;
                // Works on a copy, because the summary at the end still needs the waypoints that
                // the survey kept. Only the waypoint lists are replaced; lines and parts stay as
                // they were.
                for (std::size_t l = 0; l < all.lines.size(); ++l) {
                    const lines::DrapedLine draped = lines::drape(surface, planned[l].vertices, 1.0);
                    for (std::size_t k = 0; k < all.lines[l].parts.size(); ++k) {
                        // Flies the part again with the survey's inputs to get back every node of
                        // the profile, which the result's thinned waypoints no longer show.
                        const lines::PartProfile f =
                            lines::fly_part(surface, draped.parts[k], clearance, request.limits, cell);
                        auto& w = all.lines[l].parts[k].waypoints;
                        w.clear();
                        // The nodes' distances, places and heights are parallel arrays, so one
                        // index j describes one node.
                        for (std::size_t j = 0; j < f.nodes.at.size(); ++j) {
                            lines::Waypoint wp;
                            wp.at = f.nodes.where[j];
                            wp.distance = f.nodes.at[j];
                            wp.altitude_geoid = lines::up_to_centimetre(f.nodes.heights[j]);
                            w.push_back(wp);
                        }
                    }
                }
                // Checked in the same way as the kept waypoints, so the gap between this mean and
                // the one in the summary shows how much height the thinning adds.
                const testing::DenseCheck n = testing::dense_check(raster.grid, placement, all, clearance);
                std::printf(
                    "   the lowest profile at every node: lowest %+.4f m, mean %.3f m above surface + clearance\n",
                    n.lowest, n.sum / double(n.samples - n.over_no_data));
            }
            // Samples over no-data have no height to compare and are taken out of the mean's
            // divisor: 4000 samples with 100 over no-data are averaged over 3900. If none are
            // left, the mean prints as 0 instead of dividing by zero.
            std::printf(
                "azimuth %5.1f %-9s %zu parts in %.3f s: waypoints %zu, greedy %zu (worst part %.3f of its "
                "greedy); steepest %.3f %%%s; largest accel %.4f g%s; shortest inner leg %.2f m; dense "
                "check: %zu samples, %zu below, %zu over no-data, lowest %+.4f m, mean %.3f m above surface + "
                "clearance\n",
                azimuth, limits ? "limits" : "no limits", parts, seconds, ours, greedy, worst_ratio, steepest,
                over_gradient ? " (parts over!)" : "", accel_g, over_accel ? " (parts over!)" : "", shortest, c.samples,
                c.below, c.over_no_data, c.lowest,
                c.samples > c.over_no_data ? c.sum / double(c.samples - c.over_no_data) : 0.0);
        }
    }
    // Legs over a limit or samples below the clearance do not change the status; they show only in
    // the printed figures.
    return 0;
}
