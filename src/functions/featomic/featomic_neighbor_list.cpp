#include "functions/featomic/featomic_neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

void write_featomic_pair_row(const NeighborList& list, std::int64_t i, std::size_t e, double* out) {
    out[0] = static_cast<double>(i);
    out[1] = static_cast<double>(list.neighbors[e]);
    for (int k = 0; k < 3; ++k) out[2 + k] = static_cast<double>(list.shifts[3 * e + k]);
    for (int k = 0; k < 3; ++k) out[5 + k] = list.vectors[3 * e + k];
    out[8] = std::sqrt(std::max(list.squared_distances[e], 0.0));
}

FeatomicPairTable compute_featomic_pairs(const StructureBatch& batch, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         ComputeControl& control) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0)
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    check_featomic_offsets(batch);
    control.reset(batch.n_structures);
    const NeighborList list = build_neighbor_list(batch, cutoff, &control, 0, false, true);

    FeatomicPairTable table;
    table.pair_offsets.reserve(static_cast<std::size_t>(batch.n_structures) + 1);
    table.pair_offsets.push_back(0);
    table.pairs.reserve(list.neighbors.size() * kFeatomicPairColumns);
    std::int64_t rows = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const auto r = static_cast<std::size_t>(i);
            for (std::int64_t e = list.row_offsets[r]; e < list.row_offsets[r + 1]; ++e) {
                const auto p = static_cast<std::size_t>(e);
                const std::int32_t j = list.neighbors[p];
                const std::int32_t* shift = &list.shifts[3 * p];
                const bool self = j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
                if (self && !self_pairs) continue;
                if (!full_neighbor_list && j < i) continue;
                table.pairs.resize(table.pairs.size() + kFeatomicPairColumns);
                write_featomic_pair_row(list, i, p,
                                        table.pairs.data() + table.pairs.size() - kFeatomicPairColumns);
                ++rows;
            }
        }
        table.pair_offsets.push_back(rows);
        count_completed(&control);
    }
    throw_if_cancelled(&control);
    return table;
}

}  // namespace korvane
