#include <gtest/gtest.h>

#include <atomic>

#include <omp.h>

#include "core/parallel.hpp"
#include "core/per_thread.hpp"

using namespace korvane;

TEST(PerThread, EachThreadOfTheTeamHasItsOwnCopy) {
    PerThread<int> owner(0, -1);  // the thread that first took the copy
    std::atomic<int> foreign{0};
    parallel_for(400, 0, nullptr, false, [&](std::int64_t) {
        int& mine = owner.local();
        if (mine == -1) mine = omp_get_thread_num();
        if (mine != omp_get_thread_num()) foreign.fetch_add(1);
    });
    EXPECT_EQ(foreign.load(), 0);
    // Inside another region the loop runs inline: one copy serves it.
#pragma omp parallel num_threads(2)
    {
        PerThread<int> inner(0, 0);
        parallel_for(10, 0, nullptr, false, [&](std::int64_t) { ++inner.local(); });
        EXPECT_EQ(inner.local(), 10);
    }
}
