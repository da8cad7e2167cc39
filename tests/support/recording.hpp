#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run.hpp"
#include "shaping/progress.hpp"

namespace vellara::testing {

// Keeps every bar position it is given.
class RecordingSink : public ProgressSink {
public:
    void set_position(std::int32_t position) override { positions.push_back(position); }
    std::vector<std::int32_t> positions;
};

// A run's console lines and, per progress window opened, its bar positions.
class RecordingHost : public RunHost, public ProgressSink {
public:
    void write_line(std::string_view line) override { lines.emplace_back(line); }
    ProgressSink* open_progress(ProgressWindow) override {
        windows.emplace_back();
        return this;
    }
    void close_progress() override {}
    void set_position(std::int32_t position) override { windows.back().push_back(position); }

    std::vector<std::string> lines;
    std::vector<std::vector<std::int32_t>> windows;
};

}  // namespace vellara::testing
