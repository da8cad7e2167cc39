#pragma once
// The threads one run's passes share, started once with its work arrays.
// A thread the system will not start leaves its share to the others: the
// team simply has fewer members, and since every pass gives the same bits
// for any number of threads, the run goes on unchanged but for its speed.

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

    // Runs task(index, member) for every index in [0, count), handed out one
    // at a time in increasing order to whichever member is free, on at most
    // `members` members (the caller is member 0). Returns when all are done;
    // an exception from a task is rethrown here after the others finished.
    // Calls must not overlap.
    void for_each(std::int64_t count, int members, const std::function<void(std::int64_t, int)>& task) const;

private:
    void serve(int member);

    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_, done_;
    mutable const std::function<void(std::int64_t, int)>* task_ = nullptr;
    mutable std::int64_t count_ = 0;
    mutable int members_ = 0;
    mutable std::uint64_t generation_ = 0;
    mutable int running_ = 0;
    mutable std::int64_t next_ = 0;
    mutable std::exception_ptr failure_;
    bool stopping_ = false;
};

}  // namespace vellara
