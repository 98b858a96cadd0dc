#pragma once
// Quad-double numbers (about 212 bits): the orthogonality test of MLIP-4 bases
// and the overlap inverse square roots of nearly singular radial bases. The
// error-free sums and products rely on the build's strict IEEE evaluation: no
// fused multiply-add contraction, no fast-math.

#include <array>
#include <cmath>

#include "core/error_free.hpp"

namespace korvane {

struct QuadDouble {
    std::array<double, 5> c{{0.0, 0.0, 0.0, 0.0, 0.0}};  // c[4]: carry before renormalising

    QuadDouble() = default;
    explicit QuadDouble(double x) : c{{x, 0.0, 0.0, 0.0, 0.0}} {}
};

// Five components to four: a bottom-up pass of quick two-sums, then a
// top-down compression that drops zero errors.
inline QuadDouble quad_renormalize(double c0, double c1, double c2, double c3, double c4) {
    double e1, e2, e3, e4;
    const double s = quick_two_sum(c3, c4, e4);
    const double t = quick_two_sum(c2, s, e3);
    const double u = quick_two_sum(c1, t, e2);
    const double v = quick_two_sum(c0, u, e1);
    QuadDouble out;
    double running = v;
    int k = 0;
    for (const double x : {e1, e2, e3, e4}) {
        double e;
        const double r = quick_two_sum(running, x, e);
        if (e != 0.0) {
            out.c[static_cast<std::size_t>(k++)] = r;
            running = e;
        } else {
            running = r;
        }
    }
    out.c[static_cast<std::size_t>(k)] = running;
    for (int j = k + 1; j < 4; ++j) out.c[static_cast<std::size_t>(j)] = 0.0;
    out.c[4] = 0.0;
    return out;
}

inline QuadDouble operator-(const QuadDouble& a) {
    QuadDouble out;
    for (int k = 0; k < 4; ++k) out.c[static_cast<std::size_t>(k)] = -a.c[static_cast<std::size_t>(k)];
    return out;
}

inline QuadDouble operator+(const QuadDouble& a, const QuadDouble& b) {
    double t0, t1, t2, t3;
    const double s0 = two_sum(a.c[0], b.c[0], t0);
    double s1 = two_sum(a.c[1], b.c[1], t1);
    const double s2 = two_sum(a.c[2], b.c[2], t2);
    const double s3 = two_sum(a.c[3], b.c[3], t3);
    s1 = two_sum(s1, t0, t0);
    double em, eo, ew, eu, ev;
    const double m = two_sum(s2, t0, em);
    const double o = two_sum(m, t1, eo);
    const double w = two_sum(eo, em, ew);
    const double u = two_sum(s3, w, eu);
    const double v = two_sum(t2, u, ev);
    return quad_renormalize(s0, s1, o, v, t3 + ((ew + ev) + eu));
}

inline QuadDouble operator*(const QuadDouble& a, double x) {
    double q0, q1, q2;
    const double p0 = two_product(a.c[0], x, q0);
    const double p1 = two_product(a.c[1], x, q1);
    const double p2 = two_product(a.c[2], x, q2);
    const double p3 = a.c[3] * x;
    double eg, em, er, et, eu, ew;
    const double g = two_sum(p1, q0, eg);
    const double m = two_sum(p2, eg, em);
    const double r = two_sum(m, q1, er);
    const double t = two_sum(er, em, et);
    const double u = two_sum(p3, t, eu);
    const double w = two_sum(u, q2, ew);
    return quad_renormalize(p0, g, r, w, (eu + ew) + et);
}

// The sloppy quad-double product: partial products of orders 0 to 2 with
// their errors, order 3 in plain double precision.
inline QuadDouble operator*(const QuadDouble& a, const QuadDouble& b) {
    double q0, q1, q2, q3, q4, q5;
    const double p0 = two_product(a.c[0], b.c[0], q0);
    const double p1 = two_product(a.c[0], b.c[1], q1);
    const double p2 = two_product(a.c[1], b.c[0], q2);
    const double p3 = two_product(a.c[0], b.c[2], q3);
    const double p4 = two_product(a.c[1], b.c[1], q4);
    const double p5 = two_product(a.c[2], b.c[0], q5);
    // Order 1: p1 + p2 + q0.
    double e1, e2, e3;
    double s1 = two_sum(p1, p2, e1);
    s1 = two_sum(s1, q0, e2);
    const double c1 = e1 + e2;  // carried into order 2
    // Order 2: p3 + p4 + p5 + q1 + q2 + carry.
    double f1, f2, f3, f4, f5;
    double s2 = two_sum(p3, p4, f1);
    s2 = two_sum(s2, p5, f2);
    s2 = two_sum(s2, q1, f3);
    s2 = two_sum(s2, q2, f4);
    s2 = two_sum(s2, c1, f5);
    // Order 3: the plain products, the order-2 errors and the remaining ones.
    const double s3 = ((((a.c[0] * b.c[3] + a.c[1] * b.c[2]) + (a.c[2] * b.c[1] + a.c[3] * b.c[0])) +
                        ((q3 + q4) + q5)) +
                       ((f1 + f2) + (f3 + f4))) +
                      f5;
    e3 = 0.0;
    return quad_renormalize(p0, s1, s2, s3, e3);
}

// g / D with four quotient digits.
inline QuadDouble quad_divide(const QuadDouble& g, const QuadDouble& D) {
    QuadDouble r = g;
    double q[4];
    for (int k = 0; k < 4; ++k) {
        q[k] = r.c[0] / D.c[0];
        r = r + (-(D * q[k]));
    }
    return quad_renormalize(q[0], q[1], q[2], q[3], 0.0);
}

inline QuadDouble quad_abs(const QuadDouble& q) { return q.c[0] < 0 ? -q : q; }

// Compares |q| with (h, 0, 0, 0): the first unequal component decides; a NaN
// component decides that |q| is neither smaller nor greater.
inline bool quad_abs_less(const QuadDouble& q, double h) {
    const QuadDouble a = quad_abs(q);
    for (int k = 0; k < 4; ++k) {
        const double x = a.c[static_cast<std::size_t>(k)], y = k == 0 ? h : 0.0;
        if (x == y) continue;
        return x < y;
    }
    return false;
}

inline bool quad_abs_greater(const QuadDouble& q, double h) {
    const QuadDouble a = quad_abs(q);
    for (int k = 0; k < 4; ++k) {
        const double x = a.c[static_cast<std::size_t>(k)], y = k == 0 ? h : 0.0;
        if (x == y) continue;
        return x > y;
    }
    return false;
}

inline QuadDouble operator-(const QuadDouble& a, const QuadDouble& b) { return a + (-b); }
inline QuadDouble operator/(const QuadDouble& a, const QuadDouble& b) { return quad_divide(a, b); }

// The nearest double (the leading component of a renormalised number).
inline double quad_to_double(const QuadDouble& a) { return a.c[0]; }

// 1/sqrt(a) for a > 0: three Newton steps y += y (1 - a y^2) / 2 from the
// double estimate (53, 106, 212 bits).
inline QuadDouble quad_inverse_sqrt(const QuadDouble& a) {
    QuadDouble y(1.0 / std::sqrt(a.c[0]));
    const QuadDouble one(1.0);
    for (int k = 0; k < 3; ++k) y = y + (y * (one - a * (y * y))) * 0.5;
    return y;
}

// sqrt(a) for a >= 0: s = a / sqrt(a), then one step s += y (a - s^2) / 2.
inline QuadDouble quad_sqrt(const QuadDouble& a) {
    if (!(a.c[0] > 0.0)) return QuadDouble(a.c[0] == 0.0 ? 0.0 : std::sqrt(a.c[0]));
    const QuadDouble y = quad_inverse_sqrt(a);
    const QuadDouble s = a * y;
    return s + (y * (a - s * s)) * 0.5;
}

}  // namespace korvane
