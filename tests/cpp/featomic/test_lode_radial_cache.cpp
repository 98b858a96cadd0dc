/*
 * Exercises LodeRadialCache through prepare, insert, find, entries and stored_values. Entries are
 * found by exact double key and survive a repeated prepare with the same three arguments. They are
 * dropped by a prepare with different arguments, or by one that finds more stored values than the
 * bound given to the constructor.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "functions/featomic/lode_radial_cache.hpp"

using namespace korvane;

TEST(LodeRadialCache, KeepsEntriesForOneKey) {
    LodeRadialCache cache;
    cache.prepare(2, 1, 5.0);
    EXPECT_EQ(cache.find(1.5), nullptr);
    cache.insert(1.5, {1, 2, 3, 4, 5, 6});
    cache.insert(-0.0, {7, 8, 9, 10, 11, 12});
    ASSERT_NE(cache.find(1.5), nullptr);
    EXPECT_EQ(cache.find(1.5)[5], 6.0);
    EXPECT_EQ(cache.find(0.0)[0], 7.0);  // -0.0 and +0.0 are one key
    EXPECT_EQ(cache.find(1.5000000000000002), nullptr);  // exact values only
    cache.prepare(2, 1, 5.0);
    EXPECT_EQ(cache.entries(), 2u);
    // Each tuple differs from the key prepared just before it, and an entry is inserted first, so
    // each pass shows a changed key emptying a filled cache.
    for (auto key : {std::make_tuple(3, 1, 5.0), std::make_tuple(2, 2, 5.0), std::make_tuple(2, 1, 5.5)}) {
        cache.insert(1.5, {1, 2, 3, 4, 5, 6});
        cache.prepare(std::get<0>(key), std::get<1>(key), std::get<2>(key));
        EXPECT_EQ(cache.entries(), 0u);
        EXPECT_EQ(cache.find(1.5), nullptr);
    }
}

TEST(LodeRadialCache, EmptiedAboveItsBound) {
    LodeRadialCache cache(10);
    cache.prepare(1, 0, 4.0);
    for (int k = 1; k <= 5; ++k) cache.insert(k, {double(k), double(k)});
    cache.prepare(1, 0, 4.0);  // 10 values: at the bound, kept
    EXPECT_EQ(cache.entries(), 5u);
    // Insert does not trim, so this sixth entry raises the total to twelve; only the following
    // prepare with unchanged arguments empties the cache.
    cache.insert(6.0, {6, 6});
    EXPECT_EQ(cache.stored_values(), 12u);  // a structure may exceed it while it runs
    cache.prepare(1, 0, 4.0);
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.stored_values(), 0u);
}
