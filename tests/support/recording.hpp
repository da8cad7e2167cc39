#pragma once
#include <cstdint>
#include <vector>

#include "shaping/progress.hpp"

namespace vellara::testing {

// Keeps every bar position it is given.
class RecordingSink : public ProgressSink {
public:
    void set_position(std::int32_t position) override { positions.push_back(position); }
    std::vector<std::int32_t> positions;
};

}  // namespace vellara::testing
