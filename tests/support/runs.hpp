#pragma once
// Running the tool from tests: the batch command in-process, and the
// parameters of a run.

#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "driver/run.hpp"

namespace vellara::testing {

struct BatchOutcome {
    int status = -1;
    std::string out, err;
};

// Runs vellara-batch with these arguments (not a terminal).
inline BatchOutcome run_batch(std::vector<std::string> args) {
    args.insert(args.begin(), "vellara-batch");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = batch_main(int(argv.size()), argv.data(), out, err, false);
    return {status, out.str(), err.str()};
}

inline RUN_PARAMETERS parameters_for(const std::string& in, const std::string& out, float slope = 5.0f,
                                     float rate = 0.5f, float width = 2000.0f) {
    RUN_PARAMETERS p;
    RUN_PARAMETERS::set_path(p.input_path, in);
    RUN_PARAMETERS::set_path(p.output_path, out);
    p.slope = slope;
    p.rate_of_change = rate;
    p.valley_width = width;
    return p;
}

}  // namespace vellara::testing
