#pragma once
// The threads one run's passes share, started once with its work arrays.
// A thread the system will not start leaves its share to the others: the
// team simply has fewer members, and since every pass gives the same bits
// for any number of threads, the run goes on unchanged but for its speed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vellara {

class ThreadTeam {
public:
    // Starts up to `size - 1` threads beside the caller's own; fewer when the
    // system refuses more. Never throws for a thread that cannot be started.
    explicit ThreadTeam(int size);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    // Members that take part in a job, the calling thread included (>= 1).
    int size() const { return int(workers_.size()) + 1; }

    // Runs task(first, count, member) over the indices [0, total) in
    // consecutive ranges, on at most `members` members (the caller is member
    // 0). Whichever member is free takes the next range, in increasing order:
    // up to `largest` indices while much is left, fewer towards the end (each
    // range about a 2 x members-th of what remains), so that no member is
    // left with a long range while the others wait. Returns when all are
    // done; an exception from a task is rethrown here after the others
    // finished. Calls must not overlap.
    void for_each_range(std::int64_t total, int members, std::int64_t largest,
                        const std::function<void(std::int64_t first, std::int64_t count, int member)>& task) const;

    // The same, one index at a time: task(index, member).
    void for_each(std::int64_t count, int members, const std::function<void(std::int64_t, int)>& task) const;

private:
    void serve(int member);
    // Waits for a job newer than `seen` (or the end), spinning a little
    // first: the passes of a run follow one another closely. Returns the
    // job word: its generation and its number of members, read together so
    // that a late thread never takes part in a job it was not counted in.
    std::uint64_t next_job(std::uint64_t seen) const;
    // Takes ranges until none is left or a task failed.
    void work_through(int member) const;
    // One member is done with the job.
    void leave() const;

    std::vector<std::thread> workers_;
    int spins_ = 0;  // waits spin this long before sleeping; not at all when there are more threads than cores
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_, done_;
    std::atomic<bool> stopping_{false};
    // The job: written before job_ moves on, read after it did, and stable
    // while any of its members is still working.
    mutable const std::function<void(std::int64_t, std::int64_t, int)>* task_ = nullptr;
    mutable std::int64_t total_ = 0, largest_ = 1;
    mutable int members_ = 0;
    // Generation << kMemberBits | members.
    mutable std::atomic<std::uint64_t> job_{0};
    mutable std::atomic<int> running_{0};  // members not yet done with the job
    mutable std::atomic<std::int64_t> next_{0};
    mutable std::atomic<bool> failed_{false};
    mutable std::exception_ptr failure_;  // under mutex_
};

}  // namespace vellara
