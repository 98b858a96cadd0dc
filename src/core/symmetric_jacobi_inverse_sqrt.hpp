#pragma once
// W = S^(-1/2) of a symmetric positive-definite overlap matrix by classical
// Jacobi rotations; orthonormalises radial bases. Loop orders and constants fix
// the bits of W.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/quad_jacobi_inverse_sqrt.hpp"

namespace korvane {

struct SquareMatrix {
    std::int32_t n = 0;
    std::vector<double> entries;  // row-major, (i, j) at i * n + j

    double& at(std::int32_t i, std::int32_t j) { return entries[static_cast<std::size_t>(i) * n + j]; }
    double at(std::int32_t i, std::int32_t j) const {
        return entries[static_cast<std::size_t>(i) * n + j];
    }
};

// Each rotation updates only rows and columns p and q, symmetrically, sets the
// pivot to exactly zero and the two diagonal entries in closed form (at most
// 50 n^2 rotations, stop at 1e-14); W sums over the eigenvalues in ascending
// order. Not merged with so3_full_jacobi_inverse_sqrt on purpose: each one
// keeps the bits of the rows built on it.
// Throws std::invalid_argument("radial overlap matrix is singular, lower max_radial")
// when an eigenvalue is at most 2^-52.
SquareMatrix symmetric_jacobi_inverse_sqrt(SquareMatrix s);

using ExactOverlap = std::function<QuadSquareMatrix()>;

// The same W while the float64 eigenvalues show it accurate
// (float64_inverse_sqrt_is_accurate); beyond, W of exact() in quad-double
// precision, refused as above when an eigenvalue of exact() is at most 2^-52.
SquareMatrix symmetric_jacobi_inverse_sqrt(SquareMatrix s, const ExactOverlap& exact);

}  // namespace korvane
