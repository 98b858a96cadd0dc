#include <gtest/gtest.h>

#include <vector>

#include "core/neighbors.hpp"
#include "functions/featomic/featomic_neighbor_list.hpp"
#include "support/batch_builder.hpp"

using namespace korvane;

namespace {

korvane::testing::BatchBuilder three_dimers() {
    korvane::testing::BatchBuilder b;
    const auto box = korvane::testing::cubic_cell(10.0);
    for (int s = 0; s < 3; ++s) b.add(box, {{1, 1, 1}, {2, 1, 1}});
    return b;
}

}  // namespace

TEST(VisitPairsByStructure, OffsetsFollowTheRowsWritten) {
    const auto b = three_dimers();
    const StructureBatch batch = b.view();
    ComputeControl control;
    const NeighborList list = build_neighbor_list(batch, 2.0, &control, 1, false, true);
    std::vector<std::int64_t> centres;
    const auto offsets = visit_pairs_by_structure(batch, list, control, [&](std::int64_t i, std::size_t e) {
        centres.push_back(i);
        return !is_self_entry(list, i, e);
    });
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(centres, (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_EQ(control.completed(), 3);
}

TEST(VisitPairsByStructure, CancelStopsAtTheNextStructure) {
    const auto b = three_dimers();
    const StructureBatch batch = b.view();
    ComputeControl control;
    const NeighborList list = build_neighbor_list(batch, 2.0, &control, 1, false, true);
    std::int64_t last = -1;
    EXPECT_THROW(visit_pairs_by_structure(batch, list, control,
                                          [&](std::int64_t i, std::size_t) {
                                              if (i == 2) control.cancel();  // in structure 1
                                              last = i;
                                              return true;
                                          }),
                 CancelledError);
    EXPECT_EQ(last, 3);                 // structure 1 is finished
    EXPECT_EQ(control.completed(), 2);  // and counted; structure 2 never starts

    // A cancel during the last structure still fails the call.
    ComputeControl late;
    EXPECT_THROW(visit_pairs_by_structure(batch, list, late,
                                          [&](std::int64_t i, std::size_t) {
                                              if (i == 5) late.cancel();
                                              return true;
                                          }),
                 CancelledError);
    EXPECT_EQ(late.completed(), 3);
}
