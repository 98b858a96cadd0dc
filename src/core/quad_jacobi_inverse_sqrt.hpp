#pragma once
// W = S^(-1/2) of a symmetric positive-definite matrix formed in quad-double
// precision, by cyclic Jacobi rotations in quad-double precision and rounded
// to float64 once: accurate to float64 up to a condition number of about
// 1e45. Used where the float64 rotations lose W.

#include <cstdint>
#include <vector>

#include "core/quad_double.hpp"

namespace korvane {

struct QuadSquareMatrix {
    std::int32_t n = 0;
    std::vector<QuadDouble> entries;  // row-major, (i, j) at i * n + j

    QuadSquareMatrix() = default;
    explicit QuadSquareMatrix(std::int32_t order)
        : n(order), entries(static_cast<std::size_t>(order) * static_cast<std::size_t>(order)) {}
    QuadDouble& at(std::int32_t i, std::int32_t j) { return entries[static_cast<std::size_t>(i) * n + j]; }
    const QuadDouble& at(std::int32_t i, std::int32_t j) const {
        return entries[static_cast<std::size_t>(i) * n + j];
    }
};

// The float64 W of an overlap matrix is kept while its float64 eigenvalues
// span a condition number below 1e7 (W then within about 2e-9 of its size);
// also when an eigenvalue is NaN or the order is 0, which the float64 path
// handles as it always has.
bool float64_inverse_sqrt_is_accurate(const std::vector<double>& eigenvalues);

// Fills w (row-major n x n) and returns true; returns false, leaving w as it
// was, when an eigenvalue is at most `singular`. The leading blocks of order
// 16, 32, ... below n are tried first: by interlacing, a refused block refuses
// S, so refusing a large order costs little.
bool quad_jacobi_inverse_sqrt(const QuadSquareMatrix& s, double singular, std::vector<double>& w);

// The smallest eigenvalue of s in quad-double precision, rounded to float64.
double quad_smallest_eigenvalue(const QuadSquareMatrix& s);

}  // namespace korvane
