/*
 * Computes S^(-1/2) of a symmetric matrix. Repeated Jacobi rotations drive a copy of S towards
 * diagonal form while v accumulates the rotations, so the diagonal gives the eigenvalues and the
 * columns of v give the eigenvectors. W is then the sum of v v^T / sqrt(lambda). When an exact
 * overlap is supplied and the float64 eigenvalues fail float64_inverse_sqrt_is_accurate, W comes
 * instead from quad_jacobi_inverse_sqrt on exact().
 */
#include "core/symmetric_jacobi_inverse_sqrt.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace korvane {

// An empty ExactOverlap tests false, so this overload never takes the quad-double path.
SquareMatrix symmetric_jacobi_inverse_sqrt(SquareMatrix s) {
    return symmetric_jacobi_inverse_sqrt(std::move(s), ExactOverlap());
}

SquareMatrix symmetric_jacobi_inverse_sqrt(SquareMatrix s, const ExactOverlap& exact) {
    // A negative n is treated as an empty matrix.
    const std::int32_t n = std::max<std::int32_t>(s.n, 0);
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    // Entries beyond n * n are ignored.
    if (s.entries.size() < nn) throw std::logic_error("overlap matrix has too few entries");
    std::vector<double> a(s.entries.begin(), s.entries.begin() + static_cast<std::ptrdiff_t>(nn));
    std::vector<double> v(nn, 0.0);
    for (std::int32_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i) * n + i] = 1.0;
    auto A = [&](std::int32_t i, std::int32_t j) -> double& {
        return a[static_cast<std::size_t>(i) * n + j];
    };
    auto V = [&](std::int32_t i, std::int32_t j) -> double& {
        return v[static_cast<std::size_t>(i) * n + j];
    };

    // The limit 50 n^2 in 32-bit arithmetic; radial bases are far too small to overflow it.
    const std::int64_t limit = 50LL * n * n;
    for (std::int64_t rotations = 0; rotations < limit; ++rotations) {
        // First largest |A[j][k]| above the diagonal in row-major order; NaN never wins.
        double largest = 0.0;
        // For n = 1 there is no off-diagonal entry, so largest stays 0 and the loop breaks before
        // p and q are used.
        std::int32_t p = 0, q = 1;
        for (std::int32_t j = 0; j + 1 < n; ++j)
            for (std::int32_t k = j + 1; k < n; ++k)
                if (std::fabs(A(j, k)) > largest) {
                    largest = std::fabs(A(j, k));
                    p = j;
                    q = k;
                }
        if (largest <= 1e-14) break;

        const double apq = A(p, q), app = A(p, p), aqq = A(q, q);
        // This angle zeroes A(p, q); for example, app = aqq with apq > 0 gives theta = pi/4 and c
        // = sn = sqrt(1/2).
        const double theta = std::atan2(apq + apq, aqq - app) * 0.5;
        const double c = std::cos(theta), sn = std::sin(theta);
        const double t = ((sn + sn) * c) * apq;
        A(p, p) = ((c * c) * app - t) + (sn * sn) * aqq;
        A(q, q) = (t + (sn * sn) * app) + (c * c) * aqq;
        A(p, q) = 0.0;
        A(q, p) = 0.0;
        for (std::int32_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            const double x = A(k, p), y = A(k, q);
            // Both halves of the matrix receive the same value, so A stays exactly symmetric.
            A(p, k) = A(k, p) = x * c - y * sn;
            A(q, k) = A(k, q) = x * sn + y * c;
        }
        // V accumulates the rotations column by column, so column m of V ends as the eigenvector
        // belonging to A(m, m).
        for (std::int32_t l = 0; l < n; ++l) {
            const double x = V(l, p), y = V(l, q);
            V(l, p) = x * c - y * sn;
            V(l, q) = x * sn + y * c;
        }
    }

    // Ascending eigenvalues; a stable insertion sort keeps equal ones in index order.
    std::vector<double> lambda(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) lambda[static_cast<std::size_t>(k)] = A(k, k);
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::int32_t key = order[i];
        std::size_t j = i;
        while (j > 0 && lambda[static_cast<std::size_t>(key)] <
                            lambda[static_cast<std::size_t>(order[j - 1])]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = key;
    }

    SquareMatrix w;
    w.n = n;
    const double singular = 2.220446049250313e-16;
    if (exact && !float64_inverse_sqrt_is_accurate(lambda)) {
        if (!quad_jacobi_inverse_sqrt(exact(), singular, w.entries))
            throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
        return w;
    }
    w.entries.assign(nn, 0.0);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (const std::int32_t m : order) {
                const double lm = lambda[static_cast<std::size_t>(m)];
                // The check runs for every entry, so any eigenvalue at most singular rejects the
                // whole matrix, not only its own term.
                if (lm <= singular)
                    throw std::invalid_argument(
                        "radial overlap matrix is singular, lower max_radial");
                sum += (V(i, m) * V(j, m)) / std::sqrt(lm);
            }
            w.at(i, j) = sum;
        }
    return w;
}

}  // namespace korvane
