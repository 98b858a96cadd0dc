// Quad-double arithmetic and the MLIP-4 dependence test: exactness of the
// error-free operations, the sphere reduction, Gaussian moments, inner
// products of candidates in closed form, and the marking of dependent ones.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip4/mlip4_orthogonality.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_quad.hpp"

namespace {

using korvane::Mtp4BasisFunction;
using korvane::Mtp4GramCandidate;
using korvane::Mtp4Quad;
using korvane::Mtp4Triple;

double value(const Mtp4Quad& q) { return ((q.c[0] + q.c[1]) + q.c[2]) + q.c[3]; }

Mtp4BasisFunction make(std::int32_t d, std::vector<std::int32_t> values) {
    Mtp4BasisFunction f;
    f.moment_count = d;
    f.values = std::move(values);
    return f;
}

TEST(Mlip4Quad, KeepsWhatDoublesLose) {
    const Mtp4Quad one(1.0), tiny(1e-40);
    const Mtp4Quad sum = (one + tiny) + (-one);
    EXPECT_EQ(sum.c[0], 1e-40);
    EXPECT_EQ(sum.c[1], 0.0);
    // (1 + 2^-60)^2 - 1 - 2^-59 = 2^-120, exact in quad precision only.
    const Mtp4Quad a = one + Mtp4Quad(std::ldexp(1.0, -60));
    const Mtp4Quad r = ((a * a) + (-one)) + Mtp4Quad(-std::ldexp(1.0, -59));
    EXPECT_EQ(value(r), std::ldexp(1.0, -120));
    // A product with a double is exact for a two-component number.
    const Mtp4Quad p = (a * 3.0) + Mtp4Quad(-3.0);
    EXPECT_EQ(value(p), 3.0 * std::ldexp(1.0, -60));
}

TEST(Mlip4Quad, Division) {
    const Mtp4Quad third = korvane::quad_divide(Mtp4Quad(1.0), Mtp4Quad(3.0));
    const Mtp4Quad back = (third * 3.0) + Mtp4Quad(-1.0);
    EXPECT_LT(std::fabs(value(back)), 1e-60);
    const Mtp4Quad q = korvane::quad_divide(Mtp4Quad(10.0), Mtp4Quad(4.0));
    EXPECT_EQ(q.c[0], 2.5);
    EXPECT_EQ(q.c[1], 0.0);
}

TEST(Mlip4Quad, ThresholdComparisons) {
    EXPECT_FALSE(korvane::quad_abs_less(Mtp4Quad(1e-20), 1e-20));
    EXPECT_FALSE(korvane::quad_abs_less(Mtp4Quad(-1e-20), 1e-20));
    EXPECT_TRUE(korvane::quad_abs_less(Mtp4Quad(-9e-21), 1e-20));
    Mtp4Quad below(1e-20);
    below.c[1] = -1e-40;
    EXPECT_TRUE(korvane::quad_abs_less(below, 1e-20));
    const Mtp4Quad nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(korvane::quad_abs_less(nan, 1e-20));
    EXPECT_FALSE(korvane::quad_abs_greater(nan, 1e-30));
    EXPECT_FALSE(korvane::quad_abs_greater(Mtp4Quad(1e-30), 1e-30));
    EXPECT_TRUE(korvane::quad_abs_greater(Mtp4Quad(-2e-30), 1e-30));
}

TEST(Mlip4Orthogonality, SphereReduction) {
    korvane::Mtp4PolynomialMemo memo;
    const korvane::Mtp4MomentPolynomial p = korvane::moment_polynomial({0, 0, 2}, memo);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(value(p.at({0, 0, 0})), 1.0);
    EXPECT_EQ(value(p.at({0, 2, 0})), -1.0);
    EXPECT_EQ(value(p.at({2, 0, 0})), -1.0);
    // z^4 = (1 - x^2 - y^2)^2.
    const korvane::Mtp4MomentPolynomial q = korvane::moment_polynomial({0, 0, 4}, memo);
    EXPECT_EQ(value(q.at({0, 0, 0})), 1.0);
    EXPECT_EQ(value(q.at({2, 0, 0})), -2.0);
    EXPECT_EQ(value(q.at({2, 2, 0})), 2.0);
    EXPECT_EQ(value(q.at({4, 0, 0})), 1.0);
}

TEST(Mlip4Orthogonality, GaussianMoments) {
    using V = std::vector<Mtp4Triple>;
    EXPECT_EQ(value(korvane::gaussian_expectation(V{{0, 0, 0}, {0, 0, 0}})), 1.0);
    EXPECT_EQ(value(korvane::gaussian_expectation(V{{0, 0, 0}})), 0.0);
    EXPECT_EQ(value(korvane::gaussian_expectation(V(4, {1, 0, 0}))), 3.0);
    EXPECT_EQ(value(korvane::gaussian_expectation(V(6, {0, 1, 0}))), 15.0);
    EXPECT_EQ(value(korvane::gaussian_expectation(V{{1, 0, 0}, {0, 1, 0}})), 0.0);
    // z^2 becomes W - X - Y with W, X, Y the independent components (0,0,0),
    // (2,0,0) and (0,2,0): E[(W - X - Y)^2] = 3.
    EXPECT_EQ(value(korvane::gaussian_expectation(V{{0, 0, 2}, {0, 0, 2}})), 3.0);
}

// The expectation by its definition: every choice of one term per polynomial,
// the product of the chosen coefficients times the product of (n - 1)!! over
// the keys chosen n times (0 when some n is odd). Integers, exact in doubles.
double expectation_by_choices(const std::vector<Mtp4Triple>& exps) {
    korvane::Mtp4PolynomialMemo memo;
    std::vector<std::vector<std::pair<Mtp4Triple, double>>> polys;
    for (const Mtp4Triple& e : exps) {
        polys.emplace_back();
        for (const auto& [k, c] : korvane::moment_polynomial(e, memo))
            polys.back().emplace_back(k, value(c));
    }
    double total = 0.0;
    std::vector<std::size_t> pick(polys.size(), 0);
    for (;;) {
        std::map<Mtp4Triple, int> n;
        double term = 1.0;
        for (std::size_t k = 0; k < polys.size(); ++k) {
            ++n[polys[k][pick[k]].first];
            term *= polys[k][pick[k]].second;
        }
        for (const auto& kv : n) {
            if (kv.second % 2) term = 0.0;
            for (int f = kv.second - 1; f > 0; f -= 2) term *= f;
        }
        total += term;
        std::size_t k = polys.size();
        while (k > 0 && ++pick[k - 1] == polys[k - 1].size()) pick[--k] = 0;
        if (k == 0) return total;
    }
}

TEST(Mlip4Orthogonality, ExpectationEqualsTheSumOverTermChoices) {
    std::mt19937 rng(5);
    int nonzero = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Pairs of triples that share keys (equal, or related through z^2),
        // shuffled, and now and then one random triple more.
        std::vector<Mtp4Triple> exps;
        for (int k = 0; k <= trial % 3; ++k) {
            const Mtp4Triple a{static_cast<std::int32_t>(rng() % 3),
                               static_cast<std::int32_t>(rng() % 3),
                               static_cast<std::int32_t>(rng() % 5)};
            exps.push_back(a);
            exps.push_back(a[2] >= 2 && rng() % 2 ? Mtp4Triple{a[0] + 2, a[1], a[2] - 2} : a);
        }
        if (trial % 7 == 0)
            exps.push_back({static_cast<std::int32_t>(rng() % 2), 0,
                            static_cast<std::int32_t>(rng() % 3)});
        std::shuffle(exps.begin(), exps.end(), rng);
        const double want = expectation_by_choices(exps);
        EXPECT_EQ(value(korvane::gaussian_expectation(exps)), want);
        nonzero += want != 0.0;
    }
    EXPECT_GT(nonzero, 100);
}

TEST(Mlip4Orthogonality, InnerProducts) {
    // |u|^2 of two rank-1 moments of index 0: E[(X^2 + Y^2 + Z^2)^2] = 15.
    const Mtp4GramCandidate dot{make(2, {0, 0, 1, 1, 1, 1}), {}};
    EXPECT_EQ(value(korvane::basis_inner_product(dot, dot)), 15.0);
    // Components x and y of a rank-1 moment times a scalar one.
    const Mtp4GramCandidate vx{make(2, {0, 0, 0, 0, 0, 1}), {0}};
    const Mtp4GramCandidate vy{make(2, {0, 0, 0, 0, 0, 1}), {1}};
    EXPECT_EQ(value(korvane::basis_inner_product(vx, vx)), 1.0);
    EXPECT_EQ(value(korvane::basis_inner_product(vx, vy)), 0.0);
    // Different numbers of moments of one radial index: exactly 0.
    const Mtp4GramCandidate other{make(2, {0, 1, 1, 1, 1, 1}), {}};
    EXPECT_EQ(value(korvane::basis_inner_product(dot, other)), 0.0);
    EXPECT_EQ(value(korvane::basis_inner_product(other, other)), 3.0);  // E[(X1 X2 + ...)^2]
}

TEST(Mlip4Orthogonality, MarksRepeatsAndCombinations) {
    const Mtp4GramCandidate a{make(2, {0, 1, 1, 1, 1, 1}), {}};
    const Mtp4GramCandidate b{make(2, {1, 0, 1, 1, 1, 1}), {}};  // a with its moments swapped
    const Mtp4GramCandidate c{make(2, {0, 0, 1, 1, 1, 1}), {}};
    const std::vector<bool> dep = korvane::find_dependent_candidates({a, c, b});
    EXPECT_EQ(dep, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(korvane::find_dependent_candidates({c, a}), (std::vector<bool>{false, false}));
}

TEST(Mlip4Orthogonality, RefusesTestsTooLargeToRun) {
    std::vector<Mtp4GramCandidate> many(5000, {make(2, {0, 0, 1, 1, 1, 1}), {}});
    korvane::Mtp4WorkBudget budget;
    EXPECT_THROW(korvane::find_dependent_candidates(many, &budget), std::invalid_argument);
}

}  // namespace
