/*
 * Tests the angular part of the SOAP-turbo expansion: associated Legendre values, the
 * exponentially scaled modified spherical Bessel function and the per-neighbour angular
 * coefficients. Bessel values are compared with a long-double power series, including just below
 * and at the arguments where the routine changes form. The factors helper obtains coefficients
 * from soapturbo_angular_coefficients for (l_max + 1)(l_max + 2)/2 pairs (l, m) with m >= 0, each
 * stored as a real and imaginary part side by side. Further tests check the sum over m against a
 * Bessel product, check the phase, and cover the z axis, rounding past it, the cutoff and the
 * centre.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_angular.hpp"

namespace korvane {
namespace {

constexpr double kPi = 3.141592653589793;

// e^(-y) i_l(y) from the power series of i_l in long double.
double scaled_bessel_series(int l, double y) {
    // The first loop builds the leading term y^l / (2l + 1)!!. Each following term is the previous
    // one times y^2 / (2(k + 1)(2l + 2k + 3)), and 200 terms are summed.
    long double term = 1.0L;
    for (int k = 1; k <= l; ++k) term *= static_cast<long double>(y) / (2 * k + 1);
    long double sum = 0.0L;
    for (int k = 0; k < 200; ++k) {
        sum += term;
        term *= static_cast<long double>(y) * y / (2.0L * (k + 1) * (2 * l + 2 * k + 3));
    }
    // The e^(-y) scaling is applied in long double before the single rounding to double.
    return static_cast<double>(std::exp(-static_cast<long double>(y)) * sum);
}

// One species, with rcut_hard 4 and a width of 0.6 that grows by 0.1 per unit distance. The
// addition-theorem test rebuilds these as st = 0.1 r + 0.6 and ratio 16 / st^2.
SoapTurboOptions angular_options(std::int32_t l_max) {
    SoapTurboOptions o;
    o.species = {1};
    o.l_max = l_max;
    o.rcut_hard = 4.0;
    o.atom_sigma_t = {0.6};
    o.atom_sigma_t_scaling = {0.1};
    return o;
}

// The output is prefilled with 99.0 and has `extra` spare doubles, so tests can see which entries
// were written; l_max 0 gives n_lm = 1 and two written doubles.
std::vector<double> factors(const SoapTurboOptions& o, double r, double dx, double dy, double dz,
                            std::size_t extra = 0) {
    SoapTurboAngularScratch scratch;
    // The scratch is sized for o.l_max before use.
    scratch.reserve(o.l_max);
    const std::size_t n_lm = static_cast<std::size_t>(o.l_max + 1) * (o.l_max + 2) / 2;
    std::vector<double> out(2 * n_lm + extra, 99.0);
    soapturbo_angular_coefficients(o, 0, r, dx, dy, dz, soapturbo_angular_norms(o.l_max), out.data(), scratch);
    return out;
}

TEST(SoapTurboAngular, LegendreClosedForms) {
    for (double x : {-1.0, -0.6, 0.0, 0.35, 0.9, 1.0}) {
        const double s = std::sqrt(1 - x * x);
        // The expected forms carry the factor (-1)^m, for example P_1^1 = -sqrt(1 - x^2).
        EXPECT_DOUBLE_EQ(associated_legendre(0, 0, x), 1.0);
        EXPECT_NEAR(associated_legendre(1, 1, x), -s, 1e-15);
        EXPECT_NEAR(associated_legendre(2, 0, x), (3 * x * x - 1) / 2, 1e-15);
        EXPECT_NEAR(associated_legendre(2, 1, x), -3 * x * s, 1e-14);
        EXPECT_NEAR(associated_legendre(3, 3, x), -15 * s * s * s, 1e-13);
        EXPECT_NEAR(associated_legendre(4, 2, x), 7.5 * (7 * x * x - 1) * (1 - x * x), 1e-13);
    }
}

TEST(SoapTurboAngular, ScaledBesselMatchesTheSeries) {
    double out[9];
    // Arguments where the upward recurrence keeps its digits (y above ~l / 2).
    for (double z : {1.7, 2.6, 4.0}) {
        // The routine takes z and works with y = z^2, which is why the series is evaluated at z *
        // z.
        scaled_modified_spherical_bessel(8, z, out);
        const double y = z * z;
        for (int l = 0; l <= 8; ++l) {
            const double want = scaled_bessel_series(l, y);
            EXPECT_NEAR(out[l], want, 1e-8 * want) << "z " << z << " l " << l;
        }
    }
}

TEST(SoapTurboAngular, ScaledBesselLowDegreesAtAnyArgument) {
    double out[2];
    // From just above the leading-term switch at z = 1e-7, through the
    // change of form at y = 1, to where the closed forms are plain.
    for (double z : {1e-7, 3e-7, 1e-6, 1e-5, 1e-3, 0.01, 0.05, 0.3, 0.9, 0.999, 1.0, 1.3, 2.6}) {
        scaled_modified_spherical_bessel(1, z, out);
        const double y = z * z;
        // Degree 0 must match to an absolute 2e-16 over the whole range.
        EXPECT_NEAR(out[0], scaled_bessel_series(0, y), 2e-16) << "z " << z;
        // Below y = 1e-4 degree 1 is the leading term (y - y^2) / 3.
        if (y >= 1e-4) {
            const double want = scaled_bessel_series(1, y);
            EXPECT_NEAR(out[1], want, 4e-16 * want) << "z " << z;
        }
    }
}

TEST(SoapTurboAngular, ScaledBesselHasNoJumpAtItsSwitches) {
    // z = 1e-7 (degree 0 leaves its leading term) and y = 1 (the low degrees
    // change form), from the largest double below each to the switch itself.
    for (double z : {1e-7, 1.0}) {
        double below[9], at[9];
        // Degree 0 and degree 1 must not jump across the switch; higher degrees are allowed a
        // bound that grows with l.
        scaled_modified_spherical_bessel(8, std::nextafter(z, 0.0), below);
        scaled_modified_spherical_bessel(8, z, at);
        EXPECT_NEAR(below[0], at[0], 2.3e-16) << "z " << z;
        EXPECT_NEAR(below[1], at[1], 1e-15 * at[1]) << "z " << z;
        // Near y = 1 the upward recurrence magnifies the seeds' last bits by up to (2l + 1)!!.
        double magnification = 3.0;
        for (int l = 2; l <= 8; ++l) {
            // After this loop the bound holds (2l + 1)!!, for example 3 * 5 * 7 = 105 at l = 3.
            magnification *= 2 * l + 1;
            EXPECT_NEAR(below[l], at[l], 2.3e-16 * magnification) << "z " << z << " l " << l;
        }
    }
}

TEST(SoapTurboAngular, ScaledBesselSmallArguments) {
    double out[4];
    // z = 1e-8 gives y = 1e-16, below every switch, so each degree must equal its leading form
    // exactly.
    scaled_modified_spherical_bessel(3, 1e-8, out);
    const double y = 1e-8 * 1e-8;
    EXPECT_EQ(out[0], 1.0 - y);
    EXPECT_EQ(out[1], (y - y * y) / 3.0);
    EXPECT_EQ(out[2], y * y / 15.0);
    // At z = 0 degree 0 is exactly 1 and every higher degree is exactly 0.
    scaled_modified_spherical_bessel(3, 0.0, out);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[3], 0.0);
}

TEST(SoapTurboAngular, DegreeZeroTouchesOnlyDegreeZero) {
    double out[2] = {-1.0, 12345.0};
    // With degree 0 only out[0] is written, so the sentinel in out[1] must survive.
    scaled_modified_spherical_bessel(0, 0.5, out);
    EXPECT_NEAR(out[0], scaled_bessel_series(0, 0.25), 1e-15);
    EXPECT_EQ(out[1], 12345.0);
    // For l_max 0 only the two doubles of (0, 0) are written; the imaginary part is 0 and the two
    // spare 99.0 slots stay untouched.
    const std::vector<double> a = factors(angular_options(0), 1.0, 0.3, 0.4, 0.5, 2);
    EXPECT_GT(a[0], 0.0);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 99.0);
    EXPECT_EQ(a[3], 99.0);
}

TEST(SoapTurboAngular, AdditionTheoremHoldsInEveryDirection) {
    const SoapTurboOptions o = angular_options(6);
    const double dirs[][3] = {{0.3, -1.1, 0.7}, {-0.2, 0.1, -1.5}, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}};
    for (const auto& d : dirs) {
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const std::vector<double> a = factors(o, r, d[0], d[1], d[2]);
        // st is the width at distance r, and ratio is 16 / st^2, as set up in angular_options.
        const double st = r * 0.1 + 0.6, ratio = 16.0 / (st * st);
        double bessel[7];
        scaled_modified_spherical_bessel(6, r / st, bessel);
        for (int l = 0; l <= 6; ++l) {
            double sum = 0.0;
            for (int m = 0; m <= l; ++m) {
                const std::size_t p = l * (l + 1) / 2 + m;
                // Orders m > 0 count twice, standing in for the matching negative orders.
                sum += (m == 0 ? 1.0 : 2.0) * (a[2 * p] * a[2 * p] + a[2 * p + 1] * a[2 * p + 1]);
            }
            // The target is (2l + 1) / (4 pi) * ratio^2 * bessel_l^2, with the Bessel argument r /
            // st.
            const double want = (2 * l + 1) / (4 * kPi) * ratio * ratio * bessel[l] * bessel[l];
            EXPECT_NEAR(sum, want, 1e-12 * want) << l;
        }
    }
}

TEST(SoapTurboAngular, PhaseIsMinusMPhi) {
    const SoapTurboOptions o = angular_options(3);
    const double phi = 0.8, r = 1.3, ct = 0.4, st = std::sqrt(1 - ct * ct);
    const std::vector<double> a = factors(o, r, r * st * std::cos(phi), r * st * std::sin(phi), r * ct);
    for (int l = 1; l <= 3; ++l)
        for (int m = 1; m <= l; ++m) {
            const std::size_t p = l * (l + 1) / 2 + m;
            const double magnitude = std::hypot(a[2 * p], a[2 * p + 1]);
            const double angle = std::atan2(a[2 * p + 1], a[2 * p]);
            // A negative Legendre value adds pi to the expected angle of -m phi.
            const double sign = associated_legendre(l, m, ct) < 0 ? kPi : 0.0;
            // std::remainder folds the angle difference into [-pi, pi], so whole turns do not
            // count.
            EXPECT_NEAR(std::remainder(angle - (-m * phi + sign), 2 * kPi), 0.0, 1e-12);
            EXPECT_GT(magnitude, 0.0);
        }
}

TEST(SoapTurboAngular, SpecialDirectionsAndDistances) {
    const SoapTurboOptions o = angular_options(4);
    // Straight above: only m = 0.
    const std::vector<double> up = factors(o, 2.0, 0.0, 0.0, 2.0);
    for (int l = 0; l <= 4; ++l)
        for (int m = 1; m <= l; ++m) {
            const std::size_t p = l * (l + 1) / 2 + m;
            EXPECT_EQ(up[2 * p], 0.0);
            EXPECT_EQ(std::fabs(up[2 * p + 1]), 0.0);
        }
    // dz / r rounding above 1 is clamped.
    const std::vector<double> over = factors(o, 2.0, 0.0, 0.0, 2.0 * (1.0 + 2e-16));
    for (double v : over) EXPECT_TRUE(std::isfinite(v));
    // The clamped result must equal the exact-axis coefficients entry for entry.
    EXPECT_EQ(over, up);
    // At or beyond rcut_hard: all zero.
    for (double v : factors(o, 4.0, 4.0, 0.0, 0.0)) EXPECT_EQ(v, 0.0);
    // Below 1e-14 the direction is (0, 0, 1); at 0 only A(0, 0) = ratio / sqrt(4 pi) remains.
    EXPECT_EQ(factors(o, 1e-15, 1e-15, 0.0, 0.0), factors(o, 1e-15, 0.0, 0.0, 1e-15));
    const std::vector<double> centre = factors(o, 0.0, 0.0, 0.0, 0.0);
    // 16 / 0.36 is ratio at r = 0, where st = 0.6.
    EXPECT_NEAR(centre[0], (16.0 / 0.36) / std::sqrt(4 * kPi), 1e-13);
    for (std::size_t k = 1; k < centre.size(); ++k) EXPECT_EQ(centre[k], 0.0);
}

}  // namespace
}  // namespace korvane
