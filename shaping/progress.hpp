#pragma once
// How far a pass has come leaves it through this interface; the progress
// windows and the batch command's terminal line implement it.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "shaping/numeric.hpp"

namespace vellara {

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // A bar position from 0 to 100. Calls never overlap and never go back
    // within one window; the same position may come several times in a row.
    virtual void set_position(std::int32_t position) = 0;
};

// The bar position for profile k (1-based) of K: INT(k x share / K + base),
// in double precision.
constexpr std::int32_t bar_position(std::int64_t k, std::int64_t profiles, double share, float base) {
    return truncate_to_i32(double(k) * share / double(profiles) + double(base));
}

// Reports the position of each profile as it starts. With one thread this is
// exactly one call per profile, in order. With several, a profile that starts
// after a later one has been reported is not reported again, so the bar never
// moves back; finish() makes sure the pass ends on its last position.
class PassProgress {
public:
    PassProgress(ProgressSink* sink, std::int64_t profiles, double share, float base)
        : sink_(sink), profiles_(profiles), share_(share), base_(base) {}

    void started(std::int64_t k) {
        if (!sink_) return;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Another thread is reporting; wait only if this is the last profile.
            if (k != profiles_) return;
            lock.lock();
        }
        if (k <= reported_) return;
        reported_ = k;
        sink_->set_position(bar_position(k, profiles_, share_, base_));
    }

    void finish() {
        if (!sink_) return;
        std::lock_guard lock(mutex_);
        if (reported_ < profiles_) {
            reported_ = profiles_;
            sink_->set_position(bar_position(profiles_, profiles_, share_, base_));
        }
    }

private:
    ProgressSink* sink_;
    std::int64_t profiles_;
    double share_;
    float base_;
    std::mutex mutex_;
    std::int64_t reported_ = 0;
};

}  // namespace vellara
