/*
 * Checks the LODE pieces against reference values. The exponential integral E1 and its continued
 * fraction are checked on both sides of 1. lode_potential is checked for exponents 1 to 9,
 * including large arguments and both sides of the switch to the continued fraction. The tests also
 * cover the half-space list of reciprocal lattice vectors, the radial integrals as spherical
 * Bessel transforms of the GTO basis, and the cosine cutoff switch. Besides the tables written
 * here, reference data comes from the included lode_reference.inc.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "functions/featomic/gto_radial_basis.hpp"
#include "functions/featomic/lode.hpp"
#include "functions/featomic/spherical_expansion.hpp"

using namespace korvane;

namespace {

#include "featomic/lode_reference.inc"

// E1 from mpmath at 40 digits.
const double kE1[][2] = {
    {1e-10, 2.24486352651389254e+01}, {0.001, 6.33153936413614904e+00},
    {0.1, 1.82292395841939059e+00},   {0.5, 5.59773594776160843e-01},
    {0.9, 2.60183939325999647e-01},   {0.999, 2.19752182022944553e-01},
    {1.0, 2.19383934395520286e-01},   {1.001, 2.19016422527468890e-01},
    {1.5, 1.00019582406632654e-01},   {2.0, 4.89005107080611179e-02},
    {3.7, 5.44782465677046222e-03},   {5.0, 1.14829559127532571e-03},
    {10.0, 4.15696892968532464e-06},  {25.0, 5.34889975534021666e-13},
    {50.0, 3.78326402955045910e-24},  {120.0, 6.33732515501151036e-55},
    {700.0, 1.40651876623403302e-307},
};

// One reference point: exponent p, wavevector norm k, Gaussian width sigma and the expected
// potential.
struct Potential {
    int p;
    double k, sigma, expected;
};

// x^((p-3)/2) Gamma((3-p)/2, x) (2 sigma^2)^((3-p)/2) pi^1.5 / Gamma(p/2), x = k^2 sigma^2 / 2,
// from mpmath; x runs from 0.02 to 6.9, so E1 is met on both sides of 1.
const Potential kPotential[] = {
    {1, 0.7, 0.3, 2.50863565559797266e+01}, {1, 2.0, 0.9, 6.21717099196060996e-01}, {1, 3.1, 1.2, 1.29275461599839001e-03},
    {2, 0.7, 0.3, 2.35084860995237150e+01}, {2, 2.0, 0.9, 7.09236071298955162e-01}, {2, 3.1, 1.2, 1.26854839101332999e-03},
    {3, 0.7, 0.3, 2.04778814367407058e+01}, {3, 2.0, 0.9, 5.26688844146794621e-01}, {3, 3.1, 1.2, 7.94879524834345434e-04},
    {4, 0.7, 0.3, 1.99173072546498879e+01}, {4, 2.0, 0.9, 3.13098590364770668e-01}, {4, 3.1, 1.2, 3.92286474908188720e-04},
    {5, 0.7, 0.3, 2.10911854464255590e+01}, {5, 2.0, 0.9, 1.60575420112886696e-01}, {5, 3.1, 1.2, 1.64758222601495678e-04},
    {6, 0.7, 0.3, 2.29616047213917973e+01}, {6, 2.0, 0.9, 7.37789403478213979e-02}, {6, 3.1, 1.2, 6.12872881572778492e-05},
    {7, 0.7, 0.3, 2.47760945829618890e+01}, {7, 2.0, 0.9, 3.10579179787497869e-02}, {7, 3.1, 1.2, 2.06871644250164425e-05},
    {8, 0.7, 0.3, 2.60415101980209727e+01}, {8, 2.0, 0.9, 1.21560347605470572e-02}, {8, 3.1, 1.2, 6.44009518525655884e-06},
    {9, 0.7, 0.3, 2.64758435805525529e+01}, {9, 2.0, 0.9, 4.46985166825864758e-03}, {9, 3.1, 1.2, 1.87064658334975137e-06},
};

}  // namespace

TEST(ExponentialIntegral, AgreesWithE1OnBothSidesOfOne) {
    for (const auto& c : kE1)
        EXPECT_NEAR(exponential_integral_e1(c[0]), c[1], (c[0] < 1.0 ? 1.5e-15 : 4e-16) * c[1]) << c[0];
    // Zero and negative arguments give +infinity rather than a throw or a NaN.
    EXPECT_EQ(exponential_integral_e1(0.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(exponential_integral_e1(-2.0), std::numeric_limits<double>::infinity());
    // E1(700) is already near 1e-307, so E1(800) lies below the double range and comes back as
    // exactly 0.
    EXPECT_EQ(exponential_integral_e1(800.0), 0.0);
}

TEST(LodePotential, EveryExponentMatchesTheIncompleteGamma) {
    // Each value must hold to 3e-15 relative across all nine exponents.
    for (const Potential& c : kPotential)
        EXPECT_NEAR(lode_potential(c.p, c.k, c.sigma), c.expected, 3e-15 * c.expected)
            << c.p << " " << c.k << " " << c.sigma;
}

TEST(ExponentialIntegral, ContinuedFractionMatchesEsFromOne) {
    // kExpintValues comes from the included reference file and holds s, x and the expected value.
    for (const ExpintValue& c : kExpintValues)
        EXPECT_NEAR(exponential_integral_fraction(c.s, c.x), c.value, 4e-16 * c.value)
            << c.s << " " << c.x;
    // At s = 1 it is E1 itself, bit for bit.
    for (double x : {1.0, 1.7, 30.0, 700.0})
        EXPECT_EQ(exponential_integral_fraction(1.0, x), exponential_integral_e1(x)) << x;
}

TEST(LodePotential, HigherExponentsKeepTheirDigitsAtLargeX) {
    // The closed forms lost up to 1e-6 of the value at x = 400 (exponent 8).
    for (const PotentialValue& c : kLargePotentials)
        EXPECT_NEAR(lode_potential(c.p, c.k, c.sigma), c.value, 2e-15 * c.value)
            << c.p << " " << c.k << " " << c.sigma;
}

TEST(LodePotential, NoJumpWhereTheContinuedFractionTakesOver) {
    // Both forms hold to a few ulps on either side of the switch.
    for (const PotentialValue& c : kSwitchPotentials) {
        // x is k^2 sigma^2 / 2, as in the kPotential formula, written in this grouping.
        const double x = (c.k * 0.5) * c.k * (c.sigma * c.sigma);
        const bool even = c.p % 2 == 0;
        // The switch table places sigma = sqrt(2) above the switch for even exponents and sigma =
        // 2 above it for odd ones.
        const bool upper = c.sigma == std::sqrt(even ? 2.0 : 4.0);
        // This confirms each table entry lies on its intended side: the switch is at x >= 1 for
        // even p and at x >= 2 for odd p.
        EXPECT_EQ(x >= (even ? 1.0 : 2.0), upper) << c.p;
        EXPECT_NEAR(lode_potential(c.p, c.k, c.sigma), c.value, 1.5e-15 * c.value)
            << c.p << " " << c.sigma;
    }
}

TEST(LodeReciprocalVectors, CubicCellJustAboveTheFirstShell) {
    // The first shell of a cubic cell with edge a has norm 2 pi / a. A cutoff 1.0001 times that
    // norm admits only that shell.
    const double a = 4.0, k1 = 2 * M_PI / a;
    const Cell cell{a, 0, 0, 0, a, 0, 0, 0, a};
    const auto ks = lode_reciprocal_vectors(cell, k1 * 1.0001);
    // The shell holds 6 vectors, plus and minus along each axis, and the half-space list keeps 3
    // of them.
    ASSERT_EQ(ks.size(), 3u);
    // The expected order is z, then y, then x, each with the positive sign.
    const double expected[3][3] = {{0, 0, k1}, {0, k1, 0}, {k1, 0, 0}};
    for (int q = 0; q < 3; ++q) {
        EXPECT_NEAR(ks[q].kx, expected[q][0], 1e-15);
        EXPECT_NEAR(ks[q].ky, expected[q][1], 1e-15);
        EXPECT_NEAR(ks[q].kz, expected[q][2], 1e-15);
        EXPECT_NEAR(ks[q].norm, k1, 1e-15);
        // ux, uy and uz must form the unit vector of k.
        EXPECT_NEAR(ks[q].ux * ks[q].ux + ks[q].uy * ks[q].uy + ks[q].uz * ks[q].uz, 1.0, 1e-15);
    }
    // A cutoff just below the first shell leaves no vector at all.
    EXPECT_TRUE(lode_reciprocal_vectors(cell, k1 * 0.9999).empty());
}

TEST(LodeReciprocalVectors, HalfSpaceOfATriclinicCell) {
    const Cell cell{3.1, 0.2, -0.4, 0.5, 2.7, 0.1, -0.3, 0.6, 3.4};
    const double kc = 5.5;
    const auto ks = lode_reciprocal_vectors(cell, kc);
    // Count the lattice points with 0 < |k| < kc by brute force: twice the list.
    const Cell inv = invert_cell(cell);
    int full = 0;
    for (int a = -12; a <= 12; ++a)
        for (int b = -12; b <= 12; ++b)
            for (int c = -12; c <= 12; ++c) {
                if (a == 0 && b == 0 && c == 0) continue;
                double k[3];
                for (int j = 0; j < 3; ++j)
                    k[j] = 2 * M_PI * (a * inv[3 * j] + b * inv[3 * j + 1] + c * inv[3 * j + 2]);
                if (k[0] * k[0] + k[1] * k[1] + k[2] * k[2] < kc * kc) ++full;
            }
    // k and -k always lie inside together and the list keeps one of each pair, so the brute-force
    // count is twice the list length.
    EXPECT_EQ(2 * static_cast<int>(ks.size()), full);
    // No two listed vectors may be each other's negatives, which confirms only one of each pair is
    // kept.
    for (std::size_t p = 0; p < ks.size(); ++p)
        for (std::size_t q = 0; q < ks.size(); ++q)
            EXPECT_FALSE(std::fabs(ks[p].kx + ks[q].kx) < 1e-12 && std::fabs(ks[p].ky + ks[q].ky) < 1e-12 &&
                         std::fabs(ks[p].kz + ks[q].kz) < 1e-12);
}

TEST(LodeReciprocalVectors, SingularCell) {
    // A third row of 1e-15 makes the cell nearly flat, and it is refused with "cell matrix is
    // singular".
    const Cell flat{1, 0, 0, 0, 1, 0, 0, 0, 1e-15};
    try {
        lode_reciprocal_vectors(flat, 2.0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cell matrix is singular");
    }
}

TEST(LodeRadialIntegrals, AreBesselTransformsOfTheBasis) {
    // raw_n(k) = int_0^inf x^(n+2) exp(-b_n x^2) j_l(k x) dx, by Simpson's rule.
    const std::vector<GtoRadialBasis> bases = build_gto_bases(4, 3, 4.5);
    std::vector<double> entry, raw;
    for (double k : {0.4, 1.7, 3.9}) {
        // entry holds five values per channel, indexed l * 5 + n, and raw is refilled on each
        // call.
        lode_radial_integrals(bases, k, entry, raw);
        for (std::size_t l = 0; l < bases.size(); ++l) {
            const GtoRadialBasis& b = bases[l];
            std::vector<double> expected_raw(5);
            for (std::size_t n = 0; n < 5; ++n) {
                const int steps = 30000;  // fine enough for the oscillating j_l(k x)
                // Simpson's rule on [0, 30] with 30000 steps gives h = 0.001.
                const double h = 30.0 / steps;
                double sum = 0.0;
                for (int s = 0; s <= steps; ++s) {
                    const double x = s * h;
                    const double w = (s == 0 || s == steps) ? 1.0 : (s % 2 ? 4.0 : 2.0);
                    sum += w * std::pow(x, n + 2.0) * std::exp(-b.exponents[n] * x * x) *
                           std::sph_bessel(static_cast<unsigned>(l), k * x);
                }
                expected_raw[n] = sum * h / 3.0;
            }
            for (std::size_t n = 0; n < 5; ++n) {
                double expected = 0.0, scale = 0.0;
                for (std::size_t j = 0; j < 5; ++j) {
                    // Output n mixes the raw integrals j through transform[j * 5 + n].
                    expected += b.transform[j * 5 + n] * expected_raw[j];
                    // scale sums the absolute terms, so the 1e-9 tolerance follows the size of the
                    // terms even when they cancel.
                    scale += std::fabs(b.transform[j * 5 + n] * expected_raw[j]);
                }
                EXPECT_NEAR(entry[l * 5 + n], expected, 1e-9 * scale) << k << " " << l << " " << n;
            }
        }
    }
}

TEST(FeatomicCutoffSwitch, CosineStepOverHalfAUnit) {
    EXPECT_EQ(featomic_cutoff_switch(0.0, 4.0), 1.0);
    EXPECT_EQ(featomic_cutoff_switch(3.5, 4.0), 1.0);
    // 3.75 is the midpoint of the step, which runs from 3.5 to the cutoff of 4, so the cosine step
    // gives 0.5 there.
    EXPECT_NEAR(featomic_cutoff_switch(3.75, 4.0), 0.5, 1e-15);
    EXPECT_EQ(featomic_cutoff_switch(4.0, 4.0), 0.0);
    EXPECT_EQ(featomic_cutoff_switch(7.0, 4.0), 0.0);
    // Below half a unit the step spans the whole cutoff.
    for (double r : {0.0, 0.1, 0.2, 0.35})
        EXPECT_NEAR(featomic_cutoff_switch(r, 0.4), (std::cos(M_PI * r / 0.4) + 1.0) / 2.0, 1e-15);
}
