#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <vector>

#include "core/quad_jacobi_inverse_sqrt.hpp"
#include "core/symmetric_jacobi_inverse_sqrt.hpp"
#include "support/messages.hpp"

using namespace korvane;

namespace {

// The Hilbert matrix 1 / (i + j + 1): smallest eigenvalues 1.1e-13 (order 10),
// 3.4e-15 (11) and 1.0e-16 (12).
QuadSquareMatrix quad_hilbert(std::int32_t n) {
    QuadSquareMatrix h(n);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j)
            h.at(i, j) = quad_divide(QuadDouble(1.0), QuadDouble(static_cast<double>(i + j + 1)));
    return h;
}

SquareMatrix hilbert(std::int32_t n) {
    SquareMatrix h;
    h.n = n;
    h.entries.resize(static_cast<std::size_t>(n) * n);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j) h.at(i, j) = 1.0 / (i + j + 1);
    return h;
}

double binomial(std::int64_t n, std::int64_t k) {
    double b = 1.0;
    for (std::int64_t i = 1; i <= k; ++i) b = b * static_cast<double>(n - k + i) / static_cast<double>(i);
    return std::round(b);
}

// The exact integer inverse of the Hilbert matrix, as quad-doubles.
QuadDouble inverse_hilbert(std::int64_t n, std::int64_t i, std::int64_t j) {
    const double sign = (i + j) % 2 == 0 ? 1.0 : -1.0;
    const double c = binomial(i + j, i);
    return QuadDouble(sign * static_cast<double>(i + j + 1)) * binomial(n + i, n - j - 1) *
           binomial(n + j, n - i - 1) * c * c;
}

// max |W W - S^-1| / max |S^-1|, the product formed in quad-double precision:
// about 1e-16 for a W correct to float64, about 1 for the float64 rotations.
double square_error(const std::vector<double>& w, std::int32_t n) {
    double worst = 0.0, largest = 0.0;
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j) {
            QuadDouble x(0.0);
            for (std::int32_t k = 0; k < n; ++k)
                x = x + QuadDouble(w[static_cast<std::size_t>(i) * n + k]) * w[static_cast<std::size_t>(k) * n + j];
            const QuadDouble want = inverse_hilbert(n, i, j);
            worst = std::max(worst, std::fabs((x - want).c[0]));
            largest = std::max(largest, std::fabs(want.c[0]));
        }
    return worst / largest;
}

}  // namespace

TEST(QuadJacobiInverseSqrt, HilbertInverseSquareRootIsCorrectToFloat64) {
    for (const std::int32_t n : {4, 8, 11}) {
        std::vector<double> w;
        ASSERT_TRUE(quad_jacobi_inverse_sqrt(quad_hilbert(n), 0.0, w));
        EXPECT_LT(square_error(w, n), 1e-14) << n;
        for (std::int32_t i = 0; i < n; ++i)
            for (std::int32_t j = 0; j < n; ++j)
                EXPECT_EQ(w[static_cast<std::size_t>(i) * n + j], w[static_cast<std::size_t>(j) * n + i]);
    }
}

TEST(QuadJacobiInverseSqrt, RefusesByTheExactEigenvaluesAndLeavesWAlone) {
    std::vector<double> w{7.0};
    EXPECT_FALSE(quad_jacobi_inverse_sqrt(quad_hilbert(12), 2.220446049250313e-16, w));
    EXPECT_EQ(w, std::vector<double>{7.0});
    EXPECT_TRUE(quad_jacobi_inverse_sqrt(quad_hilbert(12), 1e-16, w));
    // Order 40: its leading block of order 32 already refuses it.
    EXPECT_FALSE(quad_jacobi_inverse_sqrt(quad_hilbert(40), 1e-30, w));
    EXPECT_NEAR(quad_smallest_eigenvalue(quad_hilbert(10)), 1.0932e-13, 1e-17);
}

TEST(QuadJacobiInverseSqrt, Float64WIsKeptBelowAConditionOf1e7) {
    EXPECT_TRUE(float64_inverse_sqrt_is_accurate({}));
    EXPECT_TRUE(float64_inverse_sqrt_is_accurate({2.0, 1e-6}));
    EXPECT_FALSE(float64_inverse_sqrt_is_accurate({2.0, 1e-7}));
    EXPECT_FALSE(float64_inverse_sqrt_is_accurate({1.0, -1e-17}));
    EXPECT_TRUE(float64_inverse_sqrt_is_accurate({1.0, std::nan("")}));
}

TEST(OverlapInverseSqrt, KeepsFloat64BitsWhereAccurateAndTurnsExactBeyond) {
    const ExactOverlap exact4 = [] { return quad_hilbert(4); };
    // Order 4 (condition 1.6e4): the same bits as the float64 rotations.
    EXPECT_EQ(symmetric_jacobi_inverse_sqrt(hilbert(4), exact4).entries,
              symmetric_jacobi_inverse_sqrt(hilbert(4)).entries);
    // Order 11: the float64 W is far off, the exact one correct to float64.
    const ExactOverlap exact11 = [] { return quad_hilbert(11); };
    EXPECT_GT(square_error(symmetric_jacobi_inverse_sqrt(hilbert(11)).entries, 11), 1e-6);
    EXPECT_LT(square_error(symmetric_jacobi_inverse_sqrt(hilbert(11), exact11).entries, 11), 1e-14);
    // Acceptance follows the exact eigenvalues: every order up to 11, none from 12 on.
    for (std::int32_t n = 1; n <= 14; ++n) {
        const ExactOverlap exact = [n] { return quad_hilbert(n); };
        const std::string message = korvane::testing::message_of<std::invalid_argument>(
            [&] { symmetric_jacobi_inverse_sqrt(hilbert(n), exact); });
        EXPECT_EQ(message, n <= 11 ? "<no exception>" : "radial overlap matrix is singular, lower max_radial") << n;
    }
}
