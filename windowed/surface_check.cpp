/*
 * Observes a grid run and turns it into the text, warnings and picture shown once the output is
 * written. The run's stages go on to a report collector, which calls back to draw while both grids
 * are at hand. The header and warnings must be stored by then, which accepted does at the start;
 * check puts the pieces together after the run.
 */
#include "windowed/surface_check.hpp"

#include <new>
#include <utility>

#include "driver/number_warnings.hpp"
#include "raster/geosoft_header.hpp"
#ifdef VELLARA_HAVE_PREVIEW
#include "report/preview.hpp"
#endif

namespace vellara {

// Keeps a reference to the parameters, which must outlive this object. The callback captures this,
// so the object must not move; the next observer goes to the collector and is not called from
// here.
SurfaceCheckCollector::SurfaceCheckCollector(const RUN_PARAMETERS& parameters, std::vector<std::string> entered,
                                             RunObserver* next)
    : parameters_(parameters),
      entered_(std::move(entered)),
      collector_(
          parameters.valley_width > 0.0f,
          [this](const GridArray& input, const GridArray& output, const RunDerived& derived) {
              draw(input, output, derived);
          },
          next) {}

void SurfaceCheckCollector::accepted(const GRID_HEADER& header, const RunDerived& derived) {
    header_ = header;
    // The windowed program knows no CRS: DE is metres, whatever it looks like.
    warnings_ = entered_;
    // Worked out afresh for each accepted header, with the dialog's findings kept ahead of those
    // about the numbers.
    const std::vector<std::string> numbers = suspicious_numbers(header, derived, parameters_);
    warnings_.insert(warnings_.end(), numbers.begin(), numbers.end());
    limits_doubtful_ = looks_like_degrees(header.DE);
    collector_.accepted(header, derived);
}

void SurfaceCheckCollector::loaded(const GridArray& grid) { collector_.loaded(grid); }
void SurfaceCheckCollector::smoothed(const GridArray& grid) { collector_.smoothed(grid); }
void SurfaceCheckCollector::before_within_limits(const GridArray& grid) { collector_.before_within_limits(grid); }
void SurfaceCheckCollector::processed(const GridArray& grid) { collector_.processed(grid); }

// Works on its own copy, so the collector's report stays as it was and both draw and check can
// start from it.
SurfaceReport SurfaceCheckCollector::completed(SurfaceReport figures) const {
    figures.context.program = "vellara";
    figures.warnings = warnings_;
    figures.limits_doubtful = limits_doubtful_;
    return figures;
}

void SurfaceCheckCollector::draw([[maybe_unused]] const GridArray& input, [[maybe_unused]] const GridArray& output,
                                 [[maybe_unused]] const RunDerived& derived) {
#ifdef VELLARA_HAVE_PREVIEW
    // Leaves the picture and its reason empty; check then supplies a general reason.
    if (!collector_.report() || !header_) return;
    try {
        const SurfaceReport figures = completed(*collector_.report());
        PreviewRequest preview;
        preview.terrain = &input;
        preview.surface = &output;
        preview.cell_size = double(derived.cell_size);
        preview.max_height_step = derived.max_height_step;
        preview.max_step_change = derived.max_step_change;
        preview.width_in_cells = derived.width_in_cells;
        const std::string path = RUN_PARAMETERS::path_of(parameters_.input_path);
        // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole path is
        // the title.
        preview.title = path.substr(path.find_last_of('/') + 1);
        preview.warnings = figures.warnings;
        preview.verdict = preview_headline(figures);
        preview.verdict_within = verdict_of(figures) == Verdict::Within;
        if (verdict_of(figures) == Verdict::Over)
            preview.over_cells = cells_over_limits(output, derived.max_height_step, derived.max_step_change);
        // Placed on the map as the header places it, as the batch command
        // draws the same grid.
        const geosoft::Fields fields = geosoft::decode(*header_);
        // A grid with any rotation is drawn unplaced, though its origin and spacings are still
        // filled in.
        preview.placed = fields.ROT == 0.0;
        preview.x0 = fields.X0;
        preview.y0 = fields.Y0;
        preview.de = fields.DE;
        preview.dv = fields.DV;
        picture_ = render_preview_png(preview, no_picture_);
    } catch (const std::bad_alloc&) {
        // Running out of memory costs only the picture: the exception ends here and the run goes
        // on to save its output. Other exceptions pass through.
        picture_.clear();
        no_picture_ = "not enough memory to draw the picture";
    }
#else
    no_picture_ = "this build draws no pictures";
#endif
}

host::SurfaceCheck SurfaceCheckCollector::check(const RunResult& result) const {
    host::SurfaceCheck shown;
    shown.warnings = warnings_;
    // The warnings are already set at this point, so they are shown even when there are no
    // figures.
    if (!collector_.ok() || !collector_.report()) {
        shown.report = "Surface check\n  not enough memory for the figures; the output is written all the same\n";
        shown.no_picture = "not enough memory";
        return shown;
    }
    SurfaceReport figures = completed(*collector_.report());
    // These figures need the finished run's result, so the picture's headline, made earlier in
    // draw, is worked out without them.
    add_pass_figures(figures, result);
    shown.report = report_text(figures);
    shown.picture = picture_;
    shown.no_picture = picture_.empty() && no_picture_.empty() ? "no picture was drawn" : no_picture_;
    return shown;
}

}  // namespace vellara
