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

// Appends the nine values of entry `e` of centre `i` in `list` to `pairs`.
void append_featomic_pair_row(const NeighborList& list, std::int64_t i, std::size_t e,
                              std::vector<double>& pairs);

// Visits the entries of a batch's neighbour list serially, structure by
// structure (cancellation tested at the start of each), centres in order and
// each centre's entries in list order. `visit(i, e)` returns whether it wrote a
// row; the result holds 0 and then the running count of rows after each
// structure. One structure is counted as completed once visited; CancelledError
// is thrown at the next structure or at the end.
template <class Visit>
std::vector<std::int64_t> visit_pairs_by_structure(const StructureBatch& batch,
                                                   const NeighborList& list,
                                                   ComputeControl& control, Visit&& visit) {
    std::vector<std::int64_t> pair_offsets;
    pair_offsets.reserve(static_cast<std::size_t>(batch.n_structures) + 1);
    pair_offsets.push_back(0);
    std::int64_t rows = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const auto row = static_cast<std::size_t>(i);
            for (std::int64_t e = list.row_offsets[row]; e < list.row_offsets[row + 1]; ++e)
                if (visit(i, static_cast<std::size_t>(e))) ++rows;
        }
        pair_offsets.push_back(rows);
        count_completed(&control);
    }
    throw_if_cancelled(&control);
    return pair_offsets;
}

struct FeatomicPairTable {
    std::vector<double> pairs;               // 9 per row
    std::vector<std::int64_t> pair_offsets;  // n_structures + 1
};

FeatomicPairTable compute_featomic_pairs(const StructureBatch& batch, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         ComputeControl& control);

}  // namespace korvane
