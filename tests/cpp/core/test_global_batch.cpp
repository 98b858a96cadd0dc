/*
 * Checks which message validate_global_batch gives when a batch breaks several rules. With zero
 * structures only null offsets are refused. Coverage of the flattened arrays is reported before
 * any flag, and a singular cell before a bad atomic number. Atoms are tested in order, each atom's
 * number before its coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/global_batch.hpp"
#include "support/batch_builder.hpp"
#include "support/messages.hpp"

using namespace korvane;
using korvane::testing::BatchBuilder;
using korvane::testing::cubic_batch;
using korvane::testing::cubic_cell;

namespace {

// The shared helper yields the invalid_argument text, or "<no exception>" when validation passes.
std::string message_of(const StructureBatch& b) {
    return korvane::testing::message_of<std::invalid_argument>([&] { validate_global_batch(b); });
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(GlobalBatch, ZeroStructuresAcceptedWithNullArrays) {
    std::int64_t offsets[1] = {0};
    StructureBatch b;
    b.offsets = offsets;
    b.n_atoms = 7;
    // Seven atoms and null arrays pass when no structure claims them.
    EXPECT_EQ(message_of(b), "<no exception>");
    b.offsets = nullptr;
    EXPECT_EQ(message_of(b), "invalid structure batch");
}

TEST(GlobalBatch, CoverageBeforeStructureTests) {
    BatchBuilder b = cubic_batch({0, 3}, 4);
    b.pbc[1] = 0;
    EXPECT_EQ(message_of(b.view()), "offsets do not describe the flattened arrays");
}

TEST(GlobalBatch, MonotonicAndEmptyStructures) {
    // Offsets that fall from 5 to 4 are refused, while an empty structure with equal offsets
    // passes.
    EXPECT_EQ(message_of(cubic_batch({0, 5, 4, 5}, 5).view()), "offsets must be monotonic");
    EXPECT_EQ(message_of(cubic_batch({0, 2, 2, 5}, 5).view()), "<no exception>");
}

TEST(GlobalBatch, SingularCellBeforeAtoms) {
    BatchBuilder b = cubic_batch({0, 2}, 2);
    b.cells.assign(9, 0.0);
    b.numbers[0] = 0;
    EXPECT_EQ(message_of(b.view()), "cell matrix is singular");
}

TEST(GlobalBatch, AtomsInOrderNumberBeforeCoordinates) {
    BatchBuilder b = cubic_batch({0, 2}, 2);
    // Atom 0's bad coordinate is met before atom 1's bad number.
    b.positions[1] = kNaN;
    b.numbers[1] = 0;
    EXPECT_EQ(message_of(b.view()), "positions must be finite");

    BatchBuilder c = cubic_batch({0, 1}, 1);
    c.numbers[0] = -1;
    c.positions[2] = kNaN;
    EXPECT_EQ(message_of(c.view()), "atomic numbers must be positive");

    BatchBuilder d = cubic_batch({0, 1}, 1);
    d.positions[0] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(message_of(d.view()), "positions must be finite");
}

TEST(GlobalBatch, FlagsTestedPerStructure) {
    BatchBuilder b = cubic_batch({0, 1, 2}, 2);
    // This is the third flag of structure 1; structure 0's flags stay periodic.
    b.pbc[5] = 2;
    EXPECT_EQ(message_of(b.view()), "only fully periodic structures are supported");
}
