/*
 * Tests of C00PSMlffCalculator as a whole: the order in which compute refuses bad calls, refusal
 * of bad options in the constructor, and rows that are fully rewritten on every call. Each test
 * builds batches with BatchBuilder and checks refusal messages exactly through message_of, so
 * changing a message or the order of checks breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculators/atom_centred/c00ps/c00ps_calculator.hpp"
#include "support/batch_builder.hpp"
#include "support/messages.hpp"

namespace korvane {
namespace {

using testing::message_of;

// A single species, r_cut 3, 3 radial functions and l_max 2 keep feature_count small for every
// test here.
C00PSMlffOptions small_options() {
    C00PSMlffOptions o;
    o.species = {1};
    o.r_cut = 3.0;
    o.n_radial = 3;
    o.l_max = 2;
    return o;
}

// The checks run in a fixed order. A null output is reported even for a non-periodic batch, so the
// null check comes first. A column count off by one is a logic_error. After close, the closed
// message wins even with a null output.
TEST(C00psCalculator, RefusalsInOrder) {
    testing::BatchBuilder b;
    b.add(testing::cubic_cell(10.0), {{1, 1, 1}, {2, 1, 1}});
    b.pbc[0] = 0;
    C00PSMlffCalculator calc(small_options());
    ComputeControl control;
    const std::int64_t cols = calc.feature_count();
    std::vector<double> out(static_cast<std::size_t>(2 * cols), 7.0);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { calc.compute(b.view(), control, nullptr, cols); }),
              "C00PS-MLFF output must not be null");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { calc.compute(b.view(), control, out.data(), cols); }),
              "only fully periodic structures are supported");
    b.pbc[0] = 1;
    EXPECT_THROW(calc.compute(b.view(), control, out.data(), cols + 1), std::logic_error);
    // The successful call moves completed to 1 and overwrites the 7.0 fill with a positive first
    // feature.
    calc.compute(b.view(), control, out.data(), cols);
    EXPECT_EQ(control.completed(), 1);
    EXPECT_GT(out[0], 0.0);
    calc.close();
    EXPECT_EQ(message_of<std::runtime_error>([&] { calc.compute(b.view(), control, nullptr, cols); }),
              "C00PS-MLFF calculator is closed");
}

// cutoff_function 9 is refused in the constructor, so no calculator with that value is ever built.
TEST(C00psCalculator, ConstructorRefusesBadOptions) {
    C00PSMlffOptions o = small_options();
    o.cutoff_function = 9;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { C00PSMlffCalculator c(o); }),
              "invalid C00PS-MLFF cutoff function");
}

// Prefilling dirty with 3.5 shows that compute overwrites every cell instead of adding to it.
// completed counts calls, so it reads 2. The first structure's atoms are 0.5 apart, inside r_cut,
// so its rows differ from those of the second.
TEST(C00psCalculator, RowsStartFromZeroEachCall) {
    testing::BatchBuilder b;
    b.add(testing::cubic_cell(10.0), {{1, 1, 1}, {2, 1.5, 1}});
    b.add(testing::cubic_cell(10.0), {{1, 1, 1}, {9, 9, 9}});
    C00PSMlffCalculator calc(small_options());
    ComputeControl control;
    const std::int64_t cols = calc.feature_count();
    std::vector<double> first(static_cast<std::size_t>(4 * cols), 0.0);
    std::vector<double> dirty(first.size(), 3.5);
    calc.compute(b.view(), control, first.data(), cols);
    calc.compute(b.view(), control, dirty.data(), cols);
    EXPECT_EQ(first, dirty);
    EXPECT_EQ(control.completed(), 2);
    // The second structure's atoms are 2 sqrt(3) apart at the nearest image, beyond r_cut.
    for (std::int64_t c = 2 * cols; c < 4 * cols; ++c) EXPECT_EQ(first[static_cast<std::size_t>(c)], 0.0);
}

}  // namespace
}  // namespace korvane
