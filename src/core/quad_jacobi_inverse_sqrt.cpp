/*
 * Finds the eigenvalues of symmetric quad-double matrices by cyclic Jacobi rotations and forms
 * from them the float64 matrix W = V diag(1/sqrt(lambda)) V^T. quad_jacobi always works on a copy
 * of a leading block, so s is never changed. quad_jacobi_inverse_sqrt runs it without eigenvectors
 * on ever larger leading blocks to refuse early. It then makes one full run with eigenvectors.
 * float64_inverse_sqrt_is_accurate is a separate test on float64 eigenvalues.
 */
#include "core/quad_jacobi_inverse_sqrt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

// Cyclic Jacobi on the leading m x m block of s: eigenvalues in lambda, the
// eigenvectors in the columns of v (row-major m x m) when v is given. An
// off-diagonal entry below 1e-62 sqrt(|a_pp a_qq|) is dropped, which moves
// the eigenvalues by far less than the arithmetic's own rounding.
void quad_jacobi(const QuadSquareMatrix& s, std::int32_t m, std::vector<QuadDouble>& lambda,
                 std::vector<QuadDouble>* v) {
    const auto M = static_cast<std::size_t>(m);
    std::vector<QuadDouble> a(M * M);
    for (std::size_t i = 0; i < M; ++i)
        for (std::size_t j = 0; j < M; ++j) a[i * M + j] = s.at(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
    if (v) {
        v->assign(M * M, QuadDouble(0.0));
        for (std::size_t i = 0; i < M; ++i) (*v)[i * M + i] = QuadDouble(1.0);
    }
    auto A = [&](std::size_t i, std::size_t j) -> QuadDouble& { return a[i * M + j]; };
    const QuadDouble one(1.0);
    // At most 60 sweeps. The loop stops early once a whole sweep rotates nothing, because every
    // off-diagonal entry is zero or has been dropped; after 60 sweeps the diagonal is taken as it
    // stands.
    for (int sweep = 0; sweep < 60; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p + 1 < M; ++p)
            for (std::size_t q = p + 1; q < M; ++q) {
                const QuadDouble apq = A(p, q);
                if (apq.c[0] == 0.0) continue;
                // The drop test looks only at leading components.
                const double scale = std::sqrt(std::fabs(A(p, p).c[0] * A(q, q).c[0]));
                if (std::fabs(apq.c[0]) <= 1e-62 * scale) {
                    A(p, q) = A(q, p) = QuadDouble(0.0);
                    continue;
                }
                rotated = true;
                // zeta = (a_qq - a_pp) / (2 a_pq); t = sign(zeta) / (|zeta| + sqrt(1 + zeta^2)).
                const QuadDouble zeta = quad_divide(A(q, q) - A(p, p), apq * 2.0);
                const QuadDouble az = quad_abs(zeta);
                // t is the root of smaller size of t^2 + 2 zeta t - 1 = 0, so |t| <= 1. For
                // example, zeta = 0 gives t = 1 and c = 1/sqrt(2).
                QuadDouble t = quad_divide(one, az + quad_sqrt(one + az * az));
                if (zeta.c[0] < 0.0) t = -t;
                const QuadDouble c = quad_inverse_sqrt(one + t * t);
                const QuadDouble sn = t * c;
                // Because the pq entry becomes zero, the two diagonal entries shift by exactly -t
                // a_pq and +t a_pq.
                const QuadDouble shift = t * apq;
                A(p, p) = A(p, p) - shift;
                A(q, q) = A(q, q) + shift;
                A(p, q) = A(q, p) = QuadDouble(0.0);
                // Both triangles are written, so the working copy stays symmetric for later
                // rotations.
                for (std::size_t k = 0; k < M; ++k) {
                    if (k == p || k == q) continue;
                    const QuadDouble x = A(k, p), y = A(k, q);
                    A(k, p) = A(p, k) = c * x - sn * y;
                    A(k, q) = A(q, k) = sn * x + c * y;
                }
                // V accumulates the product of all rotations; its columns end up as the
                // eigenvectors.
                if (v) {
                    std::vector<QuadDouble>& V = *v;
                    for (std::size_t l = 0; l < M; ++l) {
                        const QuadDouble x = V[l * M + p], y = V[l * M + q];
                        V[l * M + p] = c * x - sn * y;
                        V[l * M + q] = sn * x + c * y;
                    }
                }
            }
        if (!rotated) break;
    }
    lambda.resize(M);
    for (std::size_t k = 0; k < M; ++k) lambda[k] = A(k, k);
}

double smallest(const std::vector<QuadDouble>& lambda) {
    double low = std::numeric_limits<double>::infinity();
    for (const QuadDouble& x : lambda) low = std::min(low, x.c[0]);
    return low;
}

}  // namespace

bool float64_inverse_sqrt_is_accurate(const std::vector<double>& eigenvalues) {
    if (eigenvalues.empty()) return true;
    double low = eigenvalues[0], high = eigenvalues[0];
    for (const double x : eigenvalues) {
        if (std::isnan(x)) return true;
        low = std::min(low, x);
        high = std::max(high, x);
    }
    // Accurate when the smallest eigenvalue exceeds 1e-7 times the largest. For example, {1e-8, 1}
    // fails the test and goes to the quad-double path.
    return low > high * 1e-7;
}

double quad_smallest_eigenvalue(const QuadSquareMatrix& s) {
    std::vector<QuadDouble> lambda;
    quad_jacobi(s, s.n, lambda, nullptr);
    return smallest(lambda);
}

bool quad_jacobi_inverse_sqrt(const QuadSquareMatrix& s, double singular, std::vector<double>& w) {
    const std::int32_t n = std::max<std::int32_t>(s.n, 0);
    std::vector<QuadDouble> lambda, v;
    // m takes the values 16, 32, ... while below n: for n = 40, blocks 16 and 32 are checked
    // before the full order. For n <= 16 no block is checked.
    for (std::int32_t m = 16; m < n; m += m) {
        quad_jacobi(s, m, lambda, nullptr);
        // The negated comparison also refuses a NaN eigenvalue.
        if (!(smallest(lambda) > singular)) return false;
    }
    quad_jacobi(s, n, lambda, &v);
    if (!(smallest(lambda) > singular)) return false;
    const auto N = static_cast<std::size_t>(n);
    std::vector<QuadDouble> inverse_root(N);
    for (std::size_t k = 0; k < N; ++k) inverse_root[k] = quad_inverse_sqrt(lambda[k]);
    w.assign(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i; j < N; ++j) {
            QuadDouble sum(0.0);
            for (std::size_t k = 0; k < N; ++k)
                sum = sum + v[i * N + k] * v[j * N + k] * inverse_root[k];
            w[i * N + j] = w[j * N + i] = quad_to_double(sum);
        }
    return true;
}

}  // namespace korvane
