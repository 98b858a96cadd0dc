#pragma once
// Radial basis of the SO(3) power spectrum: polynomials (rc - r)^(m+2),
// orthonormalised by so3_full_jacobi_inverse_sqrt, sampled on a
// Gauss-Chebyshev grid with the weight r^2 exp(-alpha r^2).

#include <cstdint>
#include <vector>

namespace korvane {

// The radial integrals take N = 10 n + 10 l_max + 10 Gauss-Chebyshev points
// (the midpoint rule in theta, r = (cos theta + 1) rc / 2) while N >= 4
// sqrt(alpha) rc, where they resolve the Gaussian of width 1 / sqrt(2 alpha)
// to e^(-4 (N / (sqrt(alpha) rc))^2). Sharper Gaussians take
// ceil(2.5 sqrt(alpha) rc) + 5 (n + l_max + 1) Gauss-Legendre points on [0, rc].
bool so3_grid_is_legendre(std::int64_t n_max, std::int64_t l_max, double cutoff, double alpha);
std::int64_t so3_grid_size(std::int64_t n_max, std::int64_t l_max, double cutoff, double alpha);

// Radius of Gauss-Chebyshev point k: (x_k + 1) rc / 2, x_k = cos((2k + 1) pi / (2N)).
double so3_grid_cosine(std::int32_t k, std::int32_t grid_size);
double so3_grid_radius(double x_k, double cutoff);

// Radii of the points, from rc down to 0, and their weights in dr.
struct So3Grid {
    std::vector<double> radii;
    std::vector<double> weights;  // Gauss-Legendre only; the Chebyshev weight is formed in place
    bool legendre = false;
};
So3Grid so3_grid(std::int32_t n_max, std::int32_t l_max, double cutoff, double alpha);

// G[b * N + k]: basis function b at point k times the point's weight.
std::vector<double> so3_radial_basis(std::int32_t n_max, std::int32_t l_max, double cutoff,
                                     double alpha);

// W = S^(-1/2) of an n x n row-major matrix by classical Jacobi
// rotations (largest off-diagonal pivot, at most 100 n^2 rotations, stop below
// 1e-15). Each rotation is applied in full, to every entry of columns p and q
// and then of rows p and q, so the pivot is left at rounding level rather than
// zeroed; W sums over the eigenvalues in index order. Not merged with the
// core's symmetric_jacobi_inverse_sqrt on purpose: each one keeps the bits of
// the rows built on it. Eigenvalues are not tested: a non-positive one gives
// inf or NaN. `eigenvalues`, when given, receives the diagonal after the
// rotations.
std::vector<double> so3_full_jacobi_inverse_sqrt(const std::vector<double>& s, std::int32_t n,
                                                std::vector<double>* eigenvalues = nullptr);

// Smallest exact eigenvalue of the overlap for which W is built: 2^-80, so
// that W, about lambda^(-1/2) at most 2^40, leaves the float64 sums over it
// about 12 digits; first reached at n_max 17 (4.2e-25).
constexpr double kSo3SmallestEigenvalue = 0x1p-80;

// W = S^(-1/2) of the n x n overlap of the normalised polynomials, formed and
// inverted in quad-double precision and rounded once (cached per n); empty
// when an eigenvalue is at most kSo3SmallestEigenvalue. so3_radial_basis
// takes it where the float64 eigenvalues show the float64 W inaccurate.
std::vector<double> so3_exact_inverse_sqrt_overlap(std::int32_t n);

}  // namespace korvane
