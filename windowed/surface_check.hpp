#pragma once
// What the windowed program shows of a run that wrote its output: the check
// vellara-batch prints with --report and draws with --preview, worked out
// while the run goes (as its observer) from the grids the run holds anyway.

#include <optional>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "platform/surface_check.hpp"
#include "report/report.hpp"

namespace vellara {

class SurfaceCheckCollector final : public RunObserver {
public:
    // `parameters` are the dialog's, read when the run starts, and
    // `entered` what it found about its fields (shown first among the
    // warnings); `next` sees the run too.
    SurfaceCheckCollector(const RUN_PARAMETERS& parameters, std::vector<std::string> entered,
                          RunObserver* next = nullptr);
    SurfaceCheckCollector(const SurfaceCheckCollector&) = delete;
    SurfaceCheckCollector& operator=(const SurfaceCheckCollector&) = delete;

    void accepted(const GRID_HEADER& header, const RunDerived& derived) override;
    void loaded(const GridArray& grid) override;
    void smoothed(const GridArray& grid) override;
    void before_within_limits(const GridArray& grid) override;
    void processed(const GridArray& grid) override;

    // The window's content, after a run that wrote its output.
    host::SurfaceCheck check(const RunResult& result) const;

private:
    // The collector's figures with what the run itself does not know: the
    // warnings about the numbers, and whether they leave the limits doubtful.
    SurfaceReport completed(SurfaceReport figures) const;
    // While input and output are both at hand, before the save.
    void draw(const GridArray& input, const GridArray& output, const RunDerived& derived);

    const RUN_PARAMETERS& parameters_;
    std::vector<std::string> entered_;
    std::optional<GRID_HEADER> header_;
    std::vector<std::string> warnings_;
    bool limits_doubtful_ = false;
    ReportCollector collector_;
    std::vector<unsigned char> picture_;  // PNG
    std::string no_picture_;
};

}  // namespace vellara
