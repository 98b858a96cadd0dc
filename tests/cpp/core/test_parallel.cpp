/*
 * Tests for parallel_for and parallel_units, which run a body once per unit index, plus
 * ComputeControl and the checked arithmetic helpers. A loop runs every unit even after one fails,
 * then rethrows the failure of the lowest index. Units cancelled through the control are recorded
 * in a LoopOutcome, and rethrow turns them into CancelledError. A ComputeControl built from
 * another acts as a handle: its counts, total and cancel go to the caller, but its own reset
 * clears a cancel only for itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "core/checked.hpp"
#include "core/parallel.hpp"

using namespace korvane;

// Thread counts 1, 2 and 0 are each tried; in every case each of the 1000 indices must be hit
// exactly once, and completed must reach 1000.
TEST(ParallelUnits, EveryUnitRunsOnceAndIsCounted) {
    for (int threads : {1, 2, 0}) {
        ComputeControl control;
        std::vector<int> hits(1000, 0);
        parallel_for(1000, threads, &control, true, [&](std::int64_t i) { ++hits[static_cast<std::size_t>(i)]; });
        for (int h : hits) EXPECT_EQ(h, 1);
        EXPECT_EQ(control.completed(), 1000);
    }
}

// Units 7 and 40 throw different types; with three threads unit 40 may fail first in time, yet
// only the out_of_range from the lower index reaches the catch.
TEST(ParallelUnits, LowestFailingUnitIsRethrownAfterTheLoop) {
    for (int threads : {1, 3}) {
        std::vector<int> ran(50, 0);
        try {
            parallel_for(50, threads, nullptr, false, [&](std::int64_t i) {
                ran[static_cast<std::size_t>(i)] = 1;
                if (i == 7) throw std::out_of_range("seven");
                if (i == 40) throw std::overflow_error("forty");
            });
            FAIL();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "seven");
        }
        int total = 0;
        for (int r : ran) total += r;
        EXPECT_EQ(total, 50);  // a failure does not stop the other units
    }
}

// The body cancels at unit 0, so the other units are skipped; the outcome keeps that fact itself,
// since reset(5) has already cleared the control's flag and zeroed its count.
TEST(ParallelUnits, SkipsAreRememberedEvenAfterAReset) {
    for (int threads : {1, 2}) {
        ComputeControl control;
        LoopOutcome outcome = parallel_units(64, threads, &control, true, [&](std::int64_t i) {
            if (i == 0) control.cancel();
        });
        control.reset(5);  // another thread clears the flag after the loop
        EXPECT_TRUE(outcome.skipped);
        EXPECT_THROW(outcome.rethrow(), CancelledError);
        EXPECT_EQ(control.completed(), 0);
    }
}

// One thread, four units: unit 2 throws CancelledError and is not counted, units 0, 1 and 3 are,
// so completed is 3 and the error still escapes.
TEST(ParallelUnits, CancelledBodyMarksItsUnitSkipped) {
    ComputeControl control;
    EXPECT_THROW(parallel_for(4, 1, &control, true,
                              [&](std::int64_t i) { if (i == 2) throw CancelledError(); }),
                 CancelledError);
    EXPECT_EQ(control.completed(), 3);
}

TEST(Control, ResetAndMessage) {
    ComputeControl control;
    EXPECT_FALSE(control.cancelled());
    EXPECT_EQ(control.completed(), 0);
    EXPECT_EQ(control.total(), 0);
    control.cancel();
    control.reset(3);
    EXPECT_FALSE(control.cancelled());
    EXPECT_EQ(control.total(), 3);
    // A negative total is stored as given, with no check.
    control.reset(-5);
    EXPECT_EQ(control.total(), -5);
    const CancelledError original;
    const CancelledError copy = original;
    EXPECT_STREQ(copy.what(), "descriptor computation cancelled");
}

// Handle a is made while the caller's cancel is pending; a second handle b resets after a later
// cancel, which clears it for b and the caller only.
TEST(Control, ACallKeepsEveryCancelIssuedAfterItsOwnReset) {
    ComputeControl caller;
    caller.cancel();
    ComputeControl a(caller);
    EXPECT_TRUE(a.cancelled());  // pending when the call began
    a.reset(4);                  // cleared by the call's own reset
    EXPECT_FALSE(a.cancelled());
    EXPECT_FALSE(caller.cancelled());
    a.add_completed();
    EXPECT_EQ(caller.completed(), 1);
    EXPECT_EQ(caller.total(), 4);

    caller.cancel();
    ComputeControl b(caller);
    b.reset(2);                  // a second call clears the cancel for itself...
    EXPECT_FALSE(b.cancelled());
    EXPECT_FALSE(caller.cancelled());
    EXPECT_TRUE(a.cancelled());  // ...not for the call already running
    EXPECT_EQ(caller.total(), 2);
    EXPECT_EQ(caller.completed(), 0);
    caller.reset(0);             // nor does a reset of the caller's control
    EXPECT_TRUE(a.cancelled());

    b.cancel();                  // a handle's cancel is the caller's
    EXPECT_TRUE(caller.cancelled());
    EXPECT_TRUE(b.cancelled());
}

// The body cancels the caller, then a new handle's reset clears the caller's flag at once; the
// loop on a must still throw, because a keeps that cancel.
TEST(ParallelUnits, ACancelClearedByAnotherCallsResetStillStopsTheLoop) {
    for (int threads : {1, 2}) {
        ComputeControl caller;
        ComputeControl a(caller);
        a.reset(64);
        EXPECT_THROW(parallel_for(64, threads, &a, true, [&](std::int64_t i) {
                         if (i == 0) {
                             caller.cancel();
                             ComputeControl b(caller);
                             b.reset(1);
                         }
                     }),
                     CancelledError);
    }
}

TEST(Checked, ArithmeticRefusesOverflow) {
    // 2^20 times 2^20 is 2^40 and fits; 2^40 times 2^40 is 2^80, past int64, and throws
    // invalid_argument unless a type is given, as checked_add's overflow_error is.
    EXPECT_EQ(checked_mul(1 << 20, 1 << 20, "x"), std::int64_t{1} << 40);
    EXPECT_THROW(checked_mul(std::int64_t{1} << 40, std::int64_t{1} << 40, "too large"),
                 std::invalid_argument);
    EXPECT_THROW(checked_add<std::overflow_error>(INT64_MAX, 1, "too large"), std::overflow_error);
    EXPECT_EQ(checked_cast<std::int32_t>(std::int64_t{123}, "x"), 123);
    // 4294967297 is 2^32 + 1, beyond int32's range.
    EXPECT_THROW(checked_cast<std::int32_t>(std::int64_t{4294967297}, "x"), std::invalid_argument);
    EXPECT_THROW(checked_cast<std::uint32_t>(-1, "x"), std::invalid_argument);
    // 2147483647 is int32's maximum and fits; one more does not, nor does NaN or any negative
    // value for an unsigned type.
    EXPECT_TRUE(fits_integer<std::int32_t>(2147483647.0));
    EXPECT_FALSE(fits_integer<std::int32_t>(2147483648.0));
    EXPECT_FALSE(fits_integer<std::int32_t>(NAN));
    EXPECT_TRUE(fits_integer<std::uint64_t>(0.0));
    EXPECT_FALSE(fits_integer<std::uint64_t>(-1.0));
}

TEST(ParallelUnits, CancelDuringTheLastUnitStillThrows) {
    // No unit is skipped, but the flag is set when the loop ends: no partial result.
    ComputeControl control;
    EXPECT_THROW(parallel_for(3, 1, &control, true,
                              [&](std::int64_t i) { if (i == 2) control.cancel(); }),
                 CancelledError);
    EXPECT_EQ(control.completed(), 3);
    control.reset(3);
    // This loop skips nothing; the cancel comes after it, so only rethrow given the control sees
    // the flag.
    const LoopOutcome clean = parallel_units(3, 1, &control, false, [](std::int64_t) {});
    control.cancel();
    EXPECT_NO_THROW(clean.rethrow());          // without the control only skips count
    EXPECT_THROW(clean.rethrow(&control), CancelledError);
}

// 997 is prime, so neither 3 nor 4 threads split it evenly; the default schedule is checked only
// for coverage, kBlocks for one run per thread in rising thread order.
TEST(ParallelUnits, BlocksGiveEachThreadOneContiguousRunInThreadOrder) {
    for (int threads : {1, 3, 4}) {
        std::vector<int> thread_of(997, -1);
        parallel_for(997, threads, nullptr, false,
                     [&](std::int64_t i) { thread_of[static_cast<std::size_t>(i)] = omp_get_thread_num(); });
        std::vector<int> blocks(997, -1);
        parallel_units(997, threads, nullptr, false,
                       [&](std::int64_t i) { blocks[static_cast<std::size_t>(i)] = omp_get_thread_num(); },
                       Schedule::kBlocks)
            .rethrow();
        EXPECT_EQ(std::count(thread_of.begin(), thread_of.end(), -1), 0);
        EXPECT_EQ(blocks.front(), 0);
        // Thread numbers never decrease along the units: one block per thread.
        EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
    }
}
