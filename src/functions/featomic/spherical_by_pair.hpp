#pragma once
// The spherical expansion of every single entry of the neighbour list; the rows
// of one centre and one neighbour species sum to that centre's block of the
// spherical expansion.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

// Every row of `values` and `pairs` is written by the centre that owns it, so
// they are allocated uninitialised: the threads that fill them touch them first.
struct FeatomicPairExpansion {
    std::int64_t width = 0;                  // (max_angular + 1)^2 (max_radial + 1)
    PairArray<double> values;                // width per row
    PairArray<double> pairs;                 // 9 per row
    std::vector<std::int64_t> pair_offsets;  // n_structures + 1
};

// Values per row, in checked 64-bit arithmetic (std::overflow_error).
std::int64_t featomic_pair_width(const FeatomicParameters& params);

FeatomicPairExpansion compute_spherical_expansion_by_pair(const StructureBatch& batch,
                                                          const FeatomicParameters& params,
                                                          ComputeControl& control);

}  // namespace korvane
