/*
 * Tests symmetric_eigenvalues, which takes an n x n row-major matrix, reads only its lower
 * triangle and returns its n eigenvalues ordered by decreasing magnitude, throwing runtime_error
 * when it fails to converge. Known spectra come from diagonal, 2 x 2, second-difference and
 * reflected diagonal matrices, whose eigenvalues are the given values. random_symmetric supplies
 * seeded dense inputs, and failure_of turns a failure into its message. An optional ComputeControl
 * is polled during the solve: a cancelled one raises CancelledError, an uncancelled one leaves
 * every bit of the result unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/control.hpp"

#include "core/symmetric_eigenvalues.hpp"

using korvane::CancelledError;
using korvane::ComputeControl;
using korvane::symmetric_eigenvalues;

namespace {

constexpr double kPi = 3.141592653589793;

// Q diag(values) Q^T with Q = I - 2 v v^T / |v|^2, a reflection.
std::vector<double> reflected(const std::vector<double>& values, const std::vector<double>& v) {
    const std::size_t n = values.size();
    double vv = 0.0;
    for (double x : v) vv += x * x;
    // Q is symmetric and orthogonal, so Q D Q^T has exactly the eigenvalues in values; v must be
    // nonzero, or vv is 0 and every entry divides by it.
    std::vector<double> q(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) q[i * n + j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) a[i * n + j] += q[i * n + k] * values[k] * q[j * n + k];
    return a;
}

// Returns the runtime_error message, or an empty string when the call succeeds; other exception
// types propagate.
std::string failure_of(std::vector<double> z, std::int64_t n) {
    try {
        symmetric_eigenvalues(std::move(z), n);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A dense symmetric n x n matrix with entries in [-1, 1].
std::vector<double> random_symmetric(std::int64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> z(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = 0; k <= i; ++k) z[i * n + k] = z[k * n + i] = uniform(rng);
    return z;
}

}  // namespace

TEST(SymmetricEigenvalues, EmptyAndSingle) {
    EXPECT_TRUE(symmetric_eigenvalues({}, 0).empty());
    // A negative n gives an empty result whatever the data.
    EXPECT_TRUE(symmetric_eigenvalues({1.0}, -1).empty());
    EXPECT_EQ(symmetric_eigenvalues({-2.5}, 1), std::vector<double>({-2.5}));
}

TEST(SymmetricEigenvalues, DiagonalSortedByMagnitude) {
    const std::vector<double> d = symmetric_eigenvalues({1, 0, 0, 0, -3, 0, 0, 0, 2}, 3);
    // Ordered by absolute value, largest first, so -3 comes before 2.
    EXPECT_EQ(d, std::vector<double>({-3.0, 2.0, 1.0}));
}

TEST(SymmetricEigenvalues, TwoByTwo) {
    // [[2, 1], [1, 2]] has eigenvalues 3 and 1.
    const std::vector<double> d = symmetric_eigenvalues({2, 1, 1, 2}, 2);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NEAR(d[0], 3.0, 1e-15);
    EXPECT_NEAR(d[1], 1.0, 1e-15);
    // [[0, 1], [1, 0]] has +1 and -1 of equal magnitude, so only |pm[0]| and the sum are checked,
    // not which sign comes first.
    const std::vector<double> pm = symmetric_eigenvalues({0, 1, 1, 0}, 2);
    EXPECT_NEAR(std::fabs(pm[0]), 1.0, 1e-15);
    EXPECT_NEAR(pm[0] + pm[1], 0.0, 1e-15);
}

TEST(SymmetricEigenvalues, OnlyTheLowerTriangleIsRead) {
    const std::vector<double> full = symmetric_eigenvalues({4, 1, -2, 1, 3, 0.5, -2, 0.5, -1}, 3);
    const std::vector<double> lower = symmetric_eigenvalues({4, 99, 7, 1, 3, -8, -2, 0.5, -1}, 3);
    // The two inputs differ only above the diagonal (row-major positions 1, 2 and 5), yet the
    // results are bit for bit equal.
    EXPECT_EQ(full, lower);
}

// The second-difference matrix has eigenvalues 2 - 2 cos(k pi / (n + 1)).
TEST(SymmetricEigenvalues, SecondDifferenceMatrix) {
    for (std::int64_t n : {2, 5, 17, 40}) {
        std::vector<double> z(static_cast<std::size_t>(n * n), 0.0);
        for (std::int64_t i = 0; i < n; ++i) {
            z[i * n + i] = 2.0;
            if (i > 0) z[i * n + i - 1] = z[(i - 1) * n + i] = -1.0;
        }
        // For n = 2 the formula gives 2 - 2 cos(pi/3) = 1 and 2 - 2 cos(2 pi/3) = 3; all values
        // are positive, so magnitude order is decreasing value.
        const std::vector<double> d = symmetric_eigenvalues(z, n);
        ASSERT_EQ(static_cast<std::int64_t>(d.size()), n);
        for (std::int64_t k = 1; k <= n; ++k)  // largest first: k = n down to 1
            EXPECT_NEAR(d[n - k], 2.0 - 2.0 * std::cos(static_cast<double>(k) * kPi /
                                                           static_cast<double>(n + 1)),
                        1e-13)
                << "n = " << n << ", k = " << k;
    }
}

TEST(SymmetricEigenvalues, ReflectedDiagonalMatrices) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-5.0, 5.0);
    for (std::size_t n : {3u, 8u, 23u}) {
        std::vector<double> values(n), v(n);
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = uniform(rng);
            v[i] = uniform(rng);
        }
        const std::vector<double> d = symmetric_eigenvalues(reflected(values, v), n);
        // The expected values are sorted as the solver orders them: by magnitude, largest first.
        std::sort(values.begin(), values.end(),
                  [](double a, double b) { return std::fabs(a) > std::fabs(b); });
        ASSERT_EQ(d.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], values[i], 1e-12);
    }
}

TEST(SymmetricEigenvalues, RepeatedEigenvaluesAndZeroRows) {
    // Rank one: all ones has eigenvalues n and n - 1 zeros; zero rows take the
    // scale-zero path of the reduction.
    const std::vector<double> d = symmetric_eigenvalues(std::vector<double>(16, 1.0), 4);
    EXPECT_NEAR(d[0], 4.0, 1e-14);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(d[i], 0.0, 1e-14);
    // The all-zero matrix must return exact zeros, so EXPECT_EQ is used rather than a tolerance.
    EXPECT_EQ(symmetric_eigenvalues(std::vector<double>(9, 0.0), 3), std::vector<double>(3, 0.0));
}

TEST(SymmetricEigenvalues, NaNEndsInTheConvergenceFailure) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN sits in the lower triangle at row 1, column 0, so it is read, and it surfaces as the
    // convergence failure.
    EXPECT_EQ(failure_of({1.0, 0.0, nan, 2.0}, 2), "symmetric eigensolver failed to converge");
}

TEST(SymmetricEigenvalues, InfiniteEntriesDoNotBreakTheSort) {
    // Coincident atoms give infinite Coulomb entries; whatever the values, the
    // call returns n of them or fails with its own message.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> z(30 * 30, 1.0);
    // Row i gets inf at column (i + 1) mod 30 and at its mirror, a ring of infinite off-diagonal
    // entries.
    for (int i = 0; i < 30; ++i) z[i * 30 + (i + 1) % 30] = z[((i + 1) % 30) * 30 + i] = inf;
    try {
        EXPECT_EQ(symmetric_eigenvalues(z, 30).size(), 30u);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "symmetric eigensolver failed to converge");
    }
}

TEST(SymmetricEigenvalues, ACancelledControlThrowsForEverySize) {
    ComputeControl control;
    control.cancel();
    // Every size throws, n = 1 included, so a cancelled control is noticed even without a
    // reduction.
    for (std::int64_t n : {1, 2, 3, 60}) {
        EXPECT_THROW(symmetric_eigenvalues(random_symmetric(n, 3), n, &control), CancelledError)
            << "n = " << n;
    }
    // A diagonal matrix skips the reduction's rows; the QL phase still polls.
    EXPECT_THROW(symmetric_eigenvalues({1, 0, 0, 0, -3, 0, 0, 0, 2}, 3, &control), CancelledError);
    // n = 0 returns empty even with a cancelled control.
    EXPECT_TRUE(symmetric_eigenvalues({}, 0, &control).empty());
}

TEST(SymmetricEigenvalues, AControlThatIsNotCancelledChangesNoBit) {
    ComputeControl control;
    for (std::int64_t n : {1, 7, 40, 129}) {
        const std::vector<double> z = random_symmetric(n, 11);
        // EXPECT_EQ compares doubles exactly, so polling the control must not change the
        // arithmetic.
        EXPECT_EQ(symmetric_eigenvalues(z, n, &control), symmetric_eigenvalues(z, n)) << n;
    }
    EXPECT_FALSE(control.cancelled());
    // The solver does not add to the completed count.
    EXPECT_EQ(control.completed(), 0);
}

// A solve of this size runs for seconds; a cancel from another thread must end
// it with CancelledError rather than with eigenvalues.
TEST(SymmetricEigenvalues, ACancelFromAnotherThreadStopsALargeSolve) {
    constexpr std::int64_t n = 2000;
    std::vector<double> z = random_symmetric(n, 5);
    ComputeControl control;
    // The canceller holds control by reference, so the join below must come before control leaves
    // scope.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        control.cancel();
    });
    bool cancelled = false;
    std::size_t returned = 0;
    try {
        returned = symmetric_eigenvalues(std::move(z), n, &control).size();
    } catch (const CancelledError& e) {
        cancelled = true;
        EXPECT_STREQ(e.what(), "descriptor computation cancelled");
    }
    canceller.join();
    EXPECT_TRUE(cancelled) << "returned " << returned << " eigenvalues";
}
