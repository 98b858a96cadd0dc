/*
 * Checks the special functions behind the SO(3) descriptors: modified spherical Bessel functions
 * i_l and complex spherical harmonics. Bessel values are compared with closed forms, the
 * small-argument leading term and a long double power series, on both sides of the switch at x = 1
 * between the series branch and the recursion. The ratio-based variant must match the series to
 * near rounding. The bounded variant must return the same values as the plain one plus an error
 * bound that covers the recursion. Harmonics are checked against explicit formulas up to degree 2,
 * the addition theorem and a long double Legendre recurrence at degrees 80 to 92, all read from
 * one flat vector indexed by l (l + 1) + m.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "functions/pyxtal/so3_special_functions.hpp"

using namespace korvane;

namespace {

// Closed forms of i_0, i_1 and i_2 used as references; i_1 and i_2 subtract nearly equal terms at
// small x, which limits their own accuracy.
double i0(double x) { return std::sinh(x) / x; }
double i1(double x) { return (x * std::cosh(x) - std::sinh(x)) / (x * x); }
double i2(double x) { return ((x * x + 3.0) * std::sinh(x) - 3.0 * x * std::cosh(x)) / (x * x * x); }

// Degree l, order m sits at index l (l + 1) + m: (0, 0) at 0, (1, -1) at 1, (2, 2) at 8.
std::complex<double> at(const std::vector<Complex>& y, int l, int m) {
    const Complex c = y[static_cast<std::size_t>(l * (l + 1) + m)];
    return {c.re, c.im};
}

}  // namespace

TEST(ModifiedSphericalBessel, ClosedFormsOnBothBranches) {
    // 0.999 and 1.0 sit on either side of the branch switch, and 40 checks the large-argument
    // side.
    for (double x : {0.35, 0.8, 0.999, 1.0, 1.7, 6.0, 40.0}) {
        const std::vector<double> v = modified_spherical_bessel_i(x, 2);
        EXPECT_NEAR(v[0] / i0(x), 1.0, 1e-14) << x;
        EXPECT_NEAR(v[1] / i1(x), 1.0, 1e-12) << x;
        // Tolerances widen with l to cover rounding in the reference closed forms.
        EXPECT_NEAR(v[2] / i2(x), 1.0, 1e-10) << x;
        // The result for -x must equal the one for x exactly, so the sign of x is ignored.
        EXPECT_EQ(modified_spherical_bessel_i(-x, 2), v);
    }
    // At x = 1 dividing sinh(x) by x is exact, so i_0 must equal sinh(1) bit for bit.
    EXPECT_EQ(modified_spherical_bessel_i(1.0, 0)[0], std::sinh(1.0));
}

TEST(ModifiedSphericalBessel, SmallArgumentsFollowTheLeadingTerm) {
    // i_l(x) ~ x^l / (2l + 1)!! for small x.
    const double x = 1e-3;
    const std::vector<double> v = modified_spherical_bessel_i(x, 4);
    // (2l + 1)!! for l = 0 to 4.
    const double double_factorial[] = {1.0, 3.0, 15.0, 105.0, 945.0};
    for (int l = 0; l <= 4; ++l)
        EXPECT_NEAR(v[l] / (std::pow(x, l) / double_factorial[l]), 1.0, 1e-6) << l;
    const std::vector<double> zero = modified_spherical_bessel_i(0.0, 2);
    EXPECT_NEAR(zero[0], 1.0, 1e-15);
    // At x = 0, degrees above 0 must vanish or be at most subnormal.
    EXPECT_LT(zero[1], 1e-307);
    EXPECT_LT(zero[2], 1e-307);
}

TEST(ModifiedSphericalBessel, FiniteJustBelowTheRefusedRange) {
    // cosh(x) x overflows here although i_1(x) does not.
    const std::vector<double> v = modified_spherical_bessel_i(708.9, 3);
    for (double value : v) EXPECT_TRUE(std::isfinite(value));
    // i_1/i_0 = coth x - 1/x, and coth(708.9) is 1 to double precision, so the ratio is 1 -
    // 1/708.9.
    EXPECT_NEAR(v[1] / v[0], 1.0 - 1.0 / 708.9, 1e-12);
}

TEST(ComplexSphericalHarmonics, ClosedFormsUpToDegreeTwo) {
    const double x = 0.3;
    const double y = -1.1;
    const double z = 0.7;
    const double r = std::sqrt(x * x + y * y + z * z);
    const double ct = z / r;
    const double st = std::sqrt(1.0 - ct * ct);
    // e = e^{i phi}; negative orders use its conjugate and odd positive orders carry a minus sign.
    const std::complex<double> e(std::cos(std::atan2(y, x)), std::sin(std::atan2(y, x)));
    const std::vector<Complex> Y = complex_spherical_harmonics(x, y, z, 2);
    const double pi = M_PI;
    // Laid out as expected[l][m + l], zero-padded beyond the 2l + 1 entries of each degree.
    const std::complex<double> expected[3][5] = {
        {0.5 / std::sqrt(pi)},
        {std::sqrt(3.0 / (8 * pi)) * st * std::conj(e), std::sqrt(3.0 / (4 * pi)) * ct,
         -std::sqrt(3.0 / (8 * pi)) * st * e},
        {std::sqrt(15.0 / (32 * pi)) * st * st * std::conj(e * e),
         std::sqrt(15.0 / (8 * pi)) * st * ct * std::conj(e),
         std::sqrt(5.0 / (16 * pi)) * (3 * ct * ct - 1),
         -std::sqrt(15.0 / (8 * pi)) * st * ct * e, std::sqrt(15.0 / (32 * pi)) * st * st * e * e}};
    for (int l = 0; l <= 2; ++l)
        for (int m = -l; m <= l; ++m)
            EXPECT_NEAR(std::abs(at(Y, l, m) - expected[l][m + l]), 0.0, 1e-14) << l << "," << m;
}

TEST(ComplexSphericalHarmonics, ZeroVectorAndNormalisation) {
    const std::vector<Complex> zero = complex_spherical_harmonics(0.0, 0.0, 0.0, 3);
    // At the zero vector the degree-0 entry is the constant shown, and every other entry must have
    // re + im equal to zero.
    EXPECT_EQ(zero[0].re, 0.28209479177387814);
    for (std::size_t i = 1; i < zero.size(); ++i) EXPECT_EQ(zero[i].re + zero[i].im, 0.0);
    // Addition theorem: sum_m |Y(l, m)|^2 = (2l + 1) / 4 pi.
    const std::vector<Complex> Y = complex_spherical_harmonics(-0.4, 0.2, -2.0, 8);
    for (int l = 0; l <= 8; ++l) {
        double sum = 0.0;
        for (int m = -l; m <= l; ++m) sum += std::norm(at(Y, l, m));
        EXPECT_NEAR(sum, (2 * l + 1) / (4 * M_PI), 1e-13) << l;
    }
}

namespace {

// i_l(x) = x^l / (2l + 1)!! sum_k (x^2 / 2)^k / (k! (2l + 3)(2l + 5) .. (2l + 2k + 1)),
// all terms positive, in long double.
long double bessel_series(long double x, int l) {
    long double lead = 1.0L;
    // lead = x^l / (2l + 1)!!, built one factor at a time so no large power or factorial is
    // formed.
    for (int j = 1; j <= l; ++j) lead *= x / (2.0L * j + 1.0L);
    long double term = 1.0L;
    long double sum = 1.0L;
    // Each term is the previous one times (x^2/2) / (k (2l + 2k + 1)); for l = 0 the first is
    // x^2/6, as in sinh(x)/x = 1 + x^2/6 + ... The loop stops once a term falls below 1e-22 of the
    // sum, or after 4000 terms.
    for (int k = 1; k < 4000 && term > 1e-22L * sum; ++k) {
        term *= (x * x / 2.0L) / (k * (2.0L * l + 2.0L * k + 1.0L));
        sum += term;
    }
    return lead * sum;
}

}  // namespace

TEST(ModifiedSphericalBessel, RatiosAreExactWhereTheRecursionIsNot) {
    const int L = 92;
    std::vector<double> v(L + 1);
    for (double x : {1.0, 1.0000001, 2.5, 17.0, 91.0, 300.0}) {
        // Fills v[0..L] in place, so v must hold L + 1 values.
        modified_spherical_bessel_i_by_ratios(x, L, v.data());
        for (int l = 0; l <= L; ++l) {
            const long double want = bessel_series(x, l);
            // Relative error at every degree up to 92, including 1.0000001 just above the switch,
            // where i_92 is far below i_0.
            EXPECT_NEAR(static_cast<double>((v[l] - want) / want), 0.0, 2e-14) << x << " " << l;
        }
    }
}

TEST(ModifiedSphericalBessel, TheBoundCoversTheRecursionsError) {
    const int L = 20;
    std::vector<double> v(L + 1);
    for (double x : {0.5, 1.0, 1.3, 4.0, 30.0}) {
        // Returns the bound and writes into v exactly the values modified_spherical_bessel_i
        // gives.
        const double bound = modified_spherical_bessel_i_bounded(x, L, v.data());
        EXPECT_EQ(v, modified_spherical_bessel_i(x, L)) << x;
        if (x < 1.0) {
            EXPECT_EQ(bound, 0.0);  // the series branch
            continue;
        }
        double worst = 0.0;
        for (int l = 0; l <= L; ++l)
            worst = std::max(worst, static_cast<double>(std::fabs(v[l] - bessel_series(x, l))));
        EXPECT_LE(worst, bound) << x;
        // At x = 1 the recursion's error at degree 20 is far above i_20 itself.
        if (x == 1.0) EXPECT_GT(worst, 1e6 * static_cast<double>(bessel_series(x, L)));
        // Above the degrees the recursion is stable: the bound stays near rounding.
        if (x == 30.0) EXPECT_LT(bound, 1e-11 * v[0]);
    }
}

TEST(ComplexSphericalHarmonics, NormalisedAtTheHighestDegrees) {
    // (l - m)! / (l + m)! is subnormal from l + m = 171 on; the closed formula in
    // long double, whose exponent reaches far beyond, is the reference.
    const int L = 92;
    // The first vector lies in the xy-plane, so cos theta = 0 and P_l^m vanishes whenever l + m is
    // odd.
    for (const auto& v : {std::vector<double>{0.6, 0.8, 0.0}, std::vector<double>{-0.4, 0.2, -2.0}}) {
        const std::vector<Complex> Y = complex_spherical_harmonics(v[0], v[1], v[2], L);
        // Reference angles in long double: ct = cos theta, st = sin theta via hypot, phi from
        // atan2.
        const long double r = std::sqrt(static_cast<long double>(v[0]) * v[0] + v[1] * v[1] + v[2] * v[2]);
        const long double ct = v[2] / r;
        const long double st = std::hypot(static_cast<long double>(v[0]), static_cast<long double>(v[1])) / r;
        const long double phi = std::atan2(v[1], v[0]);
        // P holds P_l^m for m >= 0 only, in rows of L + 1 entries; at_p returns a reference so the
        // recurrences can write through it.
        std::vector<long double> P((L + 1) * (L + 1), 0.0L);
        auto at_p = [&](int l, int m) -> long double& { return P[l * (L + 1) + m]; };
        at_p(0, 0) = 1.0L;
        // Diagonal P_j^j = -(2j - 1) sin theta P_{j-1}^{j-1}; the minus sign gives the
        // Condon-Shortley phase.
        for (int j = 1; j <= L; ++j) at_p(j, j) = -(2.0L * j - 1.0L) * st * at_p(j - 1, j - 1);
        for (int m = 0; m < L; ++m) {
            // P_{m+1}^m comes from the diagonal, then the three-term recurrence in l fills each
            // column m.
            at_p(m + 1, m) = (2.0L * m + 1.0L) * ct * at_p(m, m);
            for (int l = m + 2; l <= L; ++l)
                at_p(l, m) = ((2.0L * l - 1.0L) * ct * at_p(l - 1, m) - (l + m - 1.0L) * at_p(l - 2, m)) /
                             (l - m);
        }
        for (int l = 80; l <= L; ++l) {
            // sqrt((2l + 1)/4pi) bounds |Y_lm|, so errors are measured against it rather than
            // against entries that may be tiny.
            const long double scale = std::sqrt((2.0L * l + 1.0L) / (4.0L * 3.14159265358979323846L));
            double sum = 0.0;
            for (int m = 0; m <= l; ++m) {
                // The factorial ratio is a difference of lgamma values exponentiated in long
                // double, reaching l + m = 184.
                const long double k =
                    std::sqrt(std::exp(std::lgamma(l - m + 1.0L) - std::lgamma(l + m + 1.0L)) *
                              ((2.0L * l + 1.0L) / (4.0L * 3.14159265358979323846L)));
                const long double h = k * at_p(l, m);
                const std::complex<double> got = at(Y, l, m);
                EXPECT_NEAR(static_cast<double>((got.real() - std::cos(m * phi) * h) / scale), 0.0, 1e-12)
                    << l << "," << m;
                EXPECT_NEAR(static_cast<double>((got.imag() - std::sin(m * phi) * h) / scale), 0.0, 1e-12)
                    << l << "," << m;
            }
            for (int m = -l; m <= l; ++m) sum += std::norm(at(Y, l, m));
            // Addition theorem per degree, checked as a ratio to (2l + 1)/4pi.
            EXPECT_NEAR(sum / ((2 * l + 1) / (4 * M_PI)), 1.0, 1e-12) << l;
        }
    }
}
