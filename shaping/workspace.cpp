#include "shaping/workspace.hpp"

#include <new>

namespace vellara {

namespace {
constexpr std::size_t kValuesPerLength = kProfileBlock + 1 + kScratchPerValue;
}

std::optional<Workspace> Workspace::allocate(int threads, std::size_t max_length) {
    if (threads < 1) threads = 1;
    const std::size_t per_thread_limit = std::size_t(-1) / sizeof(float) / kValuesPerLength / std::size_t(threads);
    if (max_length > per_thread_limit) return std::nullopt;
    Workspace w;
    w.team_.reset(new (std::nothrow) ThreadTeam(threads));
    if (!w.team_) return std::nullopt;
    threads = w.team_->size();
    w.threads_ = threads;
    w.max_length_ = max_length;
    const std::size_t total = std::size_t(threads) * kValuesPerLength * max_length;
    if (total > 0) {
        w.storage_.reset(new (std::nothrow) float[total]);
        if (!w.storage_) return std::nullopt;
    }
    return w;
}

Workspace::ThreadArrays Workspace::thread(int t) const {
    const std::size_t L = max_length_;
    float* at = storage_.get() + std::size_t(t) * kValuesPerLength * L;
    ThreadArrays arrays;
    arrays.capacity = L;
    arrays.member = t;
    arrays.block = {at, kProfileBlock * L};
    arrays.result = {at + kProfileBlock * L, L};
    arrays.scratch = {at + (kProfileBlock + 1) * L, kScratchPerValue * L};
    return arrays;
}

}  // namespace vellara
