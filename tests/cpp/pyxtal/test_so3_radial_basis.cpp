/*
 * Checks the SO(3) radial basis helpers: the symmetric inverse square root used to orthonormalise
 * a basis, the choice between a Chebyshev and a Gauss-Legendre radial grid, and the sampled basis
 * itself. The inverse square root is tested on identities, on a 2x2 matrix with known eigenvectors
 * and on a polynomial overlap matrix that it must whiten. The basis tests rebuild the grid with
 * so3_grid_cosine and so3_grid_radius, or with so3_grid, and check orthonormality by quadrature on
 * that same grid. This only works if basis values are laid out as n rows of grid-size entries in
 * grid order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "functions/pyxtal/so3_radial_basis.hpp"

using namespace korvane;

namespace {

// Builds an n x n row-major overlap matrix from 1-based indices. It is symmetric and its diagonal
// is 1 up to rounding: for i = j = 1, sqrt(504 * 504) / (7 * 8 * 9) = 1. A correct inverse square
// root W must therefore give W S W = I.
std::vector<double> overlap(int n) {
    std::vector<double> s(static_cast<std::size_t>(n * n));
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            const double fi = (2.0 * i + 5) * (2.0 * i + 6) * (2.0 * i + 7);
            const double fj = (2.0 * j + 5) * (2.0 * j + 6) * (2.0 * j + 7);
            s[(i - 1) * n + (j - 1)] =
                std::sqrt(fi * fj) / ((i + j + 5.0) * (i + j + 6.0) * (i + j + 7.0));
        }
    return s;
}

// Returns entry (i, j) of W S W by the full double sum, n^2 products per entry; with W symmetric
// this equals W S W^T.
double entry_of_wsw(const std::vector<double>& w, const std::vector<double>& s, int n, int i,
                    int j) {
    double x = 0.0;
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) x += w[i * n + k] * s[k * n + l] * w[l * n + j];
    return x;
}

}  // namespace

TEST(So3FullJacobiInverseSqrt, IdentityNeedsNoRotation) {
    for (int n : {1, 2, 4}) {
        std::vector<double> id(static_cast<std::size_t>(n * n), 0.0);
        for (int i = 0; i < n; ++i) id[i * n + i] = 1.0;
        // Exact equality: an identity input must come back bit for bit, with no rounding from a
        // rotation.
        EXPECT_EQ(so3_full_jacobi_inverse_sqrt(id, n), id);
    }
}

TEST(So3FullJacobiInverseSqrt, TwoByTwoClosedForm) {
    // [[2, 1], [1, 2]] has eigenvalues 3 and 1 on (1, 1) and (1, -1).
    const std::vector<double> w = so3_full_jacobi_inverse_sqrt({2.0, 1.0, 1.0, 2.0}, 2);
    // W = V diag(1/sqrt 3, 1) V^T with columns (1, 1)/sqrt 2 and (1, -1)/sqrt 2, so the diagonal
    // is (1/sqrt 3 + 1)/2 and the off-diagonal is (1/sqrt 3 - 1)/2.
    const double r3 = 1.0 / std::sqrt(3.0);
    EXPECT_NEAR(w[0], (r3 + 1.0) / 2.0, 1e-15);
    EXPECT_NEAR(w[1], (r3 - 1.0) / 2.0, 1e-15);
    EXPECT_NEAR(w[2], (r3 - 1.0) / 2.0, 1e-15);
    EXPECT_NEAR(w[3], (r3 + 1.0) / 2.0, 1e-15);
}

TEST(So3FullJacobiInverseSqrt, WhitensThePolynomialOverlap) {
    for (int n : {2, 3, 5}) {
        const std::vector<double> s = overlap(n);
        const std::vector<double> w = so3_full_jacobi_inverse_sqrt(s, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(entry_of_wsw(w, s, n, i, j), i == j ? 1.0 : 0.0, 1e-9) << n;
                // Symmetry is required exactly, not within a tolerance.
                EXPECT_EQ(w[i * n + j], w[j * n + i]);
            }
    }
}

TEST(So3FullJacobiInverseSqrt, NonPositiveEigenvalueIsNotRefused) {
    // 1/sqrt(-4) is NaN and 1/sqrt(0) is infinite; the function passes these through instead of
    // rejecting the input.
    const std::vector<double> w = so3_full_jacobi_inverse_sqrt({-4.0}, 1);
    EXPECT_TRUE(std::isnan(w[0]));
    EXPECT_TRUE(std::isinf(so3_full_jacobi_inverse_sqrt({0.0}, 1)[0]));
}

TEST(So3RadialBasis, GridAndShape) {
    // 70 is 10 (n + L + 1) = 10 * 7 Chebyshev points; 4 sqrt(2) * 3.5 is about 19.8, below 70, so
    // no Legendre rule is chosen.
    EXPECT_EQ(so3_grid_size(3, 3, 3.5, 2.0), 70);
    EXPECT_FALSE(so3_grid_is_legendre(3, 3, 3.5, 2.0));
    EXPECT_EQ(so3_radial_basis(3, 3, 3.5, 2.0).size(), 3u * 70u);
    // For k = 0 the node is cos(pi / 140), half a pi/70 step in from x = 1. The radius maps x in
    // [-1, 1] linearly onto [0, rc], here about 3.4996.
    const double x0 = so3_grid_cosine(0, 70);
    EXPECT_DOUBLE_EQ(x0, std::cos(M_PI / 140.0));
    EXPECT_DOUBLE_EQ(so3_grid_radius(x0, 3.5), (x0 + 1.0) * 1.75);
}

// With the Gaussian weight divided out, the basis is orthonormal under r^2 dr.
TEST(So3RadialBasis, OrthonormalUnderTheRadialMeasure) {
    const int n = 4;
    const int L = 60;
    const double rc = 3.0;
    const double alpha = 0.7;
    const std::vector<double> g = so3_radial_basis(n, L, rc, alpha);
    const int N = static_cast<int>(so3_grid_size(n, L, rc, alpha));
    // h = (pi / N) (rc / 2): the angle step of the Chebyshev rule times dr/dx.
    const double h = M_PI / N * rc * 0.5;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            double sum = 0.0;
            for (int k = 0; k < N; ++k) {
                const double x = so3_grid_cosine(k, N);
                const double r = so3_grid_radius(x, rc);
                const double w = std::exp(-alpha * r * r) * r * r * std::sqrt(1.0 - x * x) * h;
                // If each basis entry carries the Gaussian and the quadrature weight once,
                // dividing the product by w times the Gaussian leaves phi_a phi_b r^2 sqrt(1 -
                // x^2) h. The sum then approximates the integral of phi_a phi_b r^2 dr; the rule
                // is not exact here, hence the 2e-4 tolerance.
                sum += g[a * N + k] * g[b * N + k] / (w * std::exp(-alpha * r * r));
            }
            EXPECT_NEAR(sum, a == b ? 1.0 : 0.0, 2e-4) << a << "," << b;
        }
}

// Gaussians too sharp for 10 (n + l_max + 1) Chebyshev points take a
// Gauss-Legendre rule, exact for the polynomial part of the basis.
TEST(So3RadialBasis, SharpGaussiansTakeAGaussLegendreGrid) {
    // 4 sqrt(alpha) rc against 10 (n + L + 1) = 40: 34.3 and 75.3.
    EXPECT_FALSE(so3_grid_is_legendre(2, 1, 3.5, 6.0));
    // 40 = 10 (2 + 1 + 1) Chebyshev points, since 34.3 is below 40.
    EXPECT_EQ(so3_grid_size(2, 1, 3.5, 6.0), 40);
    EXPECT_TRUE(so3_grid_is_legendre(2, 1, 3.5, 28.9));
    // ceil(2.5 sqrt(28.9) 3.5) = 48 plus 5 (n + L + 1).
    EXPECT_EQ(so3_grid_size(2, 1, 3.5, 28.9), 48 + 20);
    const So3Grid grid = so3_grid(2, 1, 3.5, 28.9);
    const std::size_t N = grid.radii.size();
    // 68 Gauss-Legendre nodes integrate polynomials up to degree 2 * 68 - 1 = 135 exactly, so both
    // sums below are exact up to rounding.
    ASSERT_EQ(N, 68u);
    double length = 0.0;
    double moment = 0.0;
    for (std::size_t k = 0; k < grid.radii.size(); ++k) {
        // Nodes come in strictly decreasing radius.
        if (k > 0) EXPECT_LT(grid.radii[k], grid.radii[k - 1]);
        length += grid.weights[k];
        moment += grid.weights[k] * std::pow(grid.radii[k], 101.0);
    }
    // The weights sum to rc, the integral of 1 over [0, rc], and the r^101 moment must match
    // rc^102 / 102.
    EXPECT_NEAR(length, 3.5, 1e-14);
    EXPECT_NEAR(moment / (std::pow(3.5, 102.0) / 102.0), 1.0, 1e-13);

    const int n = 2;
    const double rc = 3.5;
    const double alpha = 28.9;
    // The basis is indexed with N taken from so3_grid, so both calls must produce the same 68-node
    // grid.
    const std::vector<double> g = so3_radial_basis(n, 1, rc, alpha);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            double sum = 0.0;
            for (std::size_t k = 0; k < grid.radii.size(); ++k) {
                const double r = grid.radii[k];
                const double w = std::exp(-alpha * r * r) * r * r * grid.weights[k];
                // Each entry here carries the Gaussian, r^2 and the node weight. Dividing by w
                // twice and multiplying by weight * r^2 leaves phi_a phi_b r^2 times the weight,
                // which the rule integrates exactly, hence 1e-12.
                sum += (g[a * N + k] / w) * (g[b * N + k] / w) * grid.weights[k] * r * r;
            }
            EXPECT_NEAR(sum, a == b ? 1.0 : 0.0, 1e-12) << a << "," << b;
        }
}
