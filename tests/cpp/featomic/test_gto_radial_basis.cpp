#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "functions/featomic/gto_radial_basis.hpp"
#include "functions/featomic/hypergeometric.hpp"

using namespace korvane;

namespace {

struct RawCase {
    std::int32_t n_count;
    double radius;
    std::int32_t l;
    double r, d;
    std::vector<double> raw;
};

// f q^l exp(-a r^2) Gamma(c)/Gamma(beta) A^-c M(c; beta; z) from mpmath at 40 digits;
// cases 4 and 5 take the large-z series, then: l = 40 below z = 30; l = 40 and 170
// above 30, where the large-z series has not converged; widths 1e-6 and 1e-10, where
// -a r^2 and z cancel; radii of 6e12 and 6e-14, where q^l and A^-c leave the double
// range below z = 30.
const RawCase kRaw[] = {
    {4, 5.0, 0, 1.3, 0.3, {6.04689152074077474e-01, 7.85145808722120142e-01, 1.50231418147277829e+00, 2.47318379126418542e+00}},
    {4, 5.0, 2, 2.1, 0.5, {4.57051481696525264e-01, 8.92879910879149974e-01, 4.13598341190170782e+00, 1.29380894219736788e+01}},
    {5, 6.0, 4, 5.5, 0.4, {1.06617380613764043e-04, 5.31040839575874736e-04, 2.80835542043687658e-01, 7.97781480047486991e+00, 1.03258076308349530e+02}},
    {6, 4.0, 3, 3.7, 0.3, {2.17257376910132271e-06, 6.74021328517935084e-06, 9.63174916004302592e-03, 3.37643845927532382e-01, 4.12149909959721317e+00, 3.23075665949147464e+01}},
    {7, 6.0, 1, 4.0, 0.2, {1.80077386069318168e-05, 6.84923120222549785e-05, 4.36151892388325219e-02, 1.00982169985425130e+00, 9.89343858091976891e+00, 6.84329028408026119e+01, 3.97582272803916396e+02}},
    {4, 6.0, 40, 2.0, 0.3, {4.50919356623681151e-8, 1.10513688889717982e-7, 5.5784982410819619e-7, 1.81114264447062792e-6}},
    {4, 6.0, 40, 4.0, 0.3, {3.00557057111340892e-4, 1.19326450663642273e-3, 2.96788970222804635e-2, 2.27894928949377959e-1}},
    {4, 6.0, 170, 5.5, 0.3, {1.1437996284274073e-21, 6.71872643016270499e-21, 2.0294964094664465e-18, 4.68110046636700598e-17}},
    {4, 5.0, 2, 1.3, 1e-06, {3.88634133896102838e-9, 5.05224374064909312e-9, 8.60717978914199286e-9, 1.22447137343422775e-8}},
    {4, 5.0, 2, 1.3, 1e-10, {3.88634133897031346e-15, 5.05224374066140767e-15, 8.60717978915088919e-15, 1.22447137343318269e-14}},
    {4, 6e12, 30, 1.5e12, 3e11, {1.99654398655811739e+11, 4.0280881738192605e+23, 1.34688794788056075e+36, 3.35911569324469464e+48}},
    {4, 6e-14, 30, 1.5e-14, 3e-15, {1.99654398655811728e-28, 4.02808817381926008e-42, 1.34688794788056055e-55, 3.35911569324469359e-69}},
};

// phi_j(r) = sum_k transform[k][j] r^k exp(-b_k r^2)
double basis_function(const GtoRadialBasis& b, std::int32_t j, double r) {
    double sum = 0.0;
    for (std::int32_t k = 0; k < b.radial_count; ++k)
        sum += b.transform_at(k, j) * std::pow(r, k) *
               std::exp(-b.exponents[static_cast<std::size_t>(k)] * r * r);
    return sum;
}

std::string refusal(std::int32_t n, double radius, std::int32_t l) {
    try {
        GtoRadialBasis b(n, radius, l);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(GtoRadialBasis, WidthsAndSingleFunction) {
    const GtoRadialBasis b(5, 6.0, 2);
    EXPECT_EQ(b.widths[0], b.widths[1]);
    EXPECT_DOUBLE_EQ(b.widths[0], 6.0 / 5.0);
    EXPECT_DOUBLE_EQ(b.widths[4], 2.0 * 6.0 / 5.0);
    EXPECT_DOUBLE_EQ(b.exponents[3], 1.0 / (2.0 * b.widths[3] * b.widths[3]));
    EXPECT_DOUBLE_EQ(b.gamma_half[1], std::tgamma(3.0));
    EXPECT_DOUBLE_EQ(b.gamma_l, std::tgamma(3.5));

    const GtoRadialBasis one(1, 4.0, 0);
    ASSERT_EQ(one.transform.size(), 1u);
    const double sigma = 4.0;
    EXPECT_DOUBLE_EQ(one.transform[0], std::sqrt(2.0 / (std::pow(sigma, 3) * std::tgamma(1.5))));
}

TEST(GtoRadialBasis, OrthonormalFunctions) {
    for (std::int32_t n : {1, 4, 8}) {
        const GtoRadialBasis b(n, 5.0, 1);
        // Simpson's rule on [0, 60]: the functions are negligible beyond.
        const int steps = 6000;
        const double h = 60.0 / steps;
        for (std::int32_t i = 0; i < n; ++i)
            for (std::int32_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int s = 0; s <= steps; ++s) {
                    const double r = s * h;
                    const double w = (s == 0 || s == steps) ? 1.0 : (s % 2 ? 4.0 : 2.0);
                    sum += w * basis_function(b, i, r) * basis_function(b, j, r) * r * r;
                }
                // The rotations stop at off-diagonal entries of 1e-14, which
                // the smallest overlap eigenvalues magnify.
                EXPECT_NEAR(sum * h / 3.0, i == j ? 1.0 : 0.0, n < 8 ? 1e-8 : 1e-7)
                    << n << " " << i << " " << j;
            }
    }
}

TEST(GtoRadialBasis, RawIntegralsMatchTheClosedForm) {
    std::vector<double> out, raw;
    for (const RawCase& c : kRaw) {
        const GtoRadialBasis b(c.n_count, c.radius, c.l);
        b.integrals(c.r, c.l, c.d, out, raw);
        ASSERT_EQ(raw.size(), c.raw.size());
        for (std::size_t n = 0; n < raw.size(); ++n)
            EXPECT_NEAR(raw[n], c.raw[n], 1e-12 * std::fabs(c.raw[n])) << c.l << " " << n;
        // The output is the raw integrals in the orthonormal basis.
        for (std::int32_t j = 0; j < c.n_count; ++j) {
            double expected = 0.0;
            for (std::int32_t k = 0; k < c.n_count; ++k)
                expected += b.transform_at(k, j) * c.raw[static_cast<std::size_t>(k)];
            EXPECT_NEAR(out[static_cast<std::size_t>(j)], expected, 1e-11 * std::fabs(expected) + 1e-14);
        }
    }
}

TEST(GtoRadialBasis, SelfPairOnlyInChannelZero) {
    std::vector<double> out, raw;
    for (std::int32_t l = 0; l <= 4; ++l) {
        const GtoRadialBasis b(6, 5.0, l);
        b.integrals(0.0, l, 0.3, out, raw);
        for (double v : out) {
            if (l == 0) EXPECT_NE(v, 0.0);
            else EXPECT_EQ(v, 0.0);
        }
    }
}

TEST(GtoRadialBasis, BranchesMeetAtZThirty) {
    // z = (a r)^2 / (a + b_n) crosses 30 for the last function near this r.
    const GtoRadialBasis b(4, 5.0, 2);
    const double d = 0.3, a = 1.0 / (2 * d * d), bn = b.exponents[3];
    const double r30 = std::sqrt(30.0 * (a + bn)) / a;
    std::vector<double> out, raw_below, raw_above;
    b.integrals(r30 * (1.0 - 1e-9), 2, d, out, raw_below);
    b.integrals(r30 * (1.0 + 1e-9), 2, d, out, raw_above);
    EXPECT_NEAR(raw_above[3] / raw_below[3], 1.0, 1e-8);
}

// The step of log raw_n across r beyond its smooth change: from four points
// r (1 + k h), k = -2, -1, 1, 2, as L(2) - L(-2) - 2 (L(1) - L(-1)), which is
// O(h^3) for a smooth function and the jump itself at a switch inside (-h, h).
double jump(const GtoRadialBasis& b, double r, double d, std::size_t n, double h = 1e-12) {
    std::vector<double> out, raw;
    double logs[4];
    const double steps[4] = {-2.0, -1.0, 1.0, 2.0};
    for (int k = 0; k < 4; ++k) {
        b.integrals(r * (1.0 + steps[k] * h), b.l, d, out, raw);
        logs[k] = std::log(raw[n]);
    }
    return std::fabs((logs[3] - logs[0]) - 2.0 * (logs[2] - logs[1]));
}

// The distance at which z = (a r)^2 / (a + b_n) takes the value z.
double distance_at(const GtoRadialBasis& b, std::size_t n, double d, double z) {
    const double a = 1.0 / (2 * d * d);
    return std::sqrt(z * (a + b.exponents[n])) / a;
}

TEST(GtoRadialBasis, NoJumpAtTheSwitchesOfHighChannels) {
    // Across z = 30 (power series either side for l above 10) and across the
    // z where the large-z series takes over from the power series.
    for (std::int32_t l : {11, 24, 40, 100, 170}) {
        const GtoRadialBasis b(4, 6.0, l);
        for (std::size_t n : {0u, 3u}) {
            EXPECT_LT(jump(b, distance_at(b, n, 0.3, 30.0), 0.3, n), 2e-12) << l << " " << n;
            const double z = hyp1f1_asymptotic_threshold(l);
            EXPECT_LT(jump(b, distance_at(b, n, 0.3, z), 0.3, n), 2e-12) << l << " " << n;
        }
    }
}

TEST(GtoRadialBasis, NoJumpWhereTheExponentIsFolded) {
    // a r^2 = 1000 with z near 1000: the plain -a r^2 + z on one side, the
    // folded -a b_n r^2 / (a + b_n) on the other.
    for (double d : {0.02, 0.05}) {
        const GtoRadialBasis b(4, 5.0, 2);
        const double r = std::sqrt(1000.0 * (2 * d * d));
        for (std::size_t n = 0; n < 4; ++n) EXPECT_LT(jump(b, r, d, n), 2e-12) << d << " " << n;
    }
}

TEST(GtoRadialBasis, OtherChannelTakesItsOwnGammaValues) {
    const GtoRadialBasis own(4, 5.0, 3), other(4, 5.0, 0);
    std::vector<double> out, raw_own, raw_other;
    own.integrals(1.7, 3, 0.4, out, raw_own);
    other.integrals(1.7, 3, 0.4, out, raw_other);
    // Same exponents (they do not depend on l), so the same raw integrals.
    for (std::size_t n = 0; n < 4; ++n) EXPECT_NEAR(raw_other[n], raw_own[n], 1e-14 * raw_own[n]);
}

TEST(GtoRadialBasis, LargeBasisIsSingular) {
    EXPECT_EQ(refusal(40, 6.0, 0), "radial overlap matrix is singular, lower max_radial");
    EXPECT_EQ(refusal(4, 6.0, 200), "Featomic radial basis is numerically singular");
}

TEST(GtoBasisCache, RebuildsOnlyWhenTheKeyChanges) {
    GtoBasisCache cache;
    const auto* first = &cache.bases(3, 2, 5.0);
    ASSERT_EQ(first->size(), 3u);
    const double* data = (*first)[2].transform.data();
    EXPECT_EQ(cache.bases(3, 2, 5.0)[2].transform.data(), data);  // nothing rebuilt
    EXPECT_EQ(cache.bases(3, 1, 5.0).size(), 2u);
    EXPECT_EQ(cache.bases(3, 1, 4.0)[0].radius, 4.0);
    EXPECT_EQ(cache.bases(5, 1, 4.0)[0].radial_count, 6);
}

TEST(GtoBasisCache, FailedRebuildIsNotServedLater) {
    GtoBasisCache cache;
    const GtoRadialBasis expected(4, 5.0, 1);
    ASSERT_EQ(cache.bases(3, 1, 5.0).size(), 2u);
    EXPECT_THROW(cache.bases(39, 1, 5.0), std::invalid_argument);
    const auto& again = cache.bases(3, 1, 5.0);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].transform, expected.transform);
    // NaN never equals the key: every request with it rebuilds.
    const auto& nan = cache.bases(3, 1, std::nan(""));
    EXPECT_TRUE(std::isnan(nan[0].radius));
    EXPECT_EQ(cache.bases(3, 1, 5.0)[1].transform, expected.transform);
}
