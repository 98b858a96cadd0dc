#pragma once
// The sine matrix of a periodic structure: the Coulomb matrix with the pair
// distance replaced by a periodic one built from the lattice.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// n x n row-major: 0.5 Z_i^exponent on the diagonal; off it Z_i Z_j / |v| with
// v = sum_k sin^2(pi f_k) a_k, f the fractional coordinates of r_i - r_j, and
// 0 where |v| vanishes (a pair one lattice vector apart). The control, when
// given, is polled once per row; a cancel throws CancelledError.
std::vector<double> sine_matrix(const StructureBatch& batch, std::int64_t structure,
                                double exponent, const ComputeControl* control = nullptr);

}  // namespace korvane
