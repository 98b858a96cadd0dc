#include "calculators/atom_centred/c00ps/c00ps_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/gauss_legendre.hpp"

namespace korvane {

namespace {

constexpr double kGridStart = 0.39279908169872413;  // pi/8 + 1e-4
constexpr double kGridStep = 0.39269908169872414;   // pi/8

// The largest zero z whose norm the 240-point rule gives to about 1e-15: above
// z = 405 the oscillation of j_l(z t)^2 t^2 outgrows it (1e-10 off at z = 424).
constexpr double kQuadratureLargestZero = 400.0;

// x^l / (2l + 1)!! (1 - x^2 / (2 (2l + 3))), exact to rounding for |x| < 1e-4.
double bessel_small_argument(std::int32_t l, double x) {
    const double y = x * x;
    if (l == 0) return (1.0 - y / 6.0) + (y * y) / 120.0;
    double d = 1.0;
    for (std::int64_t i = 1; i <= l; ++i) d *= static_cast<double>(2 * i + 1);
    const double t = l == 2 ? y : std::pow(x, static_cast<double>(l));
    return t / d * (1.0 - y / ((2.0 * l + 3.0) * 2.0));
}

// j_0 and j_1 in closed form, then j_(i+1) = (2i + 1) j_i / x - j_(i-1). Stable
// for |x| >= l, where the recurrence runs below the turning point.
double bessel_upward(std::int32_t l, double x) {
    const double y = x * x;
    const double sin_x = std::sin(x);
    const double j0 = sin_x / x;
    if (l == 0) return j0;
    const double j1 = sin_x / y - std::cos(x) / x;
    if (l == 1) return j1;
    double previous = j0;
    double current = j1;
    for (std::int32_t i = 1; i < l; ++i) {
        const double next = (static_cast<double>(2 * static_cast<std::int64_t>(i) + 1) * current) / x - previous;
        previous = current;
        current = next;
    }
    return current;
}

// Miller's downward recurrence for 0 < x < l: from an arbitrary start far above
// l the recurrence converges to the decaying solution, which is then scaled to
// the closed form of j_0 or j_1, whichever is larger (they never vanish
// together). Values are rescaled by exact powers of two to stay finite.
double bessel_downward(std::int32_t l, double x) {
    const std::int64_t top = static_cast<std::int64_t>(l) + l / 2 + 40;
    constexpr double kLarge = 0x1p800;
    double above = 0.0;  // j_(i+1)
    double current = 1.0;  // j_i, from i = top
    double at_l = 0.0;
    for (std::int64_t i = top; i >= 1; --i) {
        const double below = (static_cast<double>(2 * i + 1) / x) * current - above;
        above = current;
        current = below;
        if (i - 1 == l) at_l = current;
        if (std::fabs(current) > kLarge) {
            current = std::ldexp(current, -800);
            above = std::ldexp(above, -800);
            at_l = std::ldexp(at_l, -800);
        }
    }
    const double j1 = above;
    const double j0 = current;
    const double exact0 = std::sin(x) / x;
    const double exact1 = std::sin(x) / (x * x) - std::cos(x) / x;
    const double scale = std::fabs(exact0) >= std::fabs(exact1) ? exact0 / j0 : exact1 / j1;
    return at_l * scale;
}

}  // namespace

double spherical_bessel_j(std::int32_t l, double x) {
    const double ax = std::fabs(x);
    if (ax < 1e-4) return bessel_small_argument(l, x);
    if (ax < static_cast<double>(l)) {
        const double value = bessel_downward(l, ax);
        return (x < 0.0 && l % 2 == 1) ? -value : value;
    }
    return bessel_upward(l, x);
}

void legendre_p_all(std::int32_t l_max, double x, double* out) {
    out[0] = 1.0;
    if (l_max == 0) return;
    if (x > 1.0) x = 1.0;
    if (x < -1.0) x = -1.0;
    out[1] = x;
    for (std::int32_t i = 1; i < l_max; ++i) {
        const double di = static_cast<double>(i);
        out[i + 1] = ((2.0 * di + 1.0) * x * out[i] - di * out[i - 1]) / (di + 1.0);
    }
}

double legendre_p(std::int32_t l, double x) {
    if (l == 0) return 1.0;
    if (x > 1.0) x = 1.0;
    if (x < -1.0) x = -1.0;
    double previous = 1.0;
    double current = x;
    for (std::int32_t i = 1; i < l; ++i) {
        const double di = static_cast<double>(i);
        const double next = ((2.0 * di + 1.0) * x * current - di * previous) / (di + 1.0);
        previous = current;
        current = next;
    }
    return current;
}

namespace {

GaussLegendre240 make_gauss_legendre_240() {
    GaussLegendre240 rule{};
    gauss_legendre_rule(240, 3e-14, rule.nodes.data(), rule.weights.data());
    return rule;
}

// The first n_radial zeros of j_l below (l + 8 + n_radial) pi: a sign change
// between grid points pi/8 apart is bisected 64 times. Zeros of j_l lie
// above x = l, so sign changes below it are not looked for.
std::vector<double> bessel_zeros(std::int32_t l, std::int32_t n_radial) {
    std::vector<double> zeros;
    const std::int64_t periods = checked_add<std::overflow_error>(
        checked_add<std::overflow_error>(l, 8, "C00PS-MLFF zero scan range overflows"), n_radial,
        "C00PS-MLFF zero scan range overflows");
    const double limit = static_cast<double>(periods) * kPi;
    const double first_zero_bound = static_cast<double>(l);
    const auto wanted = static_cast<std::size_t>(n_radial);
    double e = spherical_bessel_j(l, 1e-4);
    double g = kGridStart;
    while (limit > g && zeros.size() < wanted) {
        const double w = spherical_bessel_j(l, g);
        if (g > first_zero_bound && (e == 0.0 || w * e < 0.0)) {
            double lo = g - kGridStep;
            double hi = g;
            for (int step = 0; step < 64; ++step) {
                const double mid = (hi + lo) * 0.5;
                if (spherical_bessel_j(l, lo) * spherical_bessel_j(l, mid) > 0.0)
                    lo = mid;
                else
                    hi = mid;
            }
            zeros.push_back((hi + lo) * 0.5);
        }
        g = g + kGridStep;
        e = w;
    }
    if (zeros.size() < wanted)
        throw std::runtime_error("could not construct C00PS-MLFF radial basis zeros");
    return zeros;
}

}  // namespace

const GaussLegendre240& gauss_legendre_240() {
    static const GaussLegendre240 rule = make_gauss_legendre_240();
    return rule;
}

C00psRadialBasis build_c00ps_radial_basis(const C00PSMlffOptions& options) {
    const std::int64_t degrees = checked_add<std::overflow_error>(
        options.l_max, 1, "C00PS-MLFF degree count overflows");
    C00psRadialBasis basis;
    basis.zeros.resize(static_cast<std::size_t>(degrees));
    basis.norms.resize(static_cast<std::size_t>(degrees));
    basis.counts.resize(static_cast<std::size_t>(degrees));
    for (std::int64_t l = 0; l < degrees; ++l)
        basis.zeros[static_cast<std::size_t>(l)] =
            bessel_zeros(static_cast<std::int32_t>(l), options.n_radial);

    // Every degree keeps the zeros up to the smallest of the degrees' largest
    // zeros (n_radial pi, that of j_0, with exact zeros).
    double limit = basis.zeros[0].back();
    for (const std::vector<double>& z : basis.zeros) limit = std::min(limit, z.back());
    for (std::size_t l = 0; l < basis.zeros.size(); ++l) {
        const std::vector<double>& z = basis.zeros[l];
        const auto kept = std::count_if(z.begin(), z.end(), [&](double v) { return !(v > limit); });
        basis.counts[l] = static_cast<std::int32_t>(std::max<std::ptrdiff_t>(kept, 1));
    }

    // norm_lk^2 = integral over [0, r_cut] of j_l(z r / r_cut)^2 r^2 dr, by the
    // 240-point rule while it resolves the oscillation of the integrand; above
    // that, its value at a zero of j_l: r_cut^3 j_(l+1)(z)^2 / 2.
    const GaussLegendre240& rule = gauss_legendre_240();
    const double rc = options.r_cut;
    const double half = rc * 0.5;
    for (std::size_t l = 0; l < basis.zeros.size(); ++l) {
        std::vector<double>& norms = basis.norms[l];
        norms.resize(static_cast<std::size_t>(basis.counts[l]));
        for (std::size_t k = 0; k < norms.size(); ++k) {
            const double z = basis.zeros[l][k];
            if (z > kQuadratureLargestZero) {
                const double next = spherical_bessel_j(static_cast<std::int32_t>(l) + 1, z);
                norms[k] = rc * std::sqrt(rc * 0.5) * std::fabs(next);
                continue;
            }
            double sum = 0.0;
            for (std::size_t q = 0; q < rule.nodes.size(); ++q) {
                const double t = (rule.nodes[q] + 1.0) * half;
                const double J = spherical_bessel_j(static_cast<std::int32_t>(l), t * z / rc);
                sum = sum + half * rule.weights[q] * t * t * J * J;
            }
            norms[k] = std::sqrt(sum);
        }
    }
    return basis;
}

double c00ps_cutoff(const C00PSMlffOptions& options, double r) {
    const double rc = options.r_cut;
    if (r > rc) return 0.0;
    switch (options.cutoff_function) {
        case 0:
            return (std::cos(r * kPi / rc) + 1.0) * 0.5;
        case 1: {
            const double y = r * 4.0 / rc - 3.0;
            if (y < -1.0) return 1.0;
            if (y < 1.0) return ((y * y * y - y * 3.0) + 2.0) * 0.25;
            return 0.0;
        }
        case 2:
        case 3: {
            const double ri = rc > 0.5 ? rc - 0.5 : rc * 0.5;
            double fc = 1.0;
            if (r > ri) {
                const double outer = rc * rc - r * r;
                fc = ((r * r + r * r + rc * rc) - ri * 3.0 * ri) * (outer * outer) /
                     std::pow(rc * rc - ri * ri, 3.0);
            }
            // The extra decay applies inside the flat core too, keeping fc continuous.
            if (options.cutoff_function == 3) fc = fc / (std::pow(r * 0.5, 7.0) + 1.0);
            return fc;
        }
        default:
            throw std::invalid_argument("unknown C00PS-MLFF cutoff function");
    }
}

double c00ps_radial_function(const C00PSMlffOptions& options,
                             const std::vector<std::vector<double>>& zeros,
                             const std::vector<std::vector<double>>& norms, std::int32_t l,
                             std::int32_t k, double r) {
    const auto degree = static_cast<std::size_t>(l);
    const auto index = static_cast<std::size_t>(k);
    const double J = spherical_bessel_j(l, r * zeros[degree][index] / options.r_cut);
    const double fc = c00ps_cutoff(options, r);
    return fc * J / norms[degree][index];
}

}  // namespace korvane
