#include "functions/featomic/hypergeometric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/error_free.hpp"
#include "core/log_gamma.hpp"

namespace korvane {

namespace {

// ---- z < 0 ----------------------------------------------------------------
// The power series, Kummer's polynomial, the recurrence in a or the asymptotic
// form first; where such a value may have lost digits (an alternating sum, the
// recurrence, the asymptotic form), it is checked against the Kummer-transformed
// sum exp(-f) sum_s v_s, v_s = v_(s-1) (s + x - 1) f / ((s + b - 1) s),
// x = b - a, f = -z, in double-double: its terms are positive for x >= 0 and
// alternate only while s + x - 1 < 0.

// A first value of M; `cancels` when its terms had both signs or it is not a
// plain sum, so that it may have lost digits.
struct Candidate {
    double value;
    bool cancels;
};

// K(x) = exp(-f) M(x, b, f) for f > 0, evaluated directly.
Candidate scaled_kummer_direct(double x, double b, double f) {
    if (f <= std::fabs(b) + 30.0 || x < 0.0) {
        double sum = 1.0, v = 1.0, magnitude = 1.0;
        for (int s = 1; s <= 500; ++s) {
            v = ((v * ((s + x) - 1.0)) * f) / (((s + b) - 1.0) * s);
            sum += v;
            magnitude += std::fabs(v);
            if (sum != 0.0 && std::fabs(v / sum) < 1e-15) break;
        }
        return {std::exp(-f) * sum, magnitude > std::fabs(sum)};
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
    return {(std::exp(lgb - log_gamma(x)) * std::pow(f, x - b)) * u_sum +
                ((std::exp((lgb - log_gamma(b - x)) - f) * std::pow(f, -x)) * std::cos(kPi * x)) *
                    v_sum,
            true};
}

// exp(-f) M(c, b, f) for f > 8: directly below c = 2, else upwards from the
// fractional part by the three-term recurrence in the first parameter.
Candidate scaled_kummer(double c, double b, double f) {
    if (c < 2.0) return scaled_kummer_direct(c, b, f);
    const auto m = static_cast<std::int64_t>(c);  // c >= 2 is finite here
    const double x0 = c - static_cast<double>(m);
    double previous = scaled_kummer_direct(x0, b, f).value;
    double current = scaled_kummer_direct(x0 + 1.0, b, f).value;
    for (std::int64_t i = 1; i <= m - 1; ++i) {
        const double x = x0 + static_cast<double>(i);
        const double next = (((2.0 * x - b) + f) * current + (b - x) * previous) / x;
        previous = current;
        current = next;
    }
    return {current, true};
}

// The power series of M(a, b, z) for -8 <= z < 0; a NaN sum throws.
Candidate negative_power_series(double a, double b, double z) {
    double sum = 1.0, t = 1.0, magnitude = 1.0;
    for (int i = 1; i <= 9999; ++i) {
        t = ((t * ((i + a) - 1.0)) * z) / (((i + b) - 1.0) * i);
        sum += t;
        magnitude += std::fabs(t);
        if (std::fabs(sum) * 2e-15 >= std::fabs(t)) break;
        if (!std::isfinite(sum)) throw std::invalid_argument("Featomic radial integral overflow");
    }
    return {sum, magnitude > std::fabs(sum)};
}

// The first value of M(a, b, z) for z < 0.
Candidate first_negative(double a, double b, double z) {
    const double f = -z;
    const double c = b - a;
    const double rc = std::round(c);
    if (c <= 0.0 && std::fabs(c - rc) <= 1e-12 && fits_integer<std::int64_t>(-rc)) {
        // Kummer's transformation: exp(z) M(b - a, b, -z), a terminating series.
        const auto n = static_cast<std::int64_t>(-rc);
        double sum = 1.0, u = 1.0, magnitude = 1.0;
        for (std::int64_t i = 1; i <= n; ++i) {
            u = ((u * static_cast<double>(i - n - 1)) * f) /
                ((static_cast<double>(i) + b - 1.0) * static_cast<double>(i));
            sum += u;
            magnitude += std::fabs(u);
        }
        return {std::exp(z) * sum, magnitude > std::fabs(sum)};
    }
    if (f > 8.0) return scaled_kummer(c, b, f);
    return negative_power_series(a, b, z);
}

// Double-double numbers hi + lo, |lo| <= ulp(hi) / 2.
struct DoubleDouble {
    double hi, lo;
};

DoubleDouble normalized(double hi, double lo) {
    double err;
    const double s = quick_two_sum(hi, lo, err);
    return {s, err};
}

DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
    double e, g;
    const double s = two_sum(a.hi, b.hi, e);
    const double t = two_sum(a.lo, b.lo, g);
    const DoubleDouble u = normalized(s, e + t);
    return normalized(u.hi, u.lo + g);
}

DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
    double e;
    const double p = two_product(a.hi, b.hi, e);
    return normalized(p, e + (a.hi * b.lo + a.lo * b.hi));
}

DoubleDouble operator/(DoubleDouble a, DoubleDouble b) {
    const double q1 = a.hi / b.hi;
    const DoubleDouble r = a + DoubleDouble{-q1, 0.0} * b;
    return normalized(q1, r.hi / b.hi);
}

// Past the factors (s + x - 1) < 0 and once the terms fall, a sum stops at
// the first term below this fraction of it: below the last bit of its precision.
constexpr double kTail = 1e-33;
constexpr long double kWideTail = 1e-21L;
constexpr int kKummerTerms = 1000;
// exp(f) sum_s v_s stays finite and converges within kKummerTerms up to here.
constexpr double kKummerReach = 500.0;
// The first value is kept where it agrees with the sum to this fraction of it.
constexpr double kAgreement = 1e-14;

// exp(-f) sum_s v_s for x = b - a >= 0, b > 0: positive terms, summed in
// extended precision so that a few hundred rounded products keep the last bits.
bool kummer_positive_sum(long double x, double b, double f, double& out) {
    using Wide = long double;
    const Wide wb = b, wf = f;
    Wide sum = 1.0L, v = 1.0L;
    for (int s = 1; s <= kKummerTerms; ++s) {
        const Wide ws = static_cast<Wide>(s);
        const Wide ratio = (((ws - 1.0L) + x) * wf) / (((ws - 1.0L) + wb) * ws);
        v *= ratio;
        sum += v;
        if (ratio < 1.0L && v <= kWideTail * sum) {
            out = static_cast<double>(std::exp(-wf) * sum);
            return std::isfinite(out);
        }
    }
    return false;
}

// exp(-f) sum_s v_s for b > 0. The terms alternate while s + x - 1 < 0, which
// the double-double sum of x < 0 withstands; a non-positive integer x ends the
// sum. False when it does not converge within kKummerTerms.
bool kummer_sum(double a, double b, double f, double& out) {
    double x_lo;
    const double x_hi = two_sum(b, -a, x_lo);
    if (x_hi >= 0.0)
        return kummer_positive_sum(static_cast<long double>(x_hi) + x_lo, b, f, out);
    const DoubleDouble x{x_hi, x_lo}, bb{b, 0.0}, ff{f, 0.0};
    DoubleDouble sum{1.0, 0.0}, v{1.0, 0.0};
    for (int s = 1; s <= kKummerTerms; ++s) {
        const double s1 = static_cast<double>(s - 1);
        const DoubleDouble num = x + DoubleDouble{s1, 0.0};
        const DoubleDouble den =
            (bb + DoubleDouble{s1, 0.0}) * DoubleDouble{static_cast<double>(s), 0.0};
        v = ((v * num) * ff) / den;
        sum = sum + v;
        if (!std::isfinite(sum.hi)) return false;
        const double ratio = std::fabs((num.hi * f) / den.hi);
        if (num.hi >= 0.0 && ratio < 1.0 && std::fabs(v.hi) <= kTail * std::fabs(sum.hi)) {
            out = std::exp(-f) * (sum.hi + sum.lo);
            return true;
        }
    }
    return false;
}

// M(a, b, z), z < 0: the first value where it is accurate, else the sum.
double hyp1f1_negative(double a, double b, double z) {
    const Candidate first = first_negative(a, b, z);
    const double f = -z;
    if (!first.cancels || !(b > 0.0) || !(f <= kKummerReach)) return first.value;
    double sum = 0.0;
    if (!kummer_sum(a, b, f, sum) || std::fabs(first.value - sum) <= kAgreement * std::fabs(sum))
        return first.value;
    return sum;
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
    if (z < 0.0) return hyp1f1_negative(a, b, z);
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
