/*
 * Checks validate_structure_batch, including which message wins when a batch breaks several rules.
 * It also covers check_batch_offsets on its own, the absolute singularity bound of invert_cell,
 * the inverse and determinant of a general cell, and single_structure_view, which presents one
 * structure of a batch as a batch of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "support/batch_builder.hpp"

using namespace korvane;
using korvane::testing::BatchBuilder;
using korvane::testing::cubic_batch;
using korvane::testing::cubic_cell;

namespace {

// Returns the invalid_argument text, or an empty string when the batch passes; exceptions of other
// types propagate.
std::string message_of(const StructureBatch& b) {
    try {
        validate_structure_batch(b);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Batch, ZeroStructuresAcceptedWithNullArrays) {
    std::int64_t offsets[1] = {0};
    StructureBatch b;
    b.offsets = offsets;
    b.n_structures = 0;
    b.n_atoms = 7;
    EXPECT_NO_THROW(validate_structure_batch(b));
}

// Each case breaks two rules where it can, so the expected text shows which check runs first. For
// example, offsets {0, 2, 1} fail only at structure 1, and structure 0's cleared flag is reported
// first, so the checks go structure by structure.
TEST(Batch, MessagesInOrder) {
    auto ok = cubic_batch({0, 2, 2, 5}, 5);
    EXPECT_EQ(message_of(ok.view()), "");

    auto negative = cubic_batch({0, 2}, 2);
    negative.n_atoms_override = -1;
    EXPECT_EQ(message_of(negative.view()), "invalid structure batch");

    StructureBatch nulls = ok.view();
    nulls.pbc = nullptr;
    EXPECT_EQ(message_of(nulls), "structure batch contains null arrays");

    auto decreasing = cubic_batch({0, 3, 2}, 2);
    decreasing.pbc[3] = 0;  // structure 1's flags are never reached
    EXPECT_EQ(message_of(decreasing.view()), "offsets must be monotonic");

    auto flags_first = cubic_batch({0, 2, 1}, 2);
    flags_first.pbc[1] = 0;
    EXPECT_EQ(message_of(flags_first.view()), "only fully periodic structures are supported");

    auto singular = cubic_batch({0, 1}, 1);
    // A NaN cell entry is reported as a singular cell.
    singular.cells[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message_of(singular.view()), "cell matrix is singular");

    // Offsets starting at 1, and offsets ending at 3 for 4 atoms, both fail the coverage check.
    auto shifted = cubic_batch({1, 4}, 4);
    EXPECT_EQ(message_of(shifted.view()), "offsets do not describe the flattened arrays");
    auto short_cover = cubic_batch({0, 3}, 4);
    EXPECT_EQ(message_of(short_cover.view()), "offsets do not describe the flattened arrays");

    auto nan_position = cubic_batch({0, 1, 2}, 2);
    nan_position.positions[4] = std::numeric_limits<double>::infinity();
    nan_position.pbc[5] = 1;
    EXPECT_EQ(message_of(nan_position.view()), "positions must be finite");
}

TEST(Batch, CheckOffsetsAlone) {
    auto ok = cubic_batch({0, 2, 2, 5}, 5);
    EXPECT_NO_THROW(check_batch_offsets(ok.view()));
    auto decreasing = cubic_batch({0, 3, 2}, 2);
    EXPECT_THROW(check_batch_offsets(decreasing.view()), std::invalid_argument);
    auto beyond = cubic_batch({0, 9}, 3);
    try {
        check_batch_offsets(beyond.view());
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "offsets do not describe the flattened arrays");
    }
}

// Diagonals of 1e-5 give a determinant of 1e-15 and are refused, while 1e-4, 1e-4, 1 give 1e-8 and
// pass, so the bound lies between these and is not scaled to the cell. An infinite entry is
// refused too.
TEST(Cell, DeterminantThresholdIsAbsolute) {
    EXPECT_THROW(invert_cell({1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5}), std::invalid_argument);
    EXPECT_NO_THROW(invert_cell({1e-4, 0, 0, 0, 1e-4, 0, 0, 0, 1}));
    EXPECT_THROW(invert_cell({1, 0, 0, 0, INFINITY, 0, 0, 0, 1}), std::invalid_argument);
}

TEST(Cell, InverseOfDiagonalAndGeneralCell) {
    const Cell d = invert_cell({2, 0, 0, 0, 4, 0, 0, 0, 5});
    const Cell expected{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.2};
    for (int e = 0; e < 9; ++e) EXPECT_EQ(d[e], expected[e]);

    const Cell m{3.1, 0.2, -0.4, 0.7, 2.9, 0.3, -0.5, 0.6, 4.2};
    const Cell inv = invert_cell(m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += m[3 * i + k] * inv[3 * k + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
        }
    // The expected value expands along the first row with the products grouped as written, and the
    // result must match within a few units of the last place.
    EXPECT_DOUBLE_EQ(cell_determinant(m), (((2.9 * 4.2 - 0.3 * 0.6) * 3.1 -
                                            (0.7 * 4.2 - 0.3 * -0.5) * 0.2) +
                                           (0.7 * 0.6 - 2.9 * -0.5) * -0.4));
}

TEST(Batch, SingleStructureView) {
    auto b = cubic_batch({0, 2, 5}, 5);
    b.positions[6] = 1.25;
    std::array<std::int64_t, 2> local{};
    // Structure 1 holds atoms 2 to 4, so its positions start at b.positions[6] and its cell starts
    // nine values in. local takes the view's offsets {0, 3}.
    const StructureBatch v = single_structure_view(b.view(), 1, local);
    EXPECT_EQ(v.n_structures, 1);
    EXPECT_EQ(v.n_atoms, 3);
    EXPECT_EQ(v.offsets[0], 0);
    EXPECT_EQ(v.offsets[1], 3);
    EXPECT_EQ(v.positions[0], 1.25);
    EXPECT_EQ(v.cells, b.cells.data() + 9);
}
