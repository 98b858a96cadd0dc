#pragma once
// One output row of a matrix descriptor: the structure's matrix kept in atom
// order, reordered by row norm, or replaced by its eigenvalues, then
// zero-padded to n_atoms_max.

#include <cstdint>
#include <string>

#include "core/control.hpp"

namespace korvane {

// Exact byte comparison: a string that only starts with the name is another.
bool is_eigenspectrum(const std::string& permutation);
bool is_known_permutation(const std::string& permutation);
// Throws std::invalid_argument when the permutation is none of the three.
void check_permutation(const std::string& permutation);

// n_atoms_max for "eigenspectrum", n_atoms_max squared otherwise; the caller
// has made sure that the square fits.
std::int64_t matrix_width(std::int64_t n_atoms_max, const std::string& permutation);

// Writes the matrix_width values of `row` from the n x n row-major `matrix`,
// which is overwritten as workspace. Throws std::invalid_argument for
// n > n_atoms_max or an unknown permutation; the eigensolver may throw
// std::runtime_error. For "none" and "sorted_l2" the row norms and the output
// rows run on num_threads threads (below 1: the runtime's default; in order
// inside a parallel region); the eigenvalues are found on the calling thread.
// The control, when given, is polled once per row (and inside the
// eigensolver); a cancel throws CancelledError with the row partly written.
void write_matrix_descriptor(double* matrix, std::int64_t n, std::int64_t n_atoms_max,
                             const std::string& permutation, double* row, int num_threads,
                             ComputeControl* control = nullptr);

}  // namespace korvane
