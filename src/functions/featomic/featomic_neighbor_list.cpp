#include "functions/featomic/featomic_neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

void write_featomic_pair_row(const NeighborList& list, std::int64_t i, std::size_t e,
                             double* out) {
    out[0] = static_cast<double>(i);
    out[1] = static_cast<double>(list.neighbors[e]);
    for (int k = 0; k < 3; ++k) out[2 + k] = static_cast<double>(list.shifts[3 * e + k]);
    for (int k = 0; k < 3; ++k) out[5 + k] = list.vectors[3 * e + k];
    out[8] = std::sqrt(std::max(list.squared_distances[e], 0.0));
}

void append_featomic_pair_row(const NeighborList& list, std::int64_t i, std::size_t e,
                              std::vector<double>& pairs) {
    pairs.resize(pairs.size() + kFeatomicPairColumns);
    write_featomic_pair_row(list, i, e, pairs.data() + pairs.size() - kFeatomicPairColumns);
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
    table.pairs.reserve(list.neighbors.size() * kFeatomicPairColumns);
    auto keep = [&](std::int64_t i, std::size_t p) {
        if (!self_pairs && is_self_entry(list, i, p)) return false;
        if (!full_neighbor_list && list.neighbors[p] < i) return false;
        append_featomic_pair_row(list, i, p, table.pairs);
        return true;
    };
    table.pair_offsets = visit_pairs_by_structure(batch, list, control, keep);
    return table;
}

}  // namespace korvane
