/*
 * Computes pi, exp and erf in quad-double precision. Constants are renormalised from four given
 * components. exp reduces its argument by a multiple of ln 2, sums a Taylor series and squares the
 * sum. erf sums a series of positive terms, then multiplies by exp(-x^2) and divides by sqrt(pi),
 * so it relies on the other two.
 */
#include "core/quad_double_functions.hpp"

#include <cmath>

namespace korvane {

namespace {

QuadDouble constant(double c0, double c1, double c2, double c3) {
    return quad_renormalize(c0, c1, c2, c3, 0.0);
}

// Multiplies every component by 2^k with ldexp, which is exact while no component overflows or
// underflows.
QuadDouble scaled(const QuadDouble& a, int k) {
    QuadDouble out;
    for (int j = 0; j < 4; ++j)
        out.c[static_cast<std::size_t>(j)] = std::ldexp(a.c[static_cast<std::size_t>(j)], k);
    return out;
}

}  // namespace

QuadDouble quad_pi() {
    return constant(0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53, -0x1.f1976b7ed8fbcp-109,
                    0x1.4cf98e804177dp-163);
}

QuadDouble quad_exp(const QuadDouble& a) {
    const QuadDouble ln2 = constant(0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56,
                                    0x1.7b57a079a1934p-111, -0x1.ace93a4ebe5d1p-165);
    if (!std::isfinite(a.c[0])) return QuadDouble(std::exp(a.c[0]));
    const double k = std::nearbyint(a.c[0] / ln2.c[0]);
    // The extra factor 2^-10 is undone below: ten squarings raise the sum to the 1024th power.
    const QuadDouble r = (a - ln2 * k) * 0x1p-10;
    // |r| <= 0.35 / 1024: the terms fall below 1e-66 by the 18th.
    QuadDouble sum(1.0), term(1.0);
    for (int i = 1; i <= 18; ++i) {
        term = quad_divide(term * r, QuadDouble(static_cast<double>(i)));
        sum = sum + term;
    }
    for (int i = 0; i < 10; ++i) sum = sum * sum;
    return scaled(sum, static_cast<int>(k));
}

QuadDouble quad_erf(const QuadDouble& x) {
    if (x.c[0] < 0.0) return -quad_erf(-x);
    // From 13 on the result is 1; a NaN fails both comparisons and is returned as it is.
    if (!(x.c[0] < 13.0)) return QuadDouble(x.c[0] != x.c[0] ? x.c[0] : 1.0);
    if (x.c[0] == 0.0) return QuadDouble(0.0);
    const QuadDouble x2 = x * x;
    const QuadDouble twice_x2 = x2 * 2.0;
    QuadDouble term = x, sum = x;
    for (int n = 1; n < 2000; ++n) {
        term = quad_divide(term * twice_x2, QuadDouble(static_cast<double>(2 * n + 1)));
        sum = sum + term;
        if (n > x2.c[0] && std::fabs(term.c[0]) < 1e-66 * sum.c[0]) break;
    }
    return quad_divide(sum * quad_exp(-x2) * 2.0, quad_sqrt(quad_pi()));
}

}  // namespace korvane
