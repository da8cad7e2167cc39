#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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
                while (member > was && !highest_member.compare_exchange_weak(was, member)) {
                }
            });
            for (std::int64_t k = 0; k < count; ++k) ASSERT_EQ(seen[std::size_t(k)], 1) << k;
            EXPECT_LT(highest_member, std::max(1, std::min(members, team.size())));
        }
    }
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
