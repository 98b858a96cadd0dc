#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "calculators/atom_centred/c00ps/c00ps_kernel.hpp"
#include "calculators/atom_centred/c00ps/c00ps_radial_basis.hpp"

namespace korvane {
namespace {

#include "c00ps/bessel_reference.inc"

C00PSMlffOptions options(int n_radial, int l_max, double r_cut = 5.0) {
    C00PSMlffOptions o;
    o.species = {1, 8};
    o.n_radial = n_radial;
    o.l_max = l_max;
    o.r_cut = r_cut;
    return o;
}

// Below x = l the value is tiny and must be right to full relative accuracy;
// above it the oscillation has amplitude about 1/x, the scale of the error
// near a zero.
TEST(C00psBessel, MatchesHighPrecisionValues) {
    for (const BesselValue& ref : kBesselValues) {
        const double got = spherical_bessel_j(ref.l, ref.x);
        const double scale = ref.x < ref.l ? std::fabs(ref.value) : std::fabs(ref.value) + 1.0 / ref.x;
        EXPECT_LE(std::fabs(got - ref.value), 4e-14 * scale)
            << "l = " << ref.l << ", x = " << ref.x << ": " << got << " vs " << ref.value;
    }
}

TEST(C00psBessel, ParityAndSmallArguments) {
    for (int l : {0, 1, 2, 5, 8})
        for (double x : {5e-5, 0.3, 2.0, 7.5, 12.0})
            EXPECT_EQ(spherical_bessel_j(l, -x), (l % 2 == 0 ? 1.0 : -1.0) * spherical_bessel_j(l, x));
    // The upward recurrence gives -0.63 here.
    const double x = 3.3e-4;
    EXPECT_NEAR(spherical_bessel_j(4, x) / (std::pow(x, 4) / 945.0 * (1 - x * x / 22)), 1.0, 1e-14);
    // Just above the series' range, values near underflow keep their digits;
    // values far below any normal double come out as zero, not as noise.
    double double_factorial = 1.0;
    for (int i = 3; i <= 61; i += 2) double_factorial *= i;
    const double y = 1.0001e-4;
    EXPECT_NEAR(spherical_bessel_j(30, y) / (std::pow(y, 30) / double_factorial * (1 - y * y / 126)), 1.0,
                1e-13);
    EXPECT_EQ(spherical_bessel_j(200, 1e-3), 0.0);
}

TEST(C00psLegendre, ClosedFormsAndTableAgree) {
    std::vector<double> all(13);
    for (double x : {-1.5, -1.0, -0.73, -0.2, 0.0, 0.31, 0.9, 1.0, 2.0}) {
        const double c = std::fmin(1.0, std::fmax(-1.0, x));
        EXPECT_EQ(legendre_p(0, x), 1.0);
        EXPECT_EQ(legendre_p(1, x), c);
        EXPECT_NEAR(legendre_p(2, x), (3 * c * c - 1) / 2, 1e-15);
        EXPECT_NEAR(legendre_p(3, x), (5 * c * c * c - 3 * c) / 2, 1e-15);
        EXPECT_NEAR(legendre_p(4, x), (35 * std::pow(c, 4) - 30 * c * c + 3) / 8, 1e-15);
        legendre_p_all(12, x, all.data());
        for (int l = 0; l <= 12; ++l) EXPECT_EQ(all[l], legendre_p(l, x)) << l << " " << x;
    }
}

TEST(C00psQuadrature, GaussLegendreIsExactForPolynomials) {
    const GaussLegendre240& rule = gauss_legendre_240();
    for (int power : {0, 2, 10, 100, 478}) {
        double sum = 0.0;
        for (int q = 0; q < 240; ++q) sum += rule.weights[q] * std::pow(rule.nodes[q], power);
        EXPECT_NEAR(sum, 2.0 / (power + 1), 5e-14) << power;
    }
    for (int q = 1; q < 240; ++q) EXPECT_LT(rule.nodes[q - 1], rule.nodes[q]);
}

TEST(C00psBasis, ZerosCountsAndNormsMatchHighPrecision) {
    const C00psRadialBasis basis = build_c00ps_radial_basis(options(kZerosPerDegree, kZeroDegrees - 1, kNormRCut));
    ASSERT_EQ(basis.zeros.size(), static_cast<std::size_t>(kZeroDegrees));
    const double limit = kBesselZeros[0][kZerosPerDegree - 1];  // 8 pi
    for (int l = 0; l < kZeroDegrees; ++l) {
        ASSERT_EQ(basis.zeros[l].size(), static_cast<std::size_t>(kZerosPerDegree));
        int expected_count = 0;
        for (int k = 0; k < kZerosPerDegree; ++k) {
            EXPECT_NEAR(basis.zeros[l][k], kBesselZeros[l][k], 4e-15 * kBesselZeros[l][k]) << l << " " << k;
            if (kBesselZeros[l][k] <= limit * (1 + 1e-12)) ++expected_count;
        }
        EXPECT_EQ(basis.counts[l], std::max(expected_count, 1)) << l;
        ASSERT_EQ(basis.norms[l].size(), static_cast<std::size_t>(basis.counts[l]));
        for (int k = 0; k < basis.counts[l]; ++k)
            EXPECT_NEAR(basis.norms[l][k], kBesselNorms[l][k], 1e-13 * kBesselNorms[l][k]) << l << " " << k;
    }
    // Degree 0 keeps all functions, the counts never grow with l.
    EXPECT_EQ(basis.counts[0], kZerosPerDegree);
    for (int l = 1; l < kZeroDegrees; ++l) EXPECT_LE(basis.counts[l], basis.counts[l - 1]);
}

// The 240-point rule holds to about 1e-15 up to zeros of 400 (k = 127 at l = 0)
// and fails from about 405; above 400 the closed form takes over, so both sides
// of the switch and the largest n_radial accepted at l_max 4 match mpmath.
TEST(C00psBasis, NormsOfLargeZerosMatchTheClosedForm) {
    const C00psRadialBasis wide = build_c00ps_radial_basis(options(24999, 4, kNormRCut));
    const C00psRadialBasis deep = build_c00ps_radial_basis(options(2, 400, kNormRCut));
    for (const LargeZeroNorm& ref : kLargeZeroNorms) {
        const C00psRadialBasis& basis = ref.l <= 4 ? wide : deep;
        const auto k = static_cast<std::size_t>(ref.k - 1);
        ASSERT_LT(k, basis.norms[ref.l].size()) << ref.l << " " << ref.k;
        EXPECT_NEAR(basis.zeros[ref.l][k], ref.zero, 4e-15 * ref.zero) << ref.l << " " << ref.k;
        // Near its turning point j_(l+1) is good to about 1e-13 of itself.
        const double tolerance = ref.l <= 4 ? 2e-14 : 1e-13;
        EXPECT_NEAR(basis.norms[ref.l][k], ref.norm, tolerance * ref.norm) << ref.l << " " << ref.k;
    }
}

TEST(C00psBasis, HighDegreesFindNoFalseZerosBelowTheirOrder) {
    // Upward recurrence noise gave sign changes near 0.40 and 0.92 from l = 9 on.
    const C00psRadialBasis basis = build_c00ps_radial_basis(options(3, 40));
    for (int l = 0; l <= 40; ++l) {
        EXPECT_GT(basis.zeros[l][0], l + 1.0) << l;
        for (int k = 1; k < 3; ++k) EXPECT_GT(basis.zeros[l][k] - basis.zeros[l][k - 1], 3.1) << l;
    }
    const double expected[3][3] = {{13.915822610504897, 17.838643199205325, 21.42848697211536},
                                   {25.955680785040137, 30.52514669524632, 34.570462511536356},
                                   {47.17350087447836, 52.55843268249648, 57.21370637008936}};
    const int degrees[3] = {9, 20, 40};
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(basis.zeros[degrees[d]][k], expected[d][k], 1e-13 * expected[d][k]);
}

TEST(C00psBasis, DegreesWhoseStartingValueUnderflowFindTheirTrueZeros) {
    // From about l = 60 on, j_l(1e-4) is zero in doubles, and so is j_l at the
    // first grid points: a zero start value must not pass for a sign change.
    EXPECT_EQ(spherical_bessel_j(60, 1e-4), 0.0);
    const C00psRadialBasis basis = build_c00ps_radial_basis(options(2, 80));
    for (int l = 0; l <= 80; ++l) {
        EXPECT_GT(basis.zeros[l][0], l + 1.0) << l;
        EXPECT_GT(basis.zeros[l][1] - basis.zeros[l][0], 3.1) << l;
        ASSERT_EQ(basis.norms[l].size(), static_cast<std::size_t>(basis.counts[l]));
        EXPECT_GT(basis.norms[l][0], 1e-3) << l;
    }
    // mpmath's zeros of J_(l + 1/2).
    const double expected[2][2] = {{68.048183464745326, 74.039675260284428},
                                   {88.752006257870726, 95.239532450424182}};
    const int degrees[2] = {60, 80};
    for (int d = 0; d < 2; ++d)
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(basis.zeros[degrees[d]][k], expected[d][k], 1e-13 * expected[d][k]);
}

TEST(C00psCutoff, EdgeValues) {
    C00PSMlffOptions o = options(2, 1, 4.0);
    o.cutoff_function = 0;
    EXPECT_EQ(c00ps_cutoff(o, 0.0), 1.0);
    EXPECT_EQ(c00ps_cutoff(o, 4.0), 0.0);
    EXPECT_EQ(c00ps_cutoff(o, std::nextafter(4.0, 5.0)), 0.0);
    o.cutoff_function = 1;
    EXPECT_EQ(c00ps_cutoff(o, 2.0), 1.0);
    EXPECT_EQ(c00ps_cutoff(o, 4.0), 0.0);
    EXPECT_DOUBLE_EQ(c00ps_cutoff(o, 3.0), 0.5);
    for (int f : {2, 3}) {
        o.cutoff_function = f;
        o.r_cut = 4.0;
        const double decay = f == 3 ? std::pow(3.5 * 0.5, 7.0) + 1.0 : 1.0;
        EXPECT_EQ(c00ps_cutoff(o, 3.5), 1.0 / decay);
        EXPECT_LT(c00ps_cutoff(o, 3.6), c00ps_cutoff(o, 3.5));
        EXPECT_NEAR(c00ps_cutoff(o, std::nextafter(3.5, 4.0)), c00ps_cutoff(o, 3.5), 1e-14);
        EXPECT_EQ(c00ps_cutoff(o, 4.0), 0.0);
        o.r_cut = 0.4;  // inner radius r_cut / 2
        EXPECT_EQ(c00ps_cutoff(o, 0.2), f == 3 ? 1.0 / (std::pow(0.1, 7.0) + 1.0) : 1.0);
        EXPECT_LT(c00ps_cutoff(o, 0.21), c00ps_cutoff(o, 0.2));
    }
    o.cutoff_function = 3;
    o.r_cut = 4.0;
    EXPECT_DOUBLE_EQ(c00ps_cutoff(o, 1.0), 1.0 / (std::pow(0.5, 7.0) + 1.0));
    o.cutoff_function = 4;
    EXPECT_THROW(c00ps_cutoff(o, 1.0), std::invalid_argument);
}

TEST(C00psLayout, ColumnsAndOverflow) {
    C00PSMlffOptions o = options(8, 2);
    const std::vector<std::int32_t> counts{3, 2, 1};
    const C00psLayout layout = make_c00ps_layout(o, counts);
    EXPECT_EQ(layout.radial_cols, 6);
    EXPECT_EQ(layout.angular_cols, 21 + 10 + 3);
    EXPECT_EQ(layout.cols, 40);
    EXPECT_EQ(layout.angular_start, (std::vector<std::int64_t>{6, 27, 37}));
    o.include_radial = false;
    EXPECT_EQ(make_c00ps_layout(o, counts).cols, 34);
    o.include_radial = true;
    o.include_angular = false;
    EXPECT_EQ(make_c00ps_layout(o, counts).cols, 6);
    o.include_angular = true;
    o.species.assign(3, 1);
    const std::vector<std::int32_t> huge{2147483647, 2147483647, 2147483647};
    EXPECT_THROW(make_c00ps_layout(o, huge), std::overflow_error);
}

}  // namespace
}  // namespace korvane
