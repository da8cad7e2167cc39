#include "lines/flight_profile.hpp"

#include <algorithm>
#include <cmath>

#include "lines/geographic.hpp"
#include "lines/survey.hpp"
#include "lines/thinning.hpp"
#include "profile/lowest_profile.hpp"

namespace vellara::lines {

namespace {

// Nodes of the profile: every planned vertex and both ends of the part,
// and between them as few nodes as keep every leg at most `spacing` long,
// evenly spaced, so no leg between nodes is shorter than half of it.
struct Nodes {
    std::vector<double> at;       // distance along the line, metres
    std::vector<MapPoint> where;  // in the grid's CRS
    std::vector<char> vertex;     // must stay a waypoint
};

Nodes place_nodes(const DrapedPart& part, double spacing) {
    Nodes nodes;
    const std::vector<DrapedPoint>& p = part.points;
    auto add = [&](double at, MapPoint where, bool vertex) {
        nodes.at.push_back(at);
        nodes.where.push_back(where);
        nodes.vertex.push_back(vertex ? 1 : 0);
    };
    add(p.front().distance, p.front().at, true);
    std::size_t a = 0;
    for (std::size_t b = 1; b < p.size(); ++b) {
        // A point that carries the course of a line over a grid in degrees
        // ends a segment too (as a node that need not stay a waypoint), so
        // that the nodes lie on the line as laid out.
        if (!p[b].vertex && !p[b].passing && b + 1 < p.size()) continue;
        const double from = p[a].distance, length = p[b].distance - from;
        const double spans = length / spacing;
        // At most a few million nodes a segment, whatever the numbers.
        const double count = spans > 1.0 ? std::min(std::ceil(spans - 1e-9), 4e6) : 1.0;
        const auto steps = std::size_t(count);
        for (std::size_t k = 1; k < steps; ++k) {
            const double f = double(k) / double(steps);
            add(from + f * length, {p[a].at.x + f * (p[b].at.x - p[a].at.x), p[a].at.y + f * (p[b].at.y - p[a].at.y)},
                false);
        }
        add(p[b].distance, p[b].at, p[b].vertex || b + 1 == p.size());
        a = b;
    }
    return nodes;
}

// A floor with its place along the line, for the thinning's sweep.
struct PlacedFloor {
    double at = 0.0;
    profile::Floor floor;
};

// The floors of the programme: surface plus clearance at every crossing of
// a square's side (between nodes) and at every node (inside a square, or on
// a side). With those the straight legs between nodes clear the sampled
// surface everywhere, as drape.cpp shows for crossings and ends.
std::vector<PlacedFloor> place_floors(const Surface& surface, const DrapedPart& part, const Nodes& nodes,
                                      double clearance, std::vector<double>& node_surface) {
    std::vector<PlacedFloor> floors;
    const std::size_t n = nodes.at.size();
    double highest = -std::numeric_limits<double>::infinity();
    for (const DrapedPoint& q : part.points) highest = std::max(highest, q.surface);
    node_surface.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Sample s = sample_point(surface, surface.frame.to_grid(nodes.where[j]));
        node_surface[j] = s.any ? s.height : highest;
        floors.push_back({nodes.at[j], {j, 0.0, node_surface[j] + clearance}});
    }
    std::size_t j = 0;
    for (const DrapedPoint& q : part.points) {
        while (j + 1 < n && nodes.at[j + 1] <= q.distance) ++j;
        profile::Floor f{j, 0.0, q.surface + clearance};
        if (j + 1 < n) {
            const double t = (q.distance - nodes.at[j]) / (nodes.at[j + 1] - nodes.at[j]);
            if (t >= 1.0) {
                f.node = j + 1;
            } else if (t > 0.0) {
                f.t = t;
            }
        }
        floors.push_back({f.t > 0.0 ? q.distance : nodes.at[f.node], f});
    }
    std::stable_sort(floors.begin(), floors.end(),
                     [](const PlacedFloor& a, const PlacedFloor& b) { return a.at < b.at; });
    return floors;
}

}  // namespace

std::vector<std::size_t> fewest_nodes(const NodeProfile& p, double above_lowest) {
    const std::size_t n = p.at.size();
    const std::vector<double>& h = p.heights;
    if (n < 2) return std::vector<std::size_t>(n, 0);
    std::vector<double> steepest_after(n, -std::numeric_limits<double>::infinity());
    std::vector<double> highest_after(n, -std::numeric_limits<double>::infinity());
    for (std::size_t k = n - 1; k-- > 0;) {
        steepest_after[k] = std::max(steepest_after[k + 1], (h[k + 1] - h[k]) / (p.at[k + 1] - p.at[k]));
        highest_after[k] = std::max(highest_after[k + 1], h[k + 1]);
    }
    constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> hops(n, kUnreached), from(n, 0);
    hops[0] = 0;
    const std::size_t floors = p.floor_at.size();
    std::size_t first_floor = 0;  // the first floor beyond node i
    for (std::size_t i = 0; i + 1 < n; ++i) {
        while (first_floor < floors && p.floor_at[first_floor] <= p.at[i]) ++first_floor;
        if (hops[i] == kUnreached) continue;
        double steepest = -std::numeric_limits<double>::infinity();
        double gentlest = std::numeric_limits<double>::infinity();
        std::size_t f = first_floor;
        for (std::size_t j = i + 1; j < n; ++j) {
            for (; f < floors && p.floor_at[f] < p.at[j]; ++f)
                steepest = std::max(steepest, (p.floor_height[f] - kCollinear - h[i]) / (p.floor_at[f] - p.at[i]));
            const double slope = (h[j] - h[i]) / (p.at[j] - p.at[i]);
            if (slope >= steepest && slope <= gentlest && hops[i] + 1 < hops[j]) {
                hops[j] = hops[i] + 1;
                from[j] = i;
            }
            // Node j is passed by every later leg from i, which must not
            // rise more than `above_lowest` above it.
            gentlest = std::min(gentlest, (h[j] + above_lowest - h[i]) / (p.at[j] - p.at[i]));
            if (p.vertex[j] || steepest > gentlest || steepest > steepest_after[i]) break;
            // Nor can a later node be seen steeper than its height allows.
            if (j + 1 < n) {
                const double rise = highest_after[j] - h[i];
                const double bound = rise / (rise > 0.0 ? p.at[j + 1] - p.at[i] : p.at[n - 1] - p.at[i]);
                if (steepest > bound) break;
            }
        }
    }
    std::vector<std::size_t> kept;
    for (std::size_t k = n - 1; k != 0; k = from[k]) kept.push_back(k);
    kept.push_back(0);
    std::reverse(kept.begin(), kept.end());
    return kept;
}

NodeProfile lowest_node_profile(const Surface& surface, const DrapedPart& part, double clearance,
                                const FlightLimits& limits, double cell, double allowance) {
    NodeProfile out;
    // Nodes a cell apart, or farther where the cells are so fine that the
    // centimetre rounding would take more than a fifth of the change of
    // gradient the limit allows between legs of one node spacing.
    double spacing =
        std::isfinite(limits.curvature) ? std::max(cell, std::sqrt(10.0 * kHeightRounding / limits.curvature)) : cell;
    // No cell size given: a part in a few hundred legs.
    if (!(spacing > 0.0)) spacing = (part.end() - part.start()) / 256.0;
    Nodes nodes = place_nodes(part, spacing);
    const std::vector<PlacedFloor> placed = place_floors(surface, part, nodes, clearance, out.surface);
    std::vector<profile::Floor> floors;
    floors.reserve(placed.size());
    for (const PlacedFloor& p : placed) {
        floors.push_back(p.floor);
        out.floor_at.push_back(p.at);
        out.floor_height.push_back(p.floor.height);
    }

    // The rounding allowance, for the shortest leg between nodes (a segment
    // between two vertices may be shorter than half a cell, but its leg is
    // then the whole of it, and the allowance is not taken that far).
    double shortest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j + 1 < nodes.at.size(); ++j) shortest = std::min(shortest, nodes.at[j + 1] - nodes.at[j]);
    shortest = std::max(shortest, 0.5 * cell);
    const double rounding = allowance * kHeightRounding;
    profile::ProfileLimits tightened;
    if (std::isfinite(limits.gradient))
        tightened.gradient = std::max(limits.gradient - 1.001 * rounding / shortest - 1e-9, 0.5 * limits.gradient);
    if (std::isfinite(limits.curvature))
        tightened.curvature =
            std::max(limits.curvature - 1.001 * 2.0 * rounding / (shortest * shortest) - 1e-12, 0.5 * limits.curvature);

    profile::ProfileWorkspace workspace;
    workspace.prepare(nodes.at.size(), floors.size());
    out.heights.resize(nodes.at.size());
    const profile::ProfileOutcome solved =
        profile::lowest_profile({nodes.at, floors, tightened}, workspace, out.heights);
    out.solved = solved.converged;
    out.mean_height = solved.mean_height;
    out.at = std::move(nodes.at);
    out.where = std::move(nodes.where);
    out.vertex = std::move(nodes.vertex);
    return out;
}

namespace {

// Whether the waypoints keep the limits once their heights are rounded up
// to the centimetre, judged as the summary judges them.
bool keeps_limits_rounded(const PartProfile& flown, const FlightLimits& limits) {
    const std::vector<DrapedPoint>& w = flown.waypoints;
    double previous = 0.0;
    for (std::size_t k = 0; k + 1 < w.size(); ++k) {
        const double a = up_to_centimetre(flown.heights[k]), b = up_to_centimetre(flown.heights[k + 1]);
        const double run = w[k + 1].distance - w[k].distance;
        const double gradient = run > 0.0 ? (b - a) / run * 100.0 : 0.0;
        if (std::fabs(gradient) / 100.0 > limits.gradient) return false;
        if (k > 0) {
            const double back = w[k].distance - w[k - 1].distance;
            if (std::fabs(gradient / 100.0 - previous) / (0.5 * (back + run)) > limits.curvature) return false;
        }
        previous = run > 0.0 ? (b - a) / run : 0.0;
    }
    return true;
}

// On a geographic grid a leg straight in degrees need not pass where the
// nodes it skips lie, which follow the line as laid out: a leg that strays
// more than limits.course_metres from them, or that passes lower than the
// clearance as it is flown, gets the node farthest from it as a waypoint and
// the nodes are thinned again. A subset of the nodes keeps the limits, and
// legs between neighbouring nodes lie on the line, so this ends.
std::vector<std::size_t> nodes_on_course(const Surface& surface, NodeProfile& p, std::vector<std::size_t> kept,
                                         double clearance, const FlightLimits& limits) {
    if (!surface.geographic) return kept;
    for (;;) {
        bool added = false;
        for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
            const std::size_t a = kept[w], b = kept[w + 1];
            if (b <= a + 1) continue;
            std::size_t farthest = a + 1;
            double off = -1.0;
            for (std::size_t k = a + 1; k < b; ++k) {
                const double d = off_leg_metres(*surface.geographic, p.where[a], p.where[b], p.where[k]);
                if (d > off) off = d, farthest = k;
            }
            bool fine = !(limits.course_metres > 0.0) || off <= limits.course_metres;
            if (fine) {
                const PathCheck c = check_path(surface, p.where[a], up_to_centimetre(p.heights[a]), p.where[b],
                                               up_to_centimetre(p.heights[b]));
                fine = !c.any || c.lowest >= clearance - 1e-6;
            }
            if (!fine) {
                p.vertex[farthest] = 1;
                added = true;
            }
        }
        if (!added) return kept;
        kept = fewest_nodes(p, limits.above_lowest);
    }
}

PartProfile fly_on(const Surface& surface, NodeProfile p, double clearance, const FlightLimits& limits) {
    PartProfile out;
    out.solved = p.solved;
    out.mean_height = p.mean_height;
    const std::vector<std::size_t> kept =
        nodes_on_course(surface, p, fewest_nodes(p, limits.above_lowest), clearance, limits);
    // What the allowance let a leg fall short by, made up by lifting the
    // whole part: a uniform lift changes no gradient.
    double lift = 0.0;
    std::size_t f = 0;
    for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
        const std::size_t a = kept[w], b = kept[w + 1];
        const double xa = p.at[a], run = p.at[b] - xa;
        for (; f < p.floor_at.size() && p.floor_at[f] < p.at[b]; ++f) {
            if (!(p.floor_at[f] > xa)) continue;
            const double chord = p.heights[a] + (p.heights[b] - p.heights[a]) * ((p.floor_at[f] - xa) / run);
            lift = std::max(lift, p.floor_height[f] - chord);
        }
    }
    if (lift > 0.0) lift += 1e-12 * (1.0 + std::fabs(p.heights[0]));
    for (std::size_t k : kept) {
        DrapedPoint w;
        w.at = p.where[k];
        w.distance = p.at[k];
        w.surface = p.surface[k];
        w.vertex = p.vertex[k] != 0;
        out.waypoints.push_back(w);
        out.heights.push_back(p.heights[k] + lift);
    }
    out.nodes = std::move(p);
    return out;
}

// The profile solved first with the rounding allowance of legs four node
// spacings long, which the thinned legs mostly are: it lets the profile use
// nearly all of the limits. Where the rounded waypoints then break a limit,
// the part is solved again with the whole allowance, which cannot.
PartProfile fly_with_limits(const Surface& surface, const DrapedPart& part, double clearance,
                            const FlightLimits& limits, double cell) {
    PartProfile first =
        fly_on(surface, lowest_node_profile(surface, part, clearance, limits, cell, 1.0 / 16.0), clearance, limits);
    if (keeps_limits_rounded(first, limits)) return first;
    PartProfile second =
        fly_on(surface, lowest_node_profile(surface, part, clearance, limits, cell, 1.0), clearance, limits);
    // Only a part of one leg shorter than the nodes' spacing can still be
    // steepened past the limit by the rounding of its ends: it is flown
    // level at the higher end.
    if (second.waypoints.size() == 2 && !keeps_limits_rounded(second, limits)) {
        const double level = std::max(second.heights[0], second.heights[1]);
        second.heights = {level, level};
    }
    return second;
}

}  // namespace

PartProfile fly_part(const Surface& surface, const DrapedPart& part, double clearance, const FlightLimits& limits,
                     double cell) {
    if (limits.any() && part.points.size() > 1) return fly_with_limits(surface, part, clearance, limits, cell);
    PartProfile out;
    std::vector<std::size_t> kept =
        keep_on_course(surface, part.points, thin(part.points, clearance), clearance, limits.course_metres);
    for (std::size_t k : kept) out.heights.push_back(part.points[k].surface + clearance);
    merge_short_legs(part.points, clearance, 0.5 * cell, kept, out.heights);
    lift_onto_floors(part.points, clearance, kept, out.heights);
    if (surface.geographic) {
        // A merged leg, straight in degrees, is checked as it is flown; one
        // that passes low has both ends lifted by the shortfall, which only
        // lifts its neighbours too (no limit on gradients here).
        for (std::size_t w = 0; w + 1 < kept.size(); ++w) {
            const DrapedPoint &a = part.points[kept[w]], &b = part.points[kept[w + 1]];
            const PathCheck c =
                check_path(surface, a.at, up_to_centimetre(out.heights[w]), b.at, up_to_centimetre(out.heights[w + 1]));
            if (!c.any || c.lowest >= clearance) continue;
            const double shortfall = clearance - c.lowest + 0.01;
            out.heights[w] += shortfall;
            out.heights[w + 1] += shortfall;
        }
    }
    for (std::size_t k : kept) out.waypoints.push_back(part.points[k]);
    return out;
}

}  // namespace vellara::lines
