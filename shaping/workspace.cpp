/*
 * Starts a thread team and divides one float buffer into equal, disjoint slices, one per thread.
 * allocate() sizes the buffer and thread() finds its offsets through the same floats_per_thread(),
 * so a change of layout must reach both. The spans handed out point into the workspace's own
 * storage and end with it.
 */
#include "shaping/workspace.hpp"

#include <new>

#include <algorithm>

#include "shaping/smoothing.hpp"
#include "shaping/valley_fast.hpp"

namespace vellara {

namespace {
std::size_t scratch_floats(std::size_t L) { return std::max(valley_scratch_floats(L), smoothing_scratch_floats(L)); }
// Floats of one thread's arrays: the block, the result and the scratch.
std::size_t floats_per_thread(std::size_t L) { return (kProfileBlock + 1) * L + scratch_floats(L); }
}  // namespace

std::optional<Workspace> Workspace::allocate(int threads, std::size_t max_length) {
    if (threads < 1) threads = 1;
    // The scratch takes under 20 floats per value (see valley_scratch_floats).
    const std::size_t per_thread_limit = std::size_t(-1) / sizeof(float) / (kProfileBlock + 40) / std::size_t(threads);
    // Checked before the sizes are multiplied, since a wrapped product would give a buffer shorter
    // than the spans cut from it.
    if (max_length > per_thread_limit) return std::nullopt;
    Workspace w;
    w.team_.reset(new (std::nothrow) ThreadTeam(threads));
    if (!w.team_) return std::nullopt;
    threads = w.team_->size();
    w.threads_ = threads;
    w.max_length_ = max_length;
    const std::size_t total = std::size_t(threads) * floats_per_thread(max_length);
    if (total > 0) {
        w.storage_.reset(new (std::nothrow) float[total]);
        if (!w.storage_) return std::nullopt;
    }
    return w;
}

Workspace::ThreadArrays Workspace::thread(int t) const {
    const std::size_t L = max_length_;
    float* at = storage_.get() + std::size_t(t) * floats_per_thread(L);
    ThreadArrays arrays;
    arrays.capacity = L;
    arrays.member = t;
    // With L = 100 the block starts at float 0 of the slice, the result at 1600 and the scratch at
    // 1700.
    arrays.block = {at, kProfileBlock * L};
    arrays.result = {at + kProfileBlock * L, L};
    arrays.scratch = {at + (kProfileBlock + 1) * L, scratch_floats(L)};
    return arrays;
}

}  // namespace vellara
