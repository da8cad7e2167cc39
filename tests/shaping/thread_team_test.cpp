#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shaping/thread_team.hpp"

namespace vellara {
namespace {

// Every index is handed out exactly once, to a member below the number
// asked for, job after job on the same team.
TEST(ThreadTeam, HandsOutEveryIndexOnceToTheMembersAskedFor) {
    ThreadTeam team(6);
    ASSERT_GE(team.size(), 1);
    for (int members : {1, 2, 6, 40}) {
        for (std::int64_t count : {0, 1, 5, 1000}) {
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
            std::atomic<int> highest_member = 0;
            team.for_each(count, members, [&](std::int64_t index, int member) {
                ++seen[std::size_t(index)];
                int was = highest_member;
                while (member > was && !highest_member.compare_exchange_weak(was, member)) {}
            });
            for (std::int64_t k = 0; k < count; ++k) ASSERT_EQ(seen[std::size_t(k)], 1) << k;
            EXPECT_LT(highest_member, std::max(1, std::min(members, team.size())));
        }
    }
}

// Ranges cover every index once, in order of hand-out, never longer than
// asked; back-to-back jobs of few and of many members (a thread still
// looking at the last job when the next one starts must neither join a job
// it was not counted in nor miss one it was) each finish whole before the
// call returns.
TEST(ThreadTeam, BackToBackJobsOfChangingSizeEachFinishWhole) {
    // More threads than cores, so that some are preempted at any moment; a
    // team that loses count of its members hangs, which the watchdog ends.
    const int size = 4 * int(std::max(2u, std::thread::hardware_concurrency()));
    ThreadTeam team(size);
    std::atomic<bool> finished = false;
    std::thread watchdog([&] {
        for (int tick = 0; tick < 1200 && !finished; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) {
            std::fprintf(stderr, "back-to-back jobs stuck: a job never saw all its members leave\n");
            std::_Exit(1);
        }
    });
    for (int job = 0; job < 20000; ++job) {
        const std::int64_t total = job % 3 == 0 ? 1 + job % 5 : 200 + job % 7;
        const std::int64_t largest = 1 + job % 16;
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(total));
        team.for_each_range(total, job % 2 ? size : 3, largest, [&](std::int64_t first, std::int64_t count, int) {
            ASSERT_GE(count, 1);
            ASSERT_LE(count, largest);
            for (std::int64_t k = first; k < first + count; ++k) ++seen[std::size_t(k)];
        });
        for (std::int64_t k = 0; k < total; ++k) EXPECT_EQ(seen[std::size_t(k)], 1) << "job " << job << " index " << k;
    }
    finished = true;
    watchdog.join();
}

TEST(ThreadTeam, AFailingTaskIsRethrownAfterTheOthersFinish) {
    ThreadTeam team(4);
    std::atomic<int> ran = 0;
    EXPECT_THROW(team.for_each(100, 4,
                               [&](std::int64_t index, int) {
                                   ++ran;
                                   if (index == 3) throw std::runtime_error("task 3");
                               }),
                 std::runtime_error);
    EXPECT_GE(ran, 4);
    // The team still works afterwards.
    std::atomic<int> again = 0;
    team.for_each(10, 4, [&](std::int64_t, int) { ++again; });
    EXPECT_EQ(again, 10);
}

}  // namespace
}  // namespace vellara
