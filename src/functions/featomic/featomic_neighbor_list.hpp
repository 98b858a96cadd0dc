#pragma once
// The periodic neighbour pairs of a batch as flat rows of nine values: centre,
// neighbour, three shifts, the vector from the centre to the image, distance.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"

namespace korvane {

constexpr int kFeatomicPairColumns = 9;

// Writes the nine values of entry `e` of centre `i` in `list` to `out`.
void write_featomic_pair_row(const NeighborList& list, std::int64_t i, std::size_t e,
                             double* out);

// Rows of one atom are consecutive, atoms in batch order, entries in list order.
struct FeatomicPairTable {
    PairArray<double> pairs;                 // 9 per row
    std::vector<std::int64_t> pair_offsets;  // n_structures + 1
};

FeatomicPairTable compute_featomic_pairs(const StructureBatch& batch, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         ComputeControl& control);

}  // namespace korvane
