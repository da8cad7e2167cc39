#include "shaping/smoothing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "shaping/limiter.hpp"

namespace vellara {

namespace {

using Word = std::uint64_t;
constexpr std::ptrdiff_t kBlock = 8;  // windows per block of the largest second difference

// Bit sets over window centres and cells, one spare bit past the last cell
// so that marks next to the end need no test.
std::size_t words_for(std::size_t n) { return n / 64 + 2; }

inline void set_bit(Word* bits, std::ptrdiff_t at) { bits[std::size_t(at) >> 6] |= Word(1) << (std::size_t(at) & 63); }

// The first set bit at or after `from`, or `end` when there is none before it.
std::ptrdiff_t next_set(const Word* bits, std::ptrdiff_t from, std::ptrdiff_t end) {
    if (from >= end) return end;
    std::size_t word = std::size_t(from) >> 6;
    Word w = bits[word] & (~Word(0) << (std::size_t(from) & 63));
    const std::size_t last = std::size_t(end - 1) >> 6;
    while (w == 0) {
        if (++word > last) return end;
        w = bits[word];
    }
    return std::min(end, std::ptrdiff_t(word * 64 + std::size_t(__builtin_ctzll(w))));
}

// The last set bit at or before `from`, or -1.
std::ptrdiff_t previous_set(const Word* bits, std::ptrdiff_t from) {
    if (from < 0) return -1;
    std::size_t word = std::size_t(from) >> 6;
    const unsigned shift = 63 - unsigned(std::size_t(from) & 63);
    Word w = bits[word] & (~Word(0) >> shift);
    while (w == 0) {
        if (word == 0) return -1;
        w = bits[--word];
    }
    return std::ptrdiff_t(word * 64 + 63 - std::size_t(__builtin_clzll(w)));
}

class Worklist {
public:
    Worklist(std::span<float> profile, const SmoothingParameters& limits, Word* bits, float* blocks)
        : p_(profile.data()),
          n_(std::ptrdiff_t(profile.size())),
          D_(limits.max_step_change),
          S_(limits.max_height_step),
          dummy_(limits.dummy),
          words_(words_for(profile.size())),
          forward_(bits),
          forward_next_(bits + words_),
          backward_(bits + 2 * words_),
          backward_next_(bits + 3 * words_),
          changed_(bits + 4 * words_),
          blocks_(blocks),
          block_count_((n_ + kBlock - 1) / kBlock) {
        std::fill(bits, bits + 5 * words_, Word(0));
    }

    // Every window in both directions, as the plain reading sweeps; what
    // changes lists the windows that must run again.
    bool full_double_sweep() {
        if (n_ < 3) return false;
        unsigned any = 0;
        for (std::ptrdiff_t c = 1; c + 1 < n_; ++c) {
            const unsigned u = limit_window(p_ + c, 1, D_, S_, dummy_);
            if (u == 0) continue;
            any |= u;
            // Windows behind this one that read a changed value run in the
            // next forward sweep; those ahead run now, as every window does.
            if (u & kMiddleChanged) set_bit(forward_, c - 1);
            set_bit(forward_, c);
        }
        for (std::ptrdiff_t c = n_ - 2; c >= 1; --c) {
            const unsigned u = limit_window(p_ + c, -1, D_, S_, dummy_);
            if (u == 0) continue;
            any |= u;
            set_bit(backward_, c);
            if (u & kMiddleChanged) {
                set_bit(backward_, c + 1);
                mark_around(forward_, c);
            }
            if (u & kNextChanged) mark_around(forward_, c - 1);
        }
        windows_run_ += 2 * (n_ - 2);
        return any != 0;
    }

    // One double sweep over the listed windows only.
    bool listed_double_sweep() {
        const bool forward = listed_forward();
        std::swap(forward_, forward_next_);
        const bool backward = listed_backward();
        std::swap(backward_, backward_next_);
        return forward || backward;
    }

    // The largest second difference as the plain reading finds it: rounding
    // is monotone, so keeping "the stored value is less than v" while running
    // over the windows ends on the largest v rounded once, and the largest of
    // the block maxima, each rounded, is that same value.
    float largest_second_difference() {
        if (!have_blocks_) {
            for (std::ptrdiff_t b = 0; b < block_count_; ++b) refresh(b);
            have_blocks_ = true;
        } else {
            std::ptrdiff_t done = -1;
            for (std::ptrdiff_t k = next_set(changed_, 0, n_); k < n_; k = next_set(changed_, k + 1, n_)) {
                const std::ptrdiff_t first = std::max(done + 1, std::max<std::ptrdiff_t>(k - 1, 0) / kBlock);
                const std::ptrdiff_t last = std::min(block_count_ - 1, (k + 1) / kBlock);
                for (std::ptrdiff_t b = first; b <= last; ++b) refresh(b);
                done = std::max(done, last);
            }
        }
        std::fill(changed_, changed_ + words_, Word(0));
        float largest = -std::numeric_limits<float>::infinity();
        for (std::ptrdiff_t b = 0; b < block_count_; ++b) largest = std::max(largest, blocks_[b]);
        return largest == -std::numeric_limits<float>::infinity() ? -999999.0f : largest;
    }

    std::int64_t windows_run() const { return windows_run_; }

private:
    // Every window that reads cell k, for the sweep whose list this is.
    void mark_around(Word* bits, std::ptrdiff_t k) const {
        for (std::ptrdiff_t c = std::max<std::ptrdiff_t>(k - 1, 1); c <= std::min(k + 1, n_ - 2); ++c) set_bit(bits, c);
    }

    bool listed_forward() {
        unsigned any = 0;
        std::ptrdiff_t ahead = 0;  // windows up to here read a value changed in this sweep
        const std::ptrdiff_t end = n_ - 1;
        for (std::ptrdiff_t c = next_set(forward_, 1, end); c < end;
             c = c + 1 <= ahead ? c + 1 : next_set(forward_, c + 1, end)) {
            const unsigned u = limit_window(p_ + c, 1, D_, S_, dummy_);
            ++windows_run_;
            if (u == 0) continue;
            any |= u;
            set_bit(forward_next_, c);
            if (u & kMiddleChanged) {
                set_bit(changed_, c);
                set_bit(forward_next_, c - 1);
                mark_around(backward_, c);
                ahead = std::max(ahead, c + 1);
            }
            if (u & kNextChanged) {
                set_bit(changed_, c + 1);
                mark_around(backward_, c + 1);
                ahead = std::max(ahead, c + 2);
            }
        }
        std::fill(forward_, forward_ + words_, Word(0));
        return any != 0;
    }

    bool listed_backward() {
        unsigned any = 0;
        std::ptrdiff_t ahead = n_;  // windows down to here read a value changed in this sweep
        for (std::ptrdiff_t c = previous_set(backward_, n_ - 2); c >= 1;
             c = c - 1 >= ahead ? c - 1 : previous_set(backward_, c - 1)) {
            const unsigned u = limit_window(p_ + c, -1, D_, S_, dummy_);
            ++windows_run_;
            if (u == 0) continue;
            any |= u;
            set_bit(backward_next_, c);
            if (u & kMiddleChanged) {
                set_bit(changed_, c);
                set_bit(backward_next_, c + 1);
                mark_around(forward_, c);
                ahead = std::min(ahead, c - 1);
            }
            if (u & kNextChanged) {
                set_bit(changed_, c - 1);
                mark_around(forward_, c - 1);
                ahead = std::min(ahead, c - 2);
            }
        }
        std::fill(backward_, backward_ + words_, Word(0));
        return any != 0;
    }

    // Block b holds the windows centred on 8 b .. 8 b + 7.
    void refresh(std::ptrdiff_t b) {
        double largest = -std::numeric_limits<double>::infinity();
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(b * kBlock, 1),
                             last = std::min(b * kBlock + kBlock, n_ - 1);
        for (std::ptrdiff_t c = first; c < last; ++c) {
            const double v = second_difference(p_ + c, dummy_);
            if (v > largest) largest = v;  // NaN never counts
        }
        blocks_[b] = float(largest);
    }

    float* p_;
    std::ptrdiff_t n_;
    double D_, S_;
    float dummy_;
    std::size_t words_;
    Word *forward_, *forward_next_, *backward_, *backward_next_, *changed_;
    float* blocks_;
    std::ptrdiff_t block_count_;
    bool have_blocks_ = false;
    std::int64_t windows_run_ = 0;
};

}  // namespace

std::size_t smoothing_scratch_floats(std::size_t length) {
    return 2 * 5 * words_for(length) + length / std::size_t(kBlock) + 1 + 2;
}

ProfileSmoothing smooth_profile(std::span<float> profile, const SmoothingParameters& limits, std::span<float> scratch) {
    if (scratch.size() < smoothing_scratch_floats(profile.size())) return {};
    auto* raw = reinterpret_cast<unsigned char*>(scratch.data());
    auto* bits = reinterpret_cast<Word*>(raw + (8 - reinterpret_cast<std::uintptr_t>(raw) % 8) % 8);
    Worklist work(profile, limits, bits, reinterpret_cast<float*>(bits + 5 * words_for(profile.size())));

    const float D = limits.max_step_change;
    ProfileSmoothing done;
    bool changed = work.full_double_sweep();
    done.double_sweeps = 1;
    if (limits.iteration_limit >= 2) {
        std::int32_t counter = 2;
        for (;;) {
            if (!changed) {
                // Fixed point: the double sweeps still to come would change
                // nothing, and the largest second difference stays what it is.
                const float m = work.largest_second_difference();
                done.double_sweeps_saved = std::max(limits.iteration_limit - counter, 1);
                done.unfinished = double(m) > double(D);
                if (!done.unfinished) done.double_sweeps_saved = 1;
                break;
            }
            changed = work.listed_double_sweep();
            ++done.double_sweeps;
            const float m = work.largest_second_difference();
            ++counter;
            if (!(double(m) > double(D))) break;
            if (!(counter < limits.iteration_limit)) {
                done.unfinished = true;
                break;
            }
        }
    }
    done.windows_run = work.windows_run();
    return done;
}

}  // namespace vellara
