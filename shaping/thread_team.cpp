#include "shaping/thread_team.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vellara {

ThreadTeam::ThreadTeam(int size) {
    const int wanted = size > 1 ? size - 1 : 0;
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
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadTeam::serve(int member) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (member >= members_) continue;
        const auto& task = *task_;
        while (next_ < count_ && !failure_) {
            const std::int64_t index = next_++;
            lock.unlock();
            try {
                task(index, member);
            } catch (...) {
                lock.lock();
                if (!failure_) failure_ = std::current_exception();
                continue;
            }
            lock.lock();
        }
        if (--running_ == 0) done_.notify_all();
    }
}

void ThreadTeam::for_each(std::int64_t count, int members, const std::function<void(std::int64_t, int)>& task) const {
    if (count <= 0) return;
    members = std::max(1, std::min({members, size(), int(std::min<std::int64_t>(count, size()))}));
    if (members == 1) {
        for (std::int64_t index = 0; index < count; ++index) task(index, 0);
        return;
    }
    std::unique_lock lock(mutex_);
    task_ = &task;
    count_ = count;
    members_ = members;
    next_ = 0;
    failure_ = nullptr;
    running_ = members;  // the caller and members - 1 workers
    ++generation_;
    wake_.notify_all();
    while (next_ < count_ && !failure_) {
        const std::int64_t index = next_++;
        lock.unlock();
        try {
            task(index, 0);
        } catch (...) {
            lock.lock();
            if (!failure_) failure_ = std::current_exception();
            continue;
        }
        lock.lock();
    }
    if (--running_ > 0) done_.wait(lock, [&] { return running_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace vellara
