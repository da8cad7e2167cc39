#pragma once
// One picture of a run a planner can read at a glance: the terrain as shaded
// relief, the raise of the surface above it as a colour map, and the terrain
// and the surface along one row and one column. Drawn offscreen; no display
// is needed. The interface holds no Qt type so the batch command can use it
// from plain C++.

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid_array.hpp"
#include "report/report.hpp"

namespace vellara {

struct PreviewRequest {
    const GridArray* terrain = nullptr;  // the input
    const GridArray* surface = nullptr;  // the output, same size
    double cell_size = 0.0;              // metres, both directions
    float max_height_step = 0.0f;
    float max_step_change = 0.0f;
    std::int32_t width_in_cells = 0;
    // The profiles drawn, 0-based; -1 takes the middle one.
    std::int32_t row = -1;              // a vector
    std::int32_t column = -1;           // an element
    std::string title;                  // e.g. the input's file name
    std::vector<std::string> warnings;  // drawn on the picture, one line each
    // The check's verdict in words, drawn green when `verdict_within`, red otherwise.
    std::string verdict;
    bool verdict_within = false;
    // Cells that take part in a place over a limit (in the grid array's
    // order, vector index fastest), marked on the raise map; empty for none.
    std::vector<bool> over_cells;
    // Where the cells lie, for map coordinates on the axes: the centre of
    // cell (vector 1, element 1) and the spacings, in the CRS's units; only
    // for an unrotated grid whose position is known.
    bool placed = false;
    double x0 = 0.0, y0 = 0.0, de = 0.0, dv = 0.0;
    std::string coordinate_units;  // e.g. "m", "degrees"
};

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where the parts of the picture lie. The two maps show vector 1 at the
// bottom and element 1 at the left, one rectangle per grid cell scaled to the
// map; no-data cells take the colour no_data_rgb in both.
struct PreviewLayout {
    int width = 0, height = 0;
    PixelRect relief, raise, colour_bar, height_bar, row_plot, column_plot;
};
PreviewLayout preview_layout(std::int32_t nv, std::int32_t ne);
inline constexpr unsigned kPreviewNoDataRgb = 0x9A9A9A;
// Cells over a limit on the raise map.
inline constexpr unsigned kPreviewOverRgb = 0x1E5AFF;

// The grid cell a map pixel shows, 0-based, or false outside the map.
bool preview_cell_at(const PixelRect& map, std::int32_t nv, std::int32_t ne, int x, int y, std::int32_t& vector,
                     std::int32_t& element);

// The verdict for the picture's title: which checks are over their limits
// and by how many places, the lines at each azimuth among them, e.g.
// "OVER the limits: drops along rows (865), lines at 45.0° (30); second
// differences along columns (12)". UTF-8.
std::string preview_headline(const SurfaceReport& report);

// The picture as PNG bytes; empty, with `error` set, when it cannot be made.
std::vector<unsigned char> render_preview_png(const PreviewRequest& request, std::string& error);

}  // namespace vellara
