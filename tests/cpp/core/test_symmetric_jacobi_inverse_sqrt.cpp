/*
 * Checks that symmetric_jacobi_inverse_sqrt returns a symmetric W with W S W equal to the
 * identity, which expect_whitens tests by forming the triple product directly. The tests cover a
 * 1x1 matrix, a diagonal matrix, a 2x2 closed form, an empty matrix, and a 5x5 Gaussian overlap
 * matrix. Singular input is refused through std::invalid_argument, and refusal captures its text.
 * NaN input is not refused; it passes through into W.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/symmetric_jacobi_inverse_sqrt.hpp"
#include "support/messages.hpp"

using namespace korvane;

namespace {

// Every matrix built here is symmetric, so reading the entries row-wise or column-wise gives the
// same at(i, j).
SquareMatrix matrix(std::int32_t n, std::vector<double> entries) {
    SquareMatrix m;
    m.n = n;
    m.entries = std::move(entries);
    return m;
}

// Returns the message of the std::invalid_argument that the call throws, so tests can compare the
// exact refusal text.
std::string refusal(const SquareMatrix& s) {
    return korvane::testing::message_of<std::invalid_argument>([&] { symmetric_jacobi_inverse_sqrt(s); });
}

// W S W should be the identity for a well-conditioned S.
void expect_whitens(const SquareMatrix& s, double tol) {
    // The inverse root is computed once, outside the loops, and reused for every (i, j).
    const SquareMatrix w = symmetric_jacobi_inverse_sqrt(s);
    const int n = s.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // x accumulates (W S W)(i, j) as a double sum over k and l, which costs n^4 steps;
            // that is cheap for the n of 5 used here.
            double x = 0.0;
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) x += w.at(i, k) * s.at(k, l) * w.at(l, j);
            EXPECT_NEAR(x, i == j ? 1.0 : 0.0, tol) << i << "," << j;
        }
}

}  // namespace

TEST(SymmetricJacobiInverseSqrt, OneByOne) {
    // sqrt(4) is exactly 2, so 1/sqrt(4) is exactly 0.5 and exact equality holds; zero and a
    // negative value get the same singular message.
    EXPECT_EQ(symmetric_jacobi_inverse_sqrt(matrix(1, {4.0})).entries, std::vector<double>{0.5});
    EXPECT_EQ(refusal(matrix(1, {0.0})), "radial overlap matrix is singular, lower max_radial");
    EXPECT_EQ(refusal(matrix(1, {-1.0})), "radial overlap matrix is singular, lower max_radial");
}

TEST(SymmetricJacobiInverseSqrt, DiagonalNeedsNoRotation) {
    const SquareMatrix w = symmetric_jacobi_inverse_sqrt(matrix(2, {4.0, 0.0, 0.0, 1.0}));
    // Each diagonal entry maps to 1/sqrt(d): 4 gives 0.5 and 1 gives 1. The zero off-diagonals
    // need no rotation and stay exactly zero.
    EXPECT_EQ(w.entries, (std::vector<double>{0.5, 0.0, 0.0, 1.0}));
}

TEST(SymmetricJacobiInverseSqrt, TwoByTwoClosedForm) {
    // The eigenvalues are 3 and 1, with eigenvectors (1, 1)/sqrt2 and (1, -1)/sqrt2. W is
    // therefore (1/sqrt3) times the first projector plus 1 times the second.
    const SquareMatrix w = symmetric_jacobi_inverse_sqrt(matrix(2, {2.0, 1.0, 1.0, 2.0}));
    const double r3 = 1.0 / std::sqrt(3.0);
    EXPECT_NEAR(w.at(0, 0), (1.0 + r3) / 2.0, 1e-15);
    EXPECT_NEAR(w.at(1, 1), (1.0 + r3) / 2.0, 1e-15);
    // The off-diagonal is (1/sqrt3 - 1)/2, which is negative, while the diagonal is (1/sqrt3 +
    // 1)/2.
    EXPECT_NEAR(w.at(0, 1), (r3 - 1.0) / 2.0, 1e-15);
    EXPECT_EQ(w.at(0, 1), w.at(1, 0));
}

TEST(SymmetricJacobiInverseSqrt, SingularAndEmpty) {
    // This all-ones matrix has eigenvalues 2 and 0, so the zero eigenvalue makes it singular.
    EXPECT_EQ(refusal(matrix(2, {1.0, 1.0, 1.0, 1.0})),
              "radial overlap matrix is singular, lower max_radial");
    // A 0x0 input is not refused and returns an empty 0x0 result.
    const SquareMatrix w = symmetric_jacobi_inverse_sqrt(matrix(0, {}));
    EXPECT_EQ(w.n, 0);
    EXPECT_TRUE(w.entries.empty());
}

TEST(SymmetricJacobiInverseSqrt, PivotThresholdIsAbsolute) {
    // 1e-14 counts as zero: no rotation, W is the plain diagonal inverse root.
    const SquareMatrix kept = symmetric_jacobi_inverse_sqrt(matrix(2, {1.0, 1e-14, 1e-14, 4.0}));
    // With no rotation, W(0, 0) is 1/sqrt(1), exactly 1.
    EXPECT_EQ(kept.at(0, 1), 0.0);
    EXPECT_EQ(kept.at(0, 0), 1.0);
    // 2e-14 is rotated away and leaves an off-diagonal entry in W.
    const SquareMatrix rotated = symmetric_jacobi_inverse_sqrt(matrix(2, {1.0, 2e-14, 2e-14, 4.0}));
    EXPECT_NE(rotated.at(0, 1), 0.0);
}

TEST(SymmetricJacobiInverseSqrt, WhitensAGaussianOverlap) {
    // Overlaps of normalised Gaussians exp(-a_i r^2) in 3D.
    const std::vector<double> alpha{0.3, 0.7, 1.6, 3.5, 8.0};
    const int n = static_cast<int>(alpha.size());
    SquareMatrix s;
    s.n = n;
    s.entries.resize(static_cast<std::size_t>(n * n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            s.at(i, j) = std::pow(2.0 * std::sqrt(alpha[i] * alpha[j]) / (alpha[i] + alpha[j]), 1.5);
    expect_whitens(s, 1e-9);
    const SquareMatrix w = symmetric_jacobi_inverse_sqrt(s);
    // Symmetry is checked bit for bit, not within a tolerance.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_EQ(w.at(i, j), w.at(j, i));
}

TEST(SymmetricJacobiInverseSqrt, NanEigenvaluePassesAndPoisonsW) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN on the diagonal is not caught by the singular check, and W carries the NaN.
    const SquareMatrix w = symmetric_jacobi_inverse_sqrt(matrix(2, {nan, 0.0, 0.0, 1.0}));
    EXPECT_TRUE(std::isnan(w.at(0, 0)));
}
