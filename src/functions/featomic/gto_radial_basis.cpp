#include "functions/featomic/gto_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/quad_double_functions.hpp"
#include "core/recent_values.hpp"
#include "core/symmetric_jacobi_inverse_sqrt.hpp"
#include "functions/featomic/featomic_parameters.hpp"
#include "functions/featomic/hypergeometric.hpp"

namespace korvane {

namespace {

// Gamma(m / 2) for m >= 1: (m/2 - 1)! or sqrt(pi) (1/2)(3/2)...((m-2)/2).
QuadDouble quad_gamma_half(std::int32_t m) {
    QuadDouble g(m % 2 == 0 ? 1.0 : 0.0);
    if (m % 2 != 0) g = quad_sqrt(quad_pi());
    for (std::int32_t k = m % 2 == 0 ? 2 : 1; k + 2 <= m; k += 2) g = g * (0.5 * k);
    return g;
}

QuadDouble quad_power(const QuadDouble& x, std::int32_t k) {
    QuadDouble p(1.0);
    for (std::int32_t i = 0; i < k; ++i) p = p * x;
    return p;
}

// The overlap below formed in quad-double precision from the same widths.
QuadSquareMatrix exact_gto_overlap(const std::vector<double>& widths) {
    const auto count = static_cast<std::int32_t>(widths.size());
    QuadSquareMatrix s(count);
    const QuadDouble one(1.0);
    for (std::int32_t j = 0; j < count; ++j)
        for (std::int32_t k = j; k < count; ++k) {
            const QuadDouble sj(widths[static_cast<std::size_t>(j)]);
            const QuadDouble sk(widths[static_cast<std::size_t>(k)]);
            const std::int32_t twice_t = j + k + 3;
            const QuadDouble a = quad_divide(QuadDouble(0.5), sk * sk) + quad_divide(QuadDouble(0.5), sj * sj);
            QuadDouble a_t = quad_power(a, twice_t / 2);  // a^t
            if (twice_t % 2 != 0) a_t = a_t * quad_sqrt(a);
            const QuadDouble p = sk * sj;
            const QuadDouble denominator = a_t * quad_power(sj, j) * quad_power(sk, k) * p *
                                           quad_sqrt(p) *
                                           quad_sqrt(quad_gamma_half(2 * j + 3) * quad_gamma_half(2 * k + 3));
            s.at(j, k) = s.at(k, j) = quad_divide(quad_gamma_half(twice_t), denominator);
        }
    return s;
}

// W by widths, shared by the channels and threads that build the same basis.
std::vector<double> gto_inverse_sqrt_overlap(SquareMatrix s, const std::vector<double>& widths) {
    static RecentValues<std::vector<double>, std::vector<double>> kept(8);
    return kept.get(widths, [&] {
        return symmetric_jacobi_inverse_sqrt(std::move(s), [&] { return exact_gto_overlap(widths); })
            .entries;
    });
}

}  // namespace

GtoRadialBasis::GtoRadialBasis(std::int32_t radial_count_, double radius_, std::int32_t l_)
    : radial_count(radial_count_), radius(radius_), l(l_), gamma_l(0.0) {
    if (radial_count < 0) throw std::invalid_argument("invalid Featomic descriptor parameters");
    const auto n_count = static_cast<std::size_t>(radial_count);
    widths.resize(n_count);
    exponents.resize(n_count);
    gamma_half.resize(n_count);
    k_scale.resize(n_count);
    std::vector<double> norms(n_count), gamma_n(n_count);
    const double sqrt2 = std::sqrt(2.0);
    for (std::int32_t n = 0; n < radial_count; ++n) {
        const auto i = static_cast<std::size_t>(n);
        const double sigma = (std::max(1.0, std::sqrt(static_cast<double>(n))) * radius) /
                             static_cast<double>(radial_count);
        widths[i] = sigma;
        exponents[i] = 1.0 / ((sigma + sigma) * sigma);
        const auto twice_c = (static_cast<std::int64_t>(n) + l) + 3;
        gamma_half[i] = checked_tgamma(static_cast<double>(twice_c) * 0.5);
        k_scale[i] = std::pow(sigma, n + 3) * std::pow(sqrt2, n);
        gamma_n[i] = checked_tgamma(n + 1.5);
        // sigma^(2n+3) is the smallest (or, above 1, the largest) power the norms and
        // overlaps form; outside the normal range they lose every digit. (A NaN
        // radius, refused by the parameter check, is left to the caller.)
        const double power = std::pow(sigma, 2 * static_cast<double>(n) + 3);
        if (power < std::numeric_limits<double>::min() || power > std::numeric_limits<double>::max())
            throw std::invalid_argument("invalid Featomic descriptor parameters");
        norms[i] = std::sqrt(2.0 / (power * gamma_n[i]));
    }
    gamma_l = checked_tgamma(l + 1.5);

    // Overlap of the normalised functions norm_n r^n exp(-b_n r^2); unit diagonal.
    SquareMatrix s;
    s.n = radial_count;
    s.entries.assign(n_count * n_count, 0.0);
    for (std::int32_t j = 0; j < radial_count; ++j)
        for (std::int32_t k = j; k < radial_count; ++k) {
            const double sj = widths[static_cast<std::size_t>(j)];
            const double sk = widths[static_cast<std::size_t>(k)];
            const double t = static_cast<double>(j + k + 3) / 2.0;
            const double value =
                ((std::pow(0.5 / (sk * sk) + 0.5 / (sj * sj), -t) /
                  (std::pow(sj, j) * std::pow(sk, k))) *
                 checked_tgamma(t)) /
                (std::pow(sk * sj, 1.5) * std::sqrt(gamma_n[static_cast<std::size_t>(j)] *
                                                    gamma_n[static_cast<std::size_t>(k)]));
            s.at(j, k) = value;
            s.at(k, j) = value;
        }
    const std::vector<double> w = gto_inverse_sqrt_overlap(std::move(s), widths);
    transform.resize(n_count * n_count);
    for (std::int32_t j = 0; j < radial_count; ++j)
        for (std::int32_t k = 0; k < radial_count; ++k)
            transform[static_cast<std::size_t>(j) * n_count + static_cast<std::size_t>(k)] =
                w[static_cast<std::size_t>(j) * n_count + static_cast<std::size_t>(k)] *
                norms[static_cast<std::size_t>(j)];
}

namespace {

// A positive factor of the integrals that keeps every digit.
bool in_normal_range(double x) {
    return x >= std::numeric_limits<double>::min() && x <= std::numeric_limits<double>::max();
}

// Beyond this a r^2, the sum -a r^2 + z (both about a r^2) of the large-z exponent
// would lose more than 2e-13 absolutely: it is taken as -a b_n r^2 / (a + b_n).
constexpr double kFoldedExponent = 1000.0;

}  // namespace

void GtoRadialBasis::integrals(double r, std::int32_t l_, double d, std::vector<double>& out,
                               std::vector<double>& raw) const {
    const auto n_count = static_cast<std::size_t>(radial_count);
    out.assign(n_count, 0.0);
    raw.assign(n_count, 0.0);
    const double a = 1.0 / (d * d + d * d);
    const double f = std::pow(kPi / (d * d), 0.75);
    const double q = a * r;
    // Below a width of about 1.3e-154 A pi / d^2 overflows, and a r^2 at distances
    // above about 1.9e154 d: no finite row.
    if (!(f <= std::numeric_limits<double>::max()) || !(q * r <= std::numeric_limits<double>::max()))
        throw std::invalid_argument("Featomic radial integral overflow");
    const double p = std::pow(q, l_);  // pow(0, 0) = 1
    const double e = std::exp(-r * q);
    const double log_f = std::log(f);
    const double h = log_f - q * r;
    const double beta = l_ + 1.5;
    // Where the large-z series has not converged, M comes from its power series.
    const double asymptotic_from = hyp1f1_asymptotic_threshold(l_);
    // The large-z series of every function are summed side by side below: the
    // same operations in the same order per function, without one division
    // chain waiting for the other.
    thread_local std::vector<double> series;  // per large-z function: b - a, a, z, term, sum
    thread_local std::vector<std::size_t> large;
    large.clear();
    series.clear();
    for (std::size_t n = 0; n < n_count; ++n) {
        const double big_a = a + exponents[n];
        double z = (q * q) / big_a;
        // q^2 alone overflows for widths below about 1e-77 A; z itself is about a r^2.
        if (z > std::numeric_limits<double>::max() && q <= std::numeric_limits<double>::max())
            z = q * (q / big_a);
        const double c = static_cast<double>((static_cast<std::int64_t>(n) + l_) + 3) * 0.5;
        const bool own = l_ == l;
        if (z > 30.0) {
            // -a r^2 + z = -a b_n r^2 / (a + b_n).
            const bool fold = q * r > kFoldedExponent || z <= asymptotic_from;
            const double folded = fold ? -((q * r) * exponents[n]) / big_a : 0.0;
            if (z > asymptotic_from) {
                const double lead = fold ? (((l_ * std::log(q)) + log_f) - c * std::log(big_a)) + folded
                                         : ((((l_ * std::log(q)) + h) - c * std::log(big_a)) + z);
                raw[n] = std::exp(lead + std::log(z) * (c - beta));
                large.push_back(n);
                series.insert(series.end(), {beta - c, c, z, 1.0, 1.0});
            } else {
                // f q^l Gamma(c)/Gamma(beta) A^-c e^(-a r^2 + z) (e^-z M), in one exponent.
                const double g_c = own ? gamma_half[n] : checked_tgamma(c);
                const double g_beta = own ? gamma_l : checked_tgamma(beta);
                raw[n] = std::exp(((((l_ * std::log(q)) + log_f) - c * std::log(big_a)) +
                                   std::log(g_c / g_beta)) +
                                  (folded + log_scaled_hyp1f1(c, beta, z)));
            }
        } else {
            const double g_c = own ? gamma_half[n] : checked_tgamma(c);
            const double g_beta = own ? gamma_l : checked_tgamma(beta);
            const double m = hyp1f1(c, beta, z);
            const double a_c = std::pow(big_a, -c);
            const double first = (m * (g_c / g_beta)) * a_c;
            const double second = (e * f) * p;
            if (q == 0.0 && l_ > 0) {
                raw[n] = 0.0;  // r = 0: q^l = 0
            } else if (in_normal_range(a_c) && in_normal_range(first) && in_normal_range(second)) {
                raw[n] = first * second;
            } else {
                // A^-c or q^l alone leaves the double range (very large or small
                // radii): their product as one exponential.
                const double lq = l_ == 0 ? 0.0 : l_ * std::log(q);
                raw[n] = m * std::exp(((std::log(g_c / g_beta) - c * std::log(big_a)) + lq) + h);
            }
        }
    }
    if (!large.empty()) {
        // hyp1f1_asymptotic_series(c, beta, z) for each of them.
        const std::size_t count = large.size();
        double* v = series.data();
        for (int step = 1; step <= 30; ++step)
            for (std::size_t i = 0; i < count; ++i) {
                double* x = v + 5 * i;
                x[3] = ((x[3] * ((x[0] + step) - 1.0)) * (step - x[1])) / (step * x[2]);
                x[4] += x[3];
            }
        for (std::size_t i = 0; i < count; ++i) raw[large[i]] *= v[5 * i + 4];
    }
    for (std::size_t j = 0; j < n_count; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n_count; ++k) sum += transform[k * n_count + j] * raw[k];
        out[j] = sum;
    }
}

std::vector<GtoRadialBasis> build_gto_bases(std::int32_t max_radial, std::int32_t max_angular,
                                            double radius) {
    FeatomicParameters sizes;
    sizes.max_radial = max_radial;
    const std::int32_t radial_count = featomic_radial_count(sizes);
    std::vector<GtoRadialBasis> bases;
    bases.reserve(static_cast<std::size_t>(max_angular) + 1);
    for (std::int32_t l = 0; l <= max_angular; ++l) bases.emplace_back(radial_count, radius, l);
    return bases;
}

const std::vector<GtoRadialBasis>& GtoBasisCache::bases(std::int32_t max_radial,
                                                        std::int32_t max_angular, double radius) {
    if (max_radial != max_radial_ || max_angular != max_angular_ || !(radius == radius_)) {
        // The key always describes the list: a failed rebuild leaves a key that
        // matches no request.
        max_radial_ = -1;
        max_angular_ = -1;
        radius_ = 0.0;
        bases_.clear();
        bases_ = build_gto_bases(max_radial, max_angular, radius);
        max_radial_ = max_radial;
        max_angular_ = max_angular;
        radius_ = radius;
    }
    return bases_;
}

}  // namespace korvane
