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

}  // namespace korvane
