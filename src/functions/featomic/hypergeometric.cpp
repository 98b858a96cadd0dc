#include "functions/featomic/hypergeometric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/log_gamma.hpp"

namespace korvane {

namespace {

// K(x) = exp(-f) M(x, b, f) for f > 0, evaluated directly.
double scaled_kummer_direct(double x, double b, double f) {
    if (f <= std::fabs(b) + 30.0 || x < 0.0) {
        double sum = 1.0, v = 1.0;
        for (int s = 1; s <= 500; ++s) {
            v = ((v * ((s + x) - 1.0)) * f) / (((s + b) - 1.0) * s);
            sum += v;
            if (sum != 0.0 && std::fabs(v / sum) < 1e-15) break;
        }
        return std::exp(-f) * sum;
    }
    // Both sides of the asymptotic expansion, 30 terms each.
    double u_sum = 1.0, u = 1.0, v_sum = 1.0, v = 1.0;
    for (int s = 1; s <= 30; ++s) {
        u = ((u * (((b - x) + s) - 1.0)) * (s - x)) / (s * f);
        u_sum += u;
        v = (((-v) * ((s + x) - 1.0)) * ((x - b) + s)) / (s * f);
        v_sum += v;
    }
    const double lgb = log_gamma(b);
    return (std::exp(lgb - log_gamma(x)) * std::pow(f, x - b)) * u_sum +
           ((std::exp((lgb - log_gamma(b - x)) - f) * std::pow(f, -x)) * std::cos(kPi * x)) * v_sum;
}

// exp(-f) M(c, b, f) for f > 8: directly below c = 2, else upwards from the
// fractional part by the three-term recurrence in the first parameter.
double scaled_kummer(double c, double b, double f) {
    if (c < 2.0) return scaled_kummer_direct(c, b, f);
    const auto m = static_cast<std::int64_t>(c);  // c >= 2 is finite here
    const double x0 = c - static_cast<double>(m);
    double previous = scaled_kummer_direct(x0, b, f);
    double current = scaled_kummer_direct(x0 + 1.0, b, f);
    for (std::int64_t i = 1; i <= m - 1; ++i) {
        const double x = x0 + static_cast<double>(i);
        const double next = (((2.0 * x - b) + f) * current + (b - x) * previous) / x;
        previous = current;
        current = next;
    }
    return current;
}

}  // namespace

double checked_tgamma(double x) {
    const double g = std::tgamma(x);
    if (!std::isfinite(g) || !(g > 0.0))
        throw std::invalid_argument("Featomic radial basis is numerically singular");
    return g;
}

double hyp1f1_asymptotic_series(double a, double b, double z) {
    double sum = 1.0, t = 1.0;
    for (int s = 1; s <= 30; ++s) {
        t = ((t * (((b - a) + s) - 1.0)) * (s - a)) / (s * z);
        sum += t;
    }
    return sum;
}

double hyp1f1_asymptotic_threshold(std::int32_t l) {
    const double dl = static_cast<double>(l);
    return std::max(30.0, (dl * dl) / 10.0 + 20.0);
}

double log_scaled_hyp1f1(double a, double b, double z) {
    // M = sum 2^e; t_i = t_(i-1) (a + i - 1) z / ((b + i - 1) i). The sum stops
    // past the largest term, once t_i is below 1e-17 of the sum and the next
    // ratio below 1/2, so that the rest is below t_i.
    double sum = 1.0, t = 1.0, e = 0.0;
    for (int i = 1; i <= 1 << 20; ++i) {
        t = ((t * ((i + a) - 1.0)) * z) / (((i + b) - 1.0) * i);
        sum += t;
        if (t <= sum * 1e-17 && (i + a) * z <= 0.5 * ((i + b) * (i + 1.0))) break;
        if (sum > 0x1p600) {
            sum *= 0x1p-600;
            t *= 0x1p-600;
            e += 600.0;
        }
    }
    // e ln 2 - z with ln 2 split: e times its leading 32 bits is exact.
    const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    return std::log(sum) + ((e * ln2_hi - z) + e * ln2_lo);
}

double hyp1f1(double a, double b, double z) {
    if (z < 0.0) {
        const double f = -z;
        const double c = b - a;
        const double rc = std::round(c);
        if (c <= 0.0 && std::fabs(c - rc) <= 1e-12 && fits_integer<std::int64_t>(-rc)) {
            // Kummer's transformation: exp(z) M(b - a, b, -z), a terminating series.
            const auto n = static_cast<std::int64_t>(-rc);
            double sum = 1.0, u = 1.0;
            for (std::int64_t i = 1; i <= n; ++i) {
                u = ((u * static_cast<double>(i - n - 1)) * f) /
                    ((static_cast<double>(i) + b - 1.0) * static_cast<double>(i));
                sum += u;
            }
            return std::exp(z) * sum;
        }
        if (f > 8.0) return scaled_kummer(c, b, f);
    }
    double sum = 1.0, t = 1.0;
    for (int i = 1; i <= 9999; ++i) {
        t = ((t * ((i + a) - 1.0)) * z) / (((i + b) - 1.0) * i);
        sum += t;
        if (std::fabs(sum) * 2e-15 >= std::fabs(t)) return sum;
        if (!std::isfinite(sum)) throw std::invalid_argument("Featomic radial integral overflow");
    }
    return sum;
}

}  // namespace korvane
