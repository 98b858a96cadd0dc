#pragma once
// The sine matrix of a periodic structure: the Coulomb matrix with the pair
// distance replaced by a periodic one built from the lattice.

#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/matrices/structure_atoms.hpp"

namespace korvane {

// n x n row-major: 0.5 Z_i^exponent on the diagonal; off it Z_i Z_j / |v| with
// v = sum_k sin^2(pi f_k) a_k, f the fractional coordinates of r_i - r_j, and
// 0 where |v| vanishes (a pair one lattice vector apart), built in `storage`
// and returned. The rows run on the threads (in order inside a parallel
// region); the control, when given, is polled before every row, and a cancel
// throws CancelledError.
double* sine_matrix(const StructureBatch& batch, std::int64_t structure, double exponent,
                    MatrixStorage& storage, ComputeControl* control = nullptr);

}  // namespace korvane
