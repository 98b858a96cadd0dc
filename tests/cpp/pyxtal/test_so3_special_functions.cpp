#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "functions/pyxtal/so3_special_functions.hpp"

using namespace korvane;

namespace {

double i0(double x) { return std::sinh(x) / x; }
double i1(double x) { return (x * std::cosh(x) - std::sinh(x)) / (x * x); }
double i2(double x) { return ((x * x + 3.0) * std::sinh(x) - 3.0 * x * std::cosh(x)) / (x * x * x); }

std::complex<double> at(const std::vector<Complex>& y, int l, int m) {
    const Complex c = y[static_cast<std::size_t>(l * (l + 1) + m)];
    return {c.re, c.im};
}

}  // namespace

TEST(ModifiedSphericalBessel, ClosedFormsOnBothBranches) {
    for (double x : {0.35, 0.8, 0.999, 1.0, 1.7, 6.0, 40.0}) {
        const std::vector<double> v = modified_spherical_bessel_i(x, 2);
        EXPECT_NEAR(v[0] / i0(x), 1.0, 1e-14) << x;
        EXPECT_NEAR(v[1] / i1(x), 1.0, 1e-12) << x;
        EXPECT_NEAR(v[2] / i2(x), 1.0, 1e-10) << x;
        EXPECT_EQ(modified_spherical_bessel_i(-x, 2), v);
    }
    EXPECT_EQ(modified_spherical_bessel_i(1.0, 0)[0], std::sinh(1.0));
}

TEST(ModifiedSphericalBessel, SmallArgumentsFollowTheLeadingTerm) {
    // i_l(x) ~ x^l / (2l + 1)!! for small x.
    const double x = 1e-3;
    const std::vector<double> v = modified_spherical_bessel_i(x, 4);
    const double double_factorial[] = {1.0, 3.0, 15.0, 105.0, 945.0};
    for (int l = 0; l <= 4; ++l)
        EXPECT_NEAR(v[l] / (std::pow(x, l) / double_factorial[l]), 1.0, 1e-6) << l;
    const std::vector<double> zero = modified_spherical_bessel_i(0.0, 2);
    EXPECT_NEAR(zero[0], 1.0, 1e-15);
    EXPECT_LT(zero[1], 1e-307);
    EXPECT_LT(zero[2], 1e-307);
}

TEST(ModifiedSphericalBessel, FiniteJustBelowTheRefusedRange) {
    // cosh(x) x overflows here although i_1(x) does not.
    const std::vector<double> v = modified_spherical_bessel_i(708.9, 3);
    for (double value : v) EXPECT_TRUE(std::isfinite(value));
    EXPECT_NEAR(v[1] / v[0], 1.0 - 1.0 / 708.9, 1e-12);
}

TEST(ComplexSphericalHarmonics, ClosedFormsUpToDegreeTwo) {
    const double x = 0.3;
    const double y = -1.1;
    const double z = 0.7;
    const double r = std::sqrt(x * x + y * y + z * z);
    const double ct = z / r;
    const double st = std::sqrt(1.0 - ct * ct);
    const std::complex<double> e(std::cos(std::atan2(y, x)), std::sin(std::atan2(y, x)));
    const std::vector<Complex> Y = complex_spherical_harmonics(x, y, z, 2);
    const double pi = M_PI;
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
