#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/gauss_legendre.hpp"

using namespace korvane;

// The n-point rule integrates polynomials up to degree 2n - 1 exactly, with
// nodes ascending and mirrored about 0 (the middle one at 0 for odd n).
TEST(GaussLegendre, ExactForPolynomialsOfDegreeUpTo2nMinus1) {
    for (int n : {1, 2, 5, 20, 67, 68}) {
        std::vector<double> x(n), w(n);
        gauss_legendre_rule(n, 2e-16, x.data(), w.data());
        for (int k = 0; k < n; ++k) {
            if (k > 0) EXPECT_LT(x[k - 1], x[k]) << n;
            EXPECT_EQ(x[k], -x[n - 1 - k]) << n;
            EXPECT_GT(w[k], 0.0) << n;
        }
        if (n % 2 == 1) EXPECT_NEAR(x[n / 2], 0.0, 1e-15);
        for (int power : {0, 1, 2 * n - 2, 2 * n - 1}) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += w[k] * std::pow(x[k], power);
            const double exact = power % 2 == 1 ? 0.0 : 2.0 / (power + 1);
            EXPECT_NEAR(sum, exact, 2e-14) << n << " " << power;
        }
    }
}
