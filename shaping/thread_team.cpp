/*
 * Hands ranges of indices to a fixed set of threads and makes the caller work along with them.
 * for_each_range fills in the job fields and then publishes a new job word; serve wakes on it, and
 * work_through draws ranges from the shared counter next_ until it runs out or a task fails. Each
 * counted member then lowers running_, and the caller returns only once it reaches zero, so the
 * fields can be reused for the next job.
 */
#include "shaping/thread_team.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace vellara {

namespace {
// About 0.1 ms of waiting before a thread sleeps.
constexpr int kSpins = 4000;
// The low bits hold the member count, the rest the generation: generation 3 with 4 members is 3 x
// 16777216 + 4 = 50331652.
constexpr unsigned kMemberBits = 24;
constexpr std::uint64_t kMemberMask = (std::uint64_t(1) << kMemberBits) - 1;
}  // namespace

ThreadTeam::ThreadTeam(int size) {
    const int wanted = size > 1 ? size - 1 : 0;
    // A spinning thread would take the core of one that works.
    spins_ = unsigned(size) <= std::thread::hardware_concurrency() ? kSpins : 0;
    // Workers read spins_ without a lock, so it must be set before the first one starts.
    try {
        workers_.reserve(std::size_t(wanted));
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int member = 1; member <= wanted; ++member) {
        try {
            workers_.emplace_back([this, member] { serve(member); });
        } catch (const std::system_error&) {
            break;  // the system's limit on threads or memory: go on with those started
        }
    }
}

ThreadTeam::~ThreadTeam() {
    {
        // Setting the flag under the mutex keeps a worker from testing it, missing the
        // notification and then sleeping for good.
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

std::uint64_t ThreadTeam::next_job(std::uint64_t seen) const {
    for (int spin = 0; spin < spins_; ++spin) {
        // Acquire pairs with the release store of job_, which makes the job's fields visible to
        // this thread.
        const std::uint64_t now = job_.load(std::memory_order_acquire);
        if (now != seen || stopping_.load(std::memory_order_relaxed)) return now;
        _mm_pause();
    }
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopping_.load() || job_.load() != seen; });
    return job_.load();
}

void ThreadTeam::work_through(int member) const {
    const std::int64_t total = total_, largest = largest_, share = 2 * std::int64_t(members_);
    for (;;) {
        if (failed_.load(std::memory_order_relaxed)) return;
        std::int64_t first = next_.load(std::memory_order_relaxed), count = 0;
        do {
            if (first >= total) return;
            // With 100 indices left, 4 members and a large `largest`, the first range is 100 / 8 =
            // 12 and the next 88 / 8 = 11. A failed exchange reloads `first`, so the count is
            // worked out again.
            count = std::clamp<std::int64_t>((total - first) / share, 1, largest);
        } while (!next_.compare_exchange_weak(first, first + count, std::memory_order_relaxed));
        try {
            (*task_)(first, count, member);
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Only the first exception is kept; ranges already running finish, but no new ones are
            // taken.
            if (!failure_) failure_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
}

void ThreadTeam::leave() const {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);  // the caller may be about to sleep
        done_.notify_all();
    }
}

void ThreadTeam::serve(int member) {
    std::uint64_t seen = 0;
    for (;;) {
        seen = next_job(seen);
        if (stopping_.load()) return;
        // A thread not counted in running_ must skip leave() as well, or the caller would return
        // too early.
        if (std::uint64_t(member) >= (seen & kMemberMask)) continue;
        work_through(member);
        leave();
    }
}

void ThreadTeam::for_each_range(std::int64_t total, int members, std::int64_t largest,
                                const std::function<void(std::int64_t, std::int64_t, int)>& task) const {
    if (total <= 0) return;
    largest = std::max<std::int64_t>(largest, 1);
    // Capping at the mask keeps the count from spilling into the generation bits.
    members = std::max(1, std::min({members, size(), int(std::min<std::int64_t>(total, size())), int(kMemberMask)}));
    if (members == 1) {
        for (std::int64_t first = 0; first < total; first += largest) task(first, std::min(largest, total - first), 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        total_ = total;
        largest_ = largest;
        members_ = members;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        failure_ = nullptr;
        // Must precede the store to job_: a quick worker could otherwise lower the count before it
        // is set.
        running_.store(members, std::memory_order_relaxed);  // the caller and members - 1 workers
        // A new generation makes the word differ even when the member count is the same as last
        // time.
        const std::uint64_t generation = (job_.load(std::memory_order_relaxed) >> kMemberBits) + 1;
        job_.store(generation << kMemberBits | std::uint64_t(members), std::memory_order_release);
    }
    wake_.notify_all();
    work_through(0);
    if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        int spin = 0;
        while (running_.load(std::memory_order_acquire) != 0 && spin++ < spins_) _mm_pause();
        if (running_.load(std::memory_order_acquire) != 0) {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return running_.load(std::memory_order_acquire) == 0; });
        }
    }
    // The exchange empties failure_, so the team does not hold on to an exception it has passed
    // on.
    std::lock_guard lock(mutex_);
    task_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ThreadTeam::for_each(std::int64_t count, int members, const std::function<void(std::int64_t, int)>& task) const {
    for_each_range(count, members, 1, [&](std::int64_t first, std::int64_t n, int member) {
        for (std::int64_t index = first; index < first + n; ++index) task(index, member);
    });
}

}  // namespace vellara
