#pragma once
// Per atom, the distances to its nearest periodic neighbours within the
// cutoff, sorted ascending, one block per neighbour species or merged.

#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

// Columns per atom: species x max_neighbors when separated, else max_neighbors.
std::int64_t sorted_distances_width(std::int64_t species_count, std::int32_t max_neighbors,
                                    bool separate_neighbor_types);

// `result` holds n_atoms rows of sorted_distances_width(...) columns.
void compute_sorted_distances(const StructureBatch& batch, const FeatomicParameters& params,
                              std::int32_t max_neighbors, bool separate_neighbor_types,
                              double* result, ComputeControl& control);

}  // namespace korvane
