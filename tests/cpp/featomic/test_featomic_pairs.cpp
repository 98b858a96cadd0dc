/*
 * Checks compute_featomic_pairs against serial_rows, a reference built one row at a time from
 * build_neighbor_list and write_featomic_pair_row. The flags select full or half lists and whether
 * self pairs are kept. The parallel table must match the reference bit for bit under several
 * OpenMP team sizes. pair_offsets gives each structure's first row, and ComputeControl counts
 * finished structures. A cancel set before the call is cleared when the computation starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <omp.h>

#include "core/neighbors.hpp"
#include "functions/featomic/featomic_neighbor_list.hpp"
#include "support/batch_builder.hpp"

using namespace korvane;

namespace {

// Three identical structures, each with two atoms one unit apart in a 10-unit cubic cell, so a
// cutoff of 2 pairs every atom with its partner.
korvane::testing::BatchBuilder three_dimers() {
    korvane::testing::BatchBuilder b;
    const auto box = korvane::testing::cubic_cell(10.0);
    for (int s = 0; s < 3; ++s) b.add(box, {{1, 1, 1}, {2, 1, 1}});
    return b;
}

// The table written one entry after another, as a serial reference.
std::vector<double> serial_rows(const StructureBatch& batch, double cutoff, bool full, bool self) {
    // The reference applies the same filters as the tested code: self entries are dropped unless
    // self is set, and for half lists only neighbours whose index is not below i are kept.
    const NeighborList list = build_neighbor_list(batch, cutoff, nullptr, 1, false, true);
    std::vector<double> rows;
    for (std::int64_t i = 0; i < batch.n_atoms; ++i)
        for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
            const auto p = static_cast<std::size_t>(e);
            if (!self && is_self_entry(list, i, p)) continue;
            if (!full && list.neighbors[p] < i) continue;
            // Grows the buffer by one row of kFeatomicPairColumns values, then writes the row into
            // that new tail.
            rows.resize(rows.size() + kFeatomicPairColumns);
            write_featomic_pair_row(list, i, p, rows.data() + rows.size() - kFeatomicPairColumns);
        }
    return rows;
}

}  // namespace

TEST(FeatomicPairs, OffsetsFollowTheRowsOfEachStructure) {
    const auto b = three_dimers();
    const StructureBatch batch = b.view();
    ComputeControl control;
    const FeatomicPairTable full = compute_featomic_pairs(batch, 2.0, true, false, control);
    // Full list without self pairs gives 2 rows per structure, hence offsets 0, 2, 4, 6;
    // completed() counts one per structure, which is 3.
    EXPECT_EQ(full.pair_offsets, (std::vector<std::int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(control.completed(), 3);
    const FeatomicPairTable half = compute_featomic_pairs(batch, 2.0, false, true, control);
    // Self pairs of both atoms and the pair once, from its lower index.
    EXPECT_EQ(half.pair_offsets, (std::vector<std::int64_t>{0, 3, 6, 9}));
    ASSERT_EQ(half.pairs.size(), 9u * kFeatomicPairColumns);
    EXPECT_EQ(half.pairs[0], 0.0);
    EXPECT_EQ(half.pairs[kFeatomicPairColumns + 1], 1.0);
}

TEST(FeatomicPairs, RowsMatchTheSerialReferenceOnEveryTeam) {
    korvane::testing::BatchBuilder lone, several;
    // The fixed seed makes the 700 random positions the same on every run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 9.0);
    std::vector<std::array<double, 3>> atoms(700);
    for (auto& a : atoms) a = {u(rng), u(rng), u(rng)};
    lone.add(korvane::testing::cubic_cell(9.0), atoms);
    // Four structures of 37 atoms each, taken from slices of the same points that start at 0, 50,
    // 100 and 150.
    for (int s = 0; s < 4; ++s)
        several.add(korvane::testing::cubic_cell(9.0),
                    std::vector<std::array<double, 3>>(atoms.begin() + 50 * s,
                                                       atoms.begin() + 50 * s + 37));
    // omp_set_num_threads changes the team size for the rest of the process, so the default is
    // saved here and restored after the loops.
    const int default_team = omp_get_max_threads();
    for (const auto* b : {&lone, &several}) {
        const StructureBatch batch = b->view();
        for (bool full : {true, false})
            for (bool self : {true, false}) {
                const std::vector<double> expected = serial_rows(batch, 2.5, full, self);
                // A value of 0 stands for one thread per processor, taken from omp_get_num_procs.
                for (int threads : {1, 3, 0}) {
                    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
                    ComputeControl control;
                    const FeatomicPairTable t = compute_featomic_pairs(batch, 2.5, full, self, control);
                    ASSERT_EQ(t.pairs.size(), expected.size());
                    for (std::size_t k = 0; k < expected.size(); ++k)
                        ASSERT_EQ(t.pairs[k], expected[k]) << k;
                    // The last offset, times the row width, must equal the total table length.
                    EXPECT_EQ(static_cast<std::size_t>(t.pair_offsets.back()) * kFeatomicPairColumns,
                              expected.size());
                    EXPECT_EQ(control.completed(), batch.n_structures);
                }
            }
    }
    omp_set_num_threads(default_team);
}

TEST(FeatomicPairs, ACancelBeforeTheCallIsCleared) {
    const auto b = three_dimers();
    const StructureBatch batch = b.view();
    ComputeControl control;
    control.cancel();  // the reset at the start clears it
    // Full list with self pairs gives each structure 2 self rows and 2 pair rows, which is 4 rows
    // per structure and 12 over the three structures.
    EXPECT_EQ(compute_featomic_pairs(batch, 2.0, true, true, control).pair_offsets.back(), 12);
    // The cancel flag set before the call is no longer set afterwards.
    EXPECT_FALSE(control.cancelled());
}
