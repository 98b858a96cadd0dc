#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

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

namespace {
// Records the thread that made the copy.
struct MadeOn {
    int thread = -1;
    MadeOn() = default;
    MadeOn(const MadeOn&) : thread(omp_get_thread_num()) {}
    MadeOn& operator=(const MadeOn&) = default;
};
}  // namespace

TEST(PerThread, EachCopyIsMadeByItsThreadOnItsOwnCacheLine) {
    PerThread<MadeOn> copies(0, MadeOn{});
    std::atomic<int> elsewhere{0};
    parallel_for(400, 0, nullptr, false, [&](std::int64_t) {
        if (copies.local().thread != omp_get_thread_num()) elsewhere.fetch_add(1);
    });
    EXPECT_EQ(elsewhere.load(), 0);
    // A copy asked for after the loop is made then, on the calling thread.
    for (std::size_t t = 0; t < copies.size(); ++t) EXPECT_GE(copies[t].thread, 0);
    if (copies.size() > 1) {
        const auto a = reinterpret_cast<std::uintptr_t>(&copies[0]);
        const auto b = reinterpret_cast<std::uintptr_t>(&copies[1]);
        EXPECT_GE(b > a ? b - a : a - b, 64u);
    }
}
