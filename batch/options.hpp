#pragma once
// The batch command's command line: what the user asked for, read and
// checked, before any file is touched.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/numbers.hpp"
#include "driver/cell_geometry.hpp"
#include "driver/run.hpp"
#include "parameters/run_parameters.hpp"

namespace vellara {

struct BatchRequest {
    std::string input, output;
    RUN_PARAMETERS parameters;  // the three numbers; the paths live above
    int threads = 0;            // 0: every core
    bool verbose = false;
    bool quiet = false;
    bool report = false;
    std::string report_json;  // "-" for standard output
    std::string preview;
    std::int32_t preview_row = 0, preview_col = 0;  // 1-based; 0 the middle
    std::string output_driver;                      // --of
    CellUnits cell_units = CellUnits::Automatic;
    std::vector<double> line_azimuths;  // --line-azimuth, degrees clockwise from grid north
    bool check = false;                 // exit 3 when the verdict is OVER
    std::string crs;                    // --crs: the input's CRS, given or replaced
    bool within_limits = false;         // the guarantee stage after the valleys
    bool lowest = false;                // the lowest surface above the terrain (valleys bridged first)
    double clearance = 0.0;             // survey height added to the written surface, metres
    // The limits in the aircraft's terms, when given, in SI units.
    struct Aircraft {
        bool climb = false;  // --climb-rate and --speed gave the slope
        bool accel = false;  // --vertical-accel and --speed give the step change
        double climb_rate = 0.0, speed = 0.0, tailwind = 0.0, accel_g = 0.0;
        double slope_percent = 0.0;
        std::string climb_text, speed_text, tailwind_text, accel_text;
    } aircraft;
    // Every option as the user gave it, defaults included, for the report.
    std::vector<std::pair<std::string, std::string>> entered;
};

// Parses the command line. Returns nullopt when the run is to go on, or the
// exit status: 0 after --help or --version, 2 for a usage error (said on
// `err`).
std::optional<int> parse_request(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                                 BatchRequest& request);

}  // namespace vellara
