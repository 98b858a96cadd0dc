#pragma once
// Eigenvalues of a real symmetric matrix: Householder reduction to tridiagonal
// form, then the QL method with implicit shifts (no eigenvectors).

#include <cstdint>
#include <vector>

#include "core/control.hpp"

namespace korvane {

// `z` holds the n x n matrix row-major and is used as workspace; only its
// lower triangle (diagonal included) is read. Returns the n eigenvalues sorted
// by absolute value, largest first (an empty vector for n <= 0). Throws
// std::runtime_error("symmetric eigensolver failed to converge") when one
// eigenvalue needs more than 100 QL iterations. The control, when given, is
// polled once per row of every reduction step and once per QL iteration; a
// cancel throws CancelledError and nothing is returned.
std::vector<double> symmetric_eigenvalues(std::vector<double> z, std::int64_t n,
                                          const ComputeControl* control = nullptr);
// The same on a matrix that the caller owns, overwritten as workspace.
std::vector<double> symmetric_eigenvalues(double* z, std::int64_t n,
                                          const ComputeControl* control = nullptr);

}  // namespace korvane
