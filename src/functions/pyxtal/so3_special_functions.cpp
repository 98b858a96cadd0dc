#include "functions/pyxtal/so3_special_functions.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "core/log_gamma.hpp"

namespace korvane {

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;

}  // namespace

void complex_spherical_harmonics(double x, double y, double z, std::int32_t L, Complex* out,
                                 double* legendre) {
    const auto width = static_cast<std::size_t>(L) + 1;
    for (std::size_t i = 0; i < width * width; ++i) out[i] = Complex{};
    const double rho = std::sqrt((x * x + y * y) + z * z);
    if (rho <= 2.220446049250313e-16) {
        out[0] = Complex{0.5 / std::sqrt(kPi), 0.0};
        return;
    }
    const double phi = std::atan2(y, x);
    const double st = std::hypot(x, y) / rho;
    const double ct = z / rho;

    auto P = [&](std::int32_t l, std::int32_t m) -> double& {
        return legendre[static_cast<std::size_t>(l) * width + static_cast<std::size_t>(m)];
    };
    P(0, 0) = 1.0;
    for (std::int32_t j = 1; j <= L; ++j)
        P(j, j) = (-static_cast<double>((j + j) - 1) * st) * P(j - 1, j - 1);
    for (std::int32_t m = 0; m < L; ++m) {
        P(m + 1, m) = (static_cast<double>((m + m) + 1) * ct) * P(m, m);
        for (std::int32_t l = m + 2; l <= L; ++l)
            P(l, m) = (((static_cast<double>((l + l) - 1) * ct) * P(l - 1, m)) -
                       static_cast<double>((l + m) - 1) * P(l - 2, m)) /
                      static_cast<double>(l - m);
    }

    for (std::int32_t l = 0; l <= L; ++l) {
        const std::size_t row = static_cast<std::size_t>(l) * static_cast<std::size_t>(l + 1);
        for (std::int32_t m = 0; m <= l; ++m) {
            const double k = std::sqrt(std::exp(log_gamma(static_cast<double>((l - m) + 1)) -
                                                 log_gamma(static_cast<double>((m + l) + 1))) *
                                        (static_cast<double>((l + l) + 1) / kFourPi));
            const double h = k * P(l, m);
            const double angle = static_cast<double>(m) * phi;
            const double re = std::cos(angle) * h;
            const double im = std::sin(angle) * h;
            out[row + static_cast<std::size_t>(m)] = Complex{re, im};
            if (m > 0) {
                const double sign = (m % 2 == 1) ? -1.0 : 1.0;
                out[row - static_cast<std::size_t>(m)] = Complex{re * sign, (-im) * sign};
            }
        }
    }
}

std::vector<Complex> complex_spherical_harmonics(double x, double y, double z, std::int32_t L) {
    const auto width = static_cast<std::size_t>(L) + 1;
    std::vector<Complex> out(width * width);
    std::vector<double> legendre(width * width);
    complex_spherical_harmonics(x, y, z, L, out.data(), legendre.data());
    return out;
}

void modified_spherical_bessel_i(double x, std::int32_t L, double* out) {
    const double ax = std::fabs(x);
    for (std::int32_t l = 0; l <= L; ++l) out[l] = 0.0;
    if (ax < 1.0) {
        const double log_x = std::log(std::fmax(ax, kSmallestNormal));
        const double log_pi = std::log(kPi);
        const double log_2 = std::log(2.0);
        const double x2 = ax * ax;
        for (std::int32_t l = 0; l <= L; ++l) {
            const double dl = static_cast<double>(l);
            double term = std::exp(((log_x * dl + 0.5 * log_pi) - log_2 * (dl + 1.0)) -
                                   log_gamma(dl + 1.5));
            double sum = term;
            for (std::int32_t k = 0; k < 80; ++k) {
                term = (x2 / ((static_cast<double>(l + k) + 1.5) * static_cast<double>((k + 1) * 4))) *
                       term;
                sum = sum + term;
                if (std::fabs(sum) * 1e-16 >= std::fabs(term)) break;
            }
            out[l] = sum;
        }
        return;
    }
    const double sh = std::sinh(ax);
    out[0] = sh / ax;
    if (L < 1) return;
    const double ch = std::cosh(ax);
    double scaled = ch * ax;
    // Just below the refused range cosh(x) x overflows although i_1 is finite.
    out[1] = std::isinf(scaled) ? (ch - sh / ax) / ax : (scaled - sh) / (ax * ax);
    for (std::int32_t l = 1; l < L; ++l)
        out[l + 1] = out[l - 1] - out[l] * (static_cast<double>((l + l) + 1) / ax);
}

std::vector<double> modified_spherical_bessel_i(double x, std::int32_t L) {
    std::vector<double> out(static_cast<std::size_t>(L) + 1);
    modified_spherical_bessel_i(x, L, out.data());
    return out;
}

}  // namespace korvane
