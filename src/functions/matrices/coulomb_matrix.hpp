#pragma once
// The Coulomb matrix of a structure from its stored Cartesian positions (no
// periodic images), and compute_coulomb_matrix's work on a whole batch.

#include <cstdint>
#include <string>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/matrices/structure_atoms.hpp"

namespace korvane {

// n x n row-major: 0.5 Z_i^exponent on the diagonal, Z_i Z_j / |r_i - r_j| off
// it, built in `storage` and returned. Entry (j, k), k > j, is computed once
// and copied to (k, j). The rows run on the threads (in order inside a
// parallel region); the control, when given, is polled before every row, and
// a cancel throws CancelledError.
double* coulomb_matrix(const StructureBatch& batch, std::int64_t structure, double exponent,
                       MatrixStorage& storage, ComputeControl* control = nullptr);

// Whether the diagonal entries 0.5 Z^exponent of every atom of the batch are
// finite and, for "sorted_l2", so are their squares (a row norm that
// overflows would order the rows wrongly). The entries do not depend on the
// positions, so a batch that fails would give a non-finite or misordered row.
bool self_terms_finite(const StructureBatch& batch, double exponent,
                       const std::string& permutation);

// Row width of compute_coulomb_matrix; refuses an n_atoms_max that is not
// positive or whose square does not fit in 64 bits.
std::int64_t coulomb_matrix_width(std::int64_t n_atoms_max, const std::string& permutation);

// Checks the batch and the parameters, resets the control and writes one row
// of coulomb_matrix_width values per structure into `result`: several
// structures on the threads, a lone structure's rows on the threads. An empty
// or oversized structure fails the call once the structures before it have
// run. The control is polled inside every structure and once more at the end,
// so a cancel made at any time after the reset raises CancelledError.
void compute_coulomb_matrix_descriptor(const StructureBatch& batch, std::int64_t n_atoms_max,
                                       const std::string& permutation, double exponent,
                                       double* result, ComputeControl& control);

}  // namespace korvane
