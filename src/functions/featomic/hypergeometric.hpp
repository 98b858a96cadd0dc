#pragma once
// Kummer's confluent hypergeometric function M(a, b, z) = 1F1(a; b; z) for the
// radial integrals, and the Gamma function checked for the radial basis.

#include <cstdint>

namespace korvane {

// Gamma(x); a result that is not finite or not above 0 throws
// std::invalid_argument("Featomic radial basis is numerically singular").
double checked_tgamma(double x);

// 1F1(a; b; z). A power series whose sum becomes NaN throws
// std::invalid_argument("Featomic radial integral overflow"). For z < 0 with
// b > 0 and -z <= 500 the value is within about 1e-14 of M relative to it,
// also next to a zero of M (to 1e-9 of it in z).
double hyp1f1(double a, double b, double z);

// The large-z series 1 + sum_{s=1}^{30} t_s of M(a, b, z) ~ Gamma(b)/Gamma(a)
// e^z z^(a-b) (1 + ...): always 30 terms.
double hyp1f1_asymptotic_series(double a, double b, double z);

// The z above which the large-z series of M((n + l + 3)/2, l + 3/2, z), n < 40,
// is within about 1e-14 of Gamma(b)/Gamma(a) e^-z z^(b-a) M: 30 up to l = 10,
// l^2/10 + 20 above (its terms first grow by about l^2/(4 s z) and the e^-z part
// it leaves out grows with l).
double hyp1f1_asymptotic_threshold(std::int32_t l);

// log(e^-z M(a, b, z)) for a, b > 0 and 0 < z below about 1e5, from the power
// series, whose terms are all positive; the sum is kept below 2^600 by powers of
// two, so it cannot overflow.
double log_scaled_hyp1f1(double a, double b, double z);

}  // namespace korvane
