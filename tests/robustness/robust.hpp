#pragma once
// Shared pieces of the robustness tests: running the driver and the batch
// command on the same prepared files, and looking at what they left.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "driver/run.hpp"
#include "support/grid_files.hpp"
#include "support/recording.hpp"
#include "support/runs.hpp"
#include "support/terrain.hpp"

namespace vellara::robust {

namespace fs = std::filesystem;

using testing::RecordingHost;

using testing::BatchOutcome;
using testing::parameters_for;
using testing::run_batch;

// The bytes of a regular file, or nothing for anything else (absent,
// directory, FIFO, device).
inline std::optional<std::vector<char>> snapshot(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return testing::read_file(path);
}

// A file of the header and NE x NV terrain values (with no-data patches) in
// file order; `extra` bytes more or less at the end.
inline void write_grid(const fs::path& path, const testing::HeaderFields& fields, std::int32_t nv, std::int32_t ne,
                       long extra = 0) {
    const GridArray grid = nv > 0 && ne > 0 ? testing::synthetic_terrain(nv, ne, 7) : GridArray::allocate(0, 0);
    testing::write_grid_file(path, fields, grid);
    fs::resize_file(path, std::uintmax_t(long(fs::file_size(path)) + extra));
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace vellara::robust
