#include "functions/pyxtal/so3_special_functions.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"
#include "core/log_gamma.hpp"

namespace korvane {

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kEpsilon = 2.220446049250313e-16;

double factorial_ratio(std::int32_t l, std::int32_t m) {
    return std::exp(log_gamma(static_cast<double>((l - m) + 1)) -
                    log_gamma(static_cast<double>((m + l) + 1)));
}

// K(l, m) = sqrt((l - m)! / (l + m)! (2l + 1) / 4 pi).
double factorial_ratio_norm(std::int32_t l, std::int32_t m) {
    return std::sqrt(factorial_ratio(l, m) * (static_cast<double>((l + l) + 1) / kFourPi));
}

// Smallest m whose (L - m)! / (L + m)! is subnormal (L + 1 when none is, for
// L up to 85): there K loses bits and then vanishes while P(L, m) is finite.
std::int32_t first_normalised_order(std::int32_t L) {
    // (L - m)! / (L + m)! >= 1 / (2L)!, normal up to 2L = 170.
    if (L + L <= 170) return L + 1;
    std::int32_t m = L + 1;
    while (m > 0 && factorial_ratio(L, m - 1) < kSmallestNormal) --m;
    return m;
}

// K(l, m) P(l, m) for m >= m0 into P's slots, without forming K or P:
// Q(m, m) = -sqrt((2m + 1) / 2m) st Q(m - 1, m - 1) from Q(0, 0) = 1 / sqrt(4 pi),
// Q(m + 1, m) = sqrt(2m + 3) ct Q(m, m), and for l >= m + 2
// Q(l, m) = a (ct Q(l - 1, m) - b Q(l - 2, m)), a = sqrt((4l^2 - 1) / (l^2 - m^2)),
// b = sqrt(((l - 1)^2 - m^2) / (4 (l - 1)^2 - 1)).
void normalised_legendre(double st, double ct, std::int32_t L, std::int32_t m0,
                         double* legendre) {
    const auto width = static_cast<std::size_t>(L) + 1;
    auto Q = [&](std::int32_t l, std::int32_t m) -> double& {
        return legendre[static_cast<std::size_t>(l) * width + static_cast<std::size_t>(m)];
    };
    double diagonal = 1.0 / std::sqrt(kFourPi);
    for (std::int32_t m = 1; m <= L; ++m) {
        const double dm = static_cast<double>(m);
        diagonal = -std::sqrt((dm + dm + 1.0) / (dm + dm)) * st * diagonal;
        if (m < m0) continue;
        Q(m, m) = diagonal;
        if (m == L) break;
        Q(m + 1, m) = std::sqrt(dm + dm + 3.0) * ct * diagonal;
        for (std::int32_t l = m + 2; l <= L; ++l) {
            const double dl = static_cast<double>(l);
            const double a = std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm));
            const double b = std::sqrt(((dl - 1.0) * (dl - 1.0) - dm * dm) /
                                       (4.0 * (dl - 1.0) * (dl - 1.0) - 1.0));
            Q(l, m) = a * (ct * Q(l - 1, m) - b * Q(l - 2, m));
        }
    }
}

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

    // (l - m)! / (l + m)! falls with l and m; from the first order m whose ratio
    // at degree L is subnormal on, K P comes from normalised recurrences instead.
    const std::int32_t first_normalised = first_normalised_order(L);
    if (first_normalised <= L) normalised_legendre(st, ct, L, first_normalised, legendre);

    for (std::int32_t l = 0; l <= L; ++l) {
        const std::size_t row = static_cast<std::size_t>(l) * static_cast<std::size_t>(l + 1);
        for (std::int32_t m = 0; m <= l; ++m) {
            double h = P(l, m);
            if (m < first_normalised) h = factorial_ratio_norm(l, m) * h;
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

namespace {

// |x| < 1: the power series per degree.
void bessel_i_series(double ax, std::int32_t L, double* out) {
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
}

// |x| >= 1: i_0 and i_1 from sinh and cosh.
void bessel_i_start(double ax, std::int32_t L, double* out) {
    const double sh = std::sinh(ax);
    out[0] = sh / ax;
    if (L < 1) return;
    const double ch = std::cosh(ax);
    double scaled = ch * ax;
    // Just below the refused range cosh(x) x overflows although i_1 is finite.
    out[1] = std::isinf(scaled) ? (ch - sh / ax) / ax : (scaled - sh) / (ax * ax);
}

}  // namespace

void modified_spherical_bessel_i(double x, std::int32_t L, double* out) {
    const double ax = std::fabs(x);
    for (std::int32_t l = 0; l <= L; ++l) out[l] = 0.0;
    if (ax < 1.0) {
        bessel_i_series(ax, L, out);
        return;
    }
    bessel_i_start(ax, L, out);
    for (std::int32_t l = 1; l < L; ++l)
        out[l + 1] = out[l - 1] - out[l] * (static_cast<double>((l + l) + 1) / ax);
}

double modified_spherical_bessel_i_bounded(double x, std::int32_t L, double* out) {
    const double ax = std::fabs(x);
    for (std::int32_t l = 0; l <= L; ++l) out[l] = 0.0;
    if (ax < 1.0) {
        bessel_i_series(ax, L, out);
        return 0.0;
    }
    bessel_i_start(ax, L, out);
    // e_0, e_1 bound the rounding of sinh, cosh and of the cancelling
    // difference, (cosh x x + sinh x) / x^2 = i_1 + 2 i_0 / x; each step
    // i_(l+1) = i_(l-1) - q, q = i_l (2l + 1) / x, carries
    // e_(l+1) = e_(l-1) + e_l (2l + 1) / x plus its own rounding.
    double e_prev = (2.0 * kEpsilon) * out[0];
    if (L < 1) return e_prev;
    double e_cur = (3.0 * kEpsilon) * (out[1] + (out[0] + out[0]) / ax);
    double worst = std::max(e_prev, e_cur);
    for (std::int32_t l = 1; l < L; ++l) {
        const double factor = static_cast<double>((l + l) + 1) / ax;
        out[l + 1] = out[l - 1] - out[l] * factor;
        const double q = std::fabs(out[l]) * factor;
        const double e_next =
            (e_prev + e_cur * factor) + kEpsilon * (std::fabs(out[l - 1]) + (q + q));
        e_prev = e_cur;
        e_cur = e_next;
        worst = std::max(worst, e_cur);
    }
    return worst;
}

void modified_spherical_bessel_i_by_ratios(double x, std::int32_t L, double* out) {
    const double ax = std::fabs(x);
    // rho_l = i_l / i_(l-1) = x / (2l + 1 + x rho_(l+1)) from rho = 0 at 30
    // degrees above max(L, x): each step down multiplies the start's error by
    // rho_l^2 < 0.2 there. The ratios wait in out[1 .. L].
    const std::int32_t top = std::max(L, static_cast<std::int32_t>(std::min(ax, 1e6))) + 30;
    double rho = 0.0;
    for (std::int32_t l = top; l >= 1; --l) {
        rho = ax / (static_cast<double>((l + l) + 1) + ax * rho);
        if (l <= L) out[l] = rho;
    }
    out[0] = std::sinh(ax) / ax;
    for (std::int32_t l = 1; l <= L; ++l) out[l] = out[l - 1] * out[l];
}

std::vector<double> modified_spherical_bessel_i(double x, std::int32_t L) {
    std::vector<double> out(static_cast<std::size_t>(L) + 1);
    modified_spherical_bessel_i(x, L, out.data());
    return out;
}

}  // namespace korvane
