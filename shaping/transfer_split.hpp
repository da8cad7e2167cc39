#pragma once
// The grid transfers' rearranging of each block of vectors shared out over a
// thread team. The values moved are the same for any split, so this changes
// nothing but the speed of a load or a save.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "grid/grid_io.hpp"
#include "shaping/thread_team.hpp"

namespace vellara {

// Splits over every member of `team`, a few strips at a time. The team must
// outlive the split and have no other job meanwhile.
inline TransferSplit transfer_split(const ThreadTeam& team) {
    return [&team](std::size_t total, const std::function<void(std::size_t, std::size_t)>& task) {
        team.for_each_range(std::int64_t(total), team.size(), 4, [&](std::int64_t first, std::int64_t count, int) {
            task(std::size_t(first), std::size_t(count));
        });
    };
}

// For a front end that reads or writes before its passes' team exists: a
// team of up to `threads` threads, started at the first block large enough
// to be split (grids too small for that start none).
class TransferTeam {
public:
    explicit TransferTeam(int threads) : threads_(threads) {}

    TransferSplit split() {
        return [this](std::size_t total, const std::function<void(std::size_t, std::size_t)>& task) {
            if (!team_) team_ = std::make_unique<ThreadTeam>(threads_);
            transfer_split (*team_)(total, task);
        };
    }

private:
    int threads_;
    std::unique_ptr<ThreadTeam> team_;
};

}  // namespace vellara
