#pragma once
// Work arrays lent to the passes, allocated once per run. Each thread gets a
// block of kProfileBlock profiles (rows are gathered that many at a time, so
// every cache line of the grid array read is used whole), a result profile and
// scratch for the valley filling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "shaping/thread_team.hpp"

namespace vellara {

inline constexpr std::size_t kProfileBlock = 16;

class Workspace {
public:
    struct ThreadArrays {
        std::span<float> block;    // kProfileBlock profiles of max_length values, one after the other
        std::span<float> result;   // max_length values
        std::span<float> scratch;  // what the valley kernel and the smoothing need for max_length values
        std::span<float> profile(std::size_t r, std::size_t length) const {
            return block.subspan(r * capacity, length);
        }
        std::size_t capacity = 0;
        int member = 0;  // which of the team's threads these belong to
    };

    // Up to `threads` threads, started here, and arrays for each of them for
    // profiles of up to `max_length` values; nothing when the memory cannot
    // be had. Fewer threads when the system will not start them all.
    static std::optional<Workspace> allocate(int threads, std::size_t max_length);

    int threads() const { return threads_; }
    const ThreadTeam& team() const { return *team_; }
    std::size_t max_length() const { return max_length_; }
    ThreadArrays thread(int t) const;

private:
    std::unique_ptr<ThreadTeam> team_;
    std::unique_ptr<float[]> storage_;
    int threads_ = 1;
    std::size_t max_length_ = 0;
};

}  // namespace vellara
