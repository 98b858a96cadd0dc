#pragma once
// Complex spherical harmonics and modified spherical Bessel functions of the
// first kind, as the SO(3) expansion evaluates them.

#include <cstdint>
#include <vector>

namespace korvane {

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

// Y(l, m) at l (l + 1) + m for l = 0 .. L, with the Condon-Shortley phase;
// Y(l, -m) = (-1)^m conj Y(l, m). A vector shorter than 2^-52 gives Y(0, 0)
// alone. `legendre` is scratch of (L + 1)^2 values.
void complex_spherical_harmonics(double x, double y, double z, std::int32_t L, Complex* out,
                                 double* legendre);
std::vector<Complex> complex_spherical_harmonics(double x, double y, double z, std::int32_t L);

// i_0(|x|) .. i_L(|x|): a power series below 1, upward recursion from 1.
void modified_spherical_bessel_i(double x, std::int32_t L, double* out);
std::vector<double> modified_spherical_bessel_i(double x, std::int32_t L);

// The same values, returning a bound of the absolute error of every i_l when
// they come from the upward recursion, 0 when they come from the series.
// The recursion multiplies the rounding of i_0 and i_1 by about
// (2l - 1)!! / x^l once l exceeds x.
double modified_spherical_bessel_i_bounded(double x, std::int32_t L, double* out);

// i_0(|x|) .. i_L(|x|), |x| >= 1, as sinh(x) / x times the ratios i_l / i_(l-1)
// of a downward recurrence: positive factors only, a few ulps per degree.
void modified_spherical_bessel_i_by_ratios(double x, std::int32_t L, double* out);

}  // namespace korvane
