/*
 * Computes the eigenvalues of a symmetric matrix in two passes over shared arrays. tridiagonalize
 * reduces the lower triangle of z in place to a diagonal d and a sub-diagonal e. implicit_ql then
 * diagonalises that tridiagonal, leaving the eigenvalues in d, which are sorted by magnitude. Both
 * passes poll the control, so a long solve can be cancelled.
 */
#include "core/symmetric_eigenvalues.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane {

namespace {

constexpr int kMaxIterations = 100;

// Householder reduction of the lower triangle; leaves the diagonal in d and the
// sub-diagonal in e (e[i] couples rows i and i + 1, e[n - 1] = 0).
void tridiagonalize(double* z, std::int64_t n, std::vector<double>& d,
                    std::vector<double>& e, const ComputeControl* control) {
    auto at = [&](std::int64_t i, std::int64_t k) -> double& { return z[i * n + k]; };
    for (std::int64_t i = n - 1; i >= 1; --i) {
        const std::int64_t l = i - 1;
        double scale = 0.0;
        // The scale is the sum of magnitudes left of the diagonal; dividing by it keeps h from
        // overflowing or underflowing. A zero row needs no reflection.
        for (std::int64_t k = 0; k <= l; ++k) scale = scale + std::fabs(at(i, k));
        if (scale == 0.0) {
            e[i] = at(i, l);
            continue;
        }
        double h = 0.0;
        for (std::int64_t k = 0; k <= l; ++k) {
            at(i, k) = at(i, k) / scale;
            h = h + at(i, k) * at(i, k);
        }
        double f = at(i, l);
        // g takes the sign opposite to f, so f - g adds magnitudes instead of cancelling; for
        // example, f = 3 and h = 25 give g = -5, a stored 8 and a new h of 40.
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = g * scale;
        h = h - f * g;
        at(i, l) = f - g;
        f = 0.0;
        for (std::int64_t j = 0; j <= l; ++j) {
            throw_if_cancelled(control);
            g = 0.0;
            for (std::int64_t k = 0; k <= j; ++k) g = g + at(j, k) * at(i, k);
            for (std::int64_t k = j + 1; k <= l; ++k) g = g + at(k, j) * at(i, k);
            // e below index i serves as scratch for the product of the matrix with the Householder
            // vector; e[i], already set, lies outside j <= l and stays intact.
            e[j] = g / h;
            f = f + e[j] * at(i, j);
        }
        const double hh = f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
            throw_if_cancelled(control);
            f = at(i, j);
            g = e[j] - f * hh;
            e[j] = g;
            for (std::int64_t k = 0; k <= j; ++k) at(j, k) = at(j, k) - (g * at(i, k) + f * e[k]);
        }
    }
    for (std::int64_t i = 0; i < n; ++i) d[i] = at(i, i);
    // Before this shift e[i] couples rows i - 1 and i; afterwards it couples i and i + 1.
    for (std::int64_t i = 0; i + 1 < n; ++i) e[i] = e[i + 1];
    e[n - 1] = 0.0;
}

// Implicit QL on the tridiagonal (d, e); the eigenvalues end in d.
void implicit_ql(std::int64_t n, std::vector<double>& d, std::vector<double>& e,
                 const ComputeControl* control) {
    for (std::int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            throw_if_cancelled(control);
            std::int64_t m = l;
            for (; m + 1 < n; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // Adding |e[m]| to dd leaves dd unchanged in floating point when e[m] is
                // negligible, so the matrix splits at m.
                if (std::fabs(e[m]) + dd == dd) break;
            }
            // m == l means d[l] is isolated and has converged, so the next l is taken.
            if (m == l) break;
            if (++iterations > kMaxIterations)
                throw std::runtime_error("symmetric eigensolver failed to converge");
            double g = (d[l + 1] - d[l]) / (e[l] + e[l]);
            double r = std::hypot(g, 1.0);
            // The shift comes from the leading 2x2 block; copysign makes g + r grow in magnitude,
            // which avoids cancellation.
            g = (d[m] - d[l]) + e[l] / (g + std::copysign(r, g));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            for (std::int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                // Dividing by the larger of f and g keeps the ratio at most 1, so hypot never sees
                // a huge argument.
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    s = 1.0 / r;
                    c = c * s;
                    e[i + 1] = f * r;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    c = 1.0 / r;
                    s = s * c;
                    e[i + 1] = g * r;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + (c + c) * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] = d[l] - p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
}

}  // namespace

std::vector<double> symmetric_eigenvalues(double* z, std::int64_t n,
                                          const ComputeControl* control) {
    if (n <= 0) return {};
    std::vector<double> d(static_cast<std::size_t>(n), 0.0);
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    tridiagonalize(z, n, d, e, control);
    implicit_ql(n, d, e, control);
    // Largest magnitude first. A NaN (from infinite or NaN entries) sorts last,
    // which keeps the comparison a strict weak order.
    std::sort(d.begin(), d.end(), [](double a, double b) {
        if (std::isnan(b)) return !std::isnan(a);
        return std::fabs(a) > std::fabs(b);
    });
    return d;
}

// z is taken by value, so the caller's matrix is left untouched and the copy becomes the
// workspace.
std::vector<double> symmetric_eigenvalues(std::vector<double> z, std::int64_t n,
                                          const ComputeControl* control) {
    return symmetric_eigenvalues(z.data(), n, control);
}

}  // namespace korvane
