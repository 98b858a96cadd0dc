/*
 * Builds the radial basis of the SO(3) power spectrum: it picks a Gauss-Chebyshev or
 * Gauss-Legendre grid on [0, rc] and orthonormalises the polynomials (rc - r)^(m+2) through W =
 * S^(-1/2) of their overlap. It then stores each basis function at each grid point, already
 * multiplied by the quadrature weight and the Gaussian. W comes from float64 Jacobi rotations
 * first. When the eigenvalues show that result to be inaccurate, it comes from a quad-double
 * inversion that is cached per n_max.
 */
#include "functions/pyxtal/so3_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/constants.hpp"
#include "core/gauss_legendre.hpp"
#include "core/quad_jacobi_inverse_sqrt.hpp"
#include "core/recent_values.hpp"
#include "functions/pyxtal/pyxtal_params.hpp"

namespace korvane {

namespace {

// Chebyshev point count, which so3_grid_is_legendre also uses as its threshold; n_max 3 and l_max
// 3 give 70.
std::int64_t chebyshev_size(std::int64_t n_max, std::int64_t l_max) {
    return 10 * n_max + 10 * l_max + 10;
}

}  // namespace

bool so3_grid_is_legendre(std::int64_t n_max, std::int64_t l_max, double cutoff, double alpha) {
    // With n_max 3, l_max 3, rc 3.5 and alpha 2 the test reads 70 < 19.8, which is false, so that
    // case stays on 70 Chebyshev points.
    return static_cast<double>(chebyshev_size(n_max, l_max)) < 4.0 * (std::sqrt(alpha) * cutoff);
}

std::int64_t so3_grid_size(std::int64_t n_max, std::int64_t l_max, double cutoff, double alpha) {
    if (!so3_grid_is_legendre(n_max, l_max, cutoff, alpha)) return chebyshev_size(n_max, l_max);
    return static_cast<std::int64_t>(std::ceil(2.5 * (std::sqrt(alpha) * cutoff))) +
           5 * (n_max + l_max + 1);
}

So3Grid so3_grid(std::int32_t n_max, std::int32_t l_max, double cutoff, double alpha) {
    So3Grid grid;
    // The int32 narrowing holds because sizes_of passes this same size through index_size before
    // any tables are built.
    const auto N = static_cast<std::int32_t>(so3_grid_size(n_max, l_max, cutoff, alpha));
    grid.legendre = so3_grid_is_legendre(n_max, l_max, cutoff, alpha);
    grid.radii.resize(static_cast<std::size_t>(N));
    if (!grid.legendre) {
        for (std::int32_t k = 0; k < N; ++k)
            grid.radii[static_cast<std::size_t>(k)] =
                so3_grid_radius(so3_grid_cosine(k, N), cutoff);
        return grid;
    }
    grid.weights.resize(static_cast<std::size_t>(N));
    gauss_legendre_rule(N, 2e-16, grid.radii.data(), grid.weights.data());
    // Descending radii, as on the Chebyshev grid.
    std::reverse(grid.radii.begin(), grid.radii.end());
    std::reverse(grid.weights.begin(), grid.weights.end());
    for (std::size_t k = 0; k < grid.radii.size(); ++k) {
        grid.radii[k] = so3_grid_radius(grid.radii[k], cutoff);
        // rc / 2 is the Jacobian of x -> (x + 1) rc / 2, so the weights integrate in dr over [0,
        // rc].
        grid.weights[k] = grid.weights[k] * (cutoff * 0.5);
    }
    return grid;
}

double so3_grid_cosine(std::int32_t k, std::int32_t grid_size) {
    // This is 2k + 1. k = 0 gives the cosine nearest 1, so the radii start next to rc and fall.
    const double numerator = static_cast<double>((k + 1) + (k + 1)) - 1.0;
    const double denominator = static_cast<double>(grid_size) + static_cast<double>(grid_size);
    return std::cos((numerator * kPi) / denominator);
}

double so3_grid_radius(double x_k, double cutoff) { return (x_k + 1.0) * (cutoff * 0.5); }

std::vector<double> so3_full_jacobi_inverse_sqrt(const std::vector<double>& s, std::int32_t n,
                                                std::vector<double>* eigenvalues) {
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> a(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(N * N));
    std::vector<double> v(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i) v[i * N + i] = 1.0;
    auto A = [&](std::size_t i, std::size_t j) -> double& { return a[i * N + j]; };
    auto V = [&](std::size_t i, std::size_t j) -> double& { return v[i * N + j]; };

    // This bounds the sweep when rounding keeps an off-diagonal entry above the stopping level.
    const std::int64_t max_rotations = static_cast<std::int64_t>(100) * n * n;
    for (std::int64_t rotation = 0; rotation < max_rotations; ++rotation) {
        std::size_t p = 0;
        // For N = 1 there is no pair, so largest stays 0 and the loop stops at once.
        std::size_t q = N > 1 ? 1 : 0;
        double largest = 0.0;
        for (std::size_t i = 0; i + 1 < N; ++i)
            for (std::size_t j = i + 1; j < N; ++j)
                if (std::fabs(A(i, j)) > largest) {
                    p = i;
                    q = j;
                    largest = std::fabs(A(i, j));
                }
        if (largest < 1e-15) break;
        // In exact arithmetic, half of atan2(2 A_pq, A_qq - A_pp) is the angle that zeroes the
        // rotated (p, q) entry.
        const double theta = std::atan2(A(p, q) + A(p, q), A(q, q) - A(p, p)) * 0.5;
        const double c = std::cos(theta);
        const double sn = std::sin(theta);
        for (std::size_t k = 0; k < N; ++k) {
            const double kp = A(k, p);
            const double kq = A(k, q);
            A(k, p) = kp * c - kq * sn;
            A(k, q) = kp * sn + kq * c;
        }
        for (std::size_t k = 0; k < N; ++k) {
            const double pk = A(p, k);
            const double qk = A(q, k);
            A(p, k) = pk * c - qk * sn;
            A(q, k) = pk * sn + qk * c;
        }
        // V accumulates every rotation, so its columns end as the eigenvectors matching the
        // diagonal of A.
        for (std::size_t k = 0; k < N; ++k) {
            const double kp = V(k, p);
            const double kq = V(k, q);
            V(k, p) = kp * c - kq * sn;
            V(k, q) = kp * sn + kq * c;
        }
    }

    if (eigenvalues) {
        eigenvalues->resize(N);
        for (std::size_t k = 0; k < N; ++k) (*eigenvalues)[k] = A(k, k);
    }
    std::vector<double> r(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j)
            for (std::size_t k = 0; k < N; ++k)
                r[i * N + j] = (V(i, k) * V(j, k)) / std::sqrt(A(k, k)) + r[i * N + j];
    return r;
}

std::vector<double> so3_exact_inverse_sqrt_overlap(std::int32_t n) {
    // Keeps 16 recent n. A refused n is stored as an empty vector, so repeating it does not redo
    // the quad-double work.
    static RecentValues<std::int32_t, std::vector<double>> kept(16);  // empty: refused
    return kept.get(n, [n] {
        QuadSquareMatrix s(n);
        for (std::int32_t i = 1; i <= n; ++i)
            for (std::int32_t j = 1; j <= n; ++j) {
                // These are the same entries as the float64 overlap, formed with integer factors
                // and rounded only at the end.
                const auto f = [](std::int64_t k) { return (2 * k + 5) * (2 * k + 6) * (2 * k + 7); };
                const std::int64_t d = (i + j + 5) * (i + j + 6) * (i + j + 7);
                s.at(i - 1, j - 1) = quad_divide(quad_sqrt(QuadDouble(static_cast<double>(f(i))) *
                                                           static_cast<double>(f(j))),
                                                 QuadDouble(static_cast<double>(d)));
            }
        std::vector<double> w;
        if (!quad_jacobi_inverse_sqrt(s, kSo3SmallestEigenvalue, w)) w.clear();
        return w;
    });
}

std::vector<double> so3_radial_basis(std::int32_t n_max, std::int32_t l_max, double cutoff,
                                     double alpha) {
    const auto n = static_cast<std::size_t>(n_max);
    const double rc = cutoff;

    // Overlap of the polynomials (rc - r)^(i+2), normalised.
    std::vector<double> s(n * n);
    for (std::size_t i = 1; i <= n; ++i) {
        const double di = static_cast<double>(i);
        const double two_i = di + di;
        const double f_i = ((two_i + 5.0) * (two_i + 6.0)) * (two_i + 7.0);
        for (std::size_t j = 1; j <= n; ++j) {
            const double dj = static_cast<double>(j);
            const double two_j = dj + dj;
            // For example, at i = j = 1 both f are 7 * 8 * 9 = 504, so the entry is sqrt(504 *
            // 504) / 504 = 1: the diagonal is 1 by construction.
            s[(i - 1) * n + (j - 1)] =
                std::sqrt((((two_j + 5.0) * f_i) * (two_j + 6.0)) * (two_j + 7.0)) /
                ((((di + 5.0) + dj) * ((di + 6.0) + dj)) * ((di + 7.0) + dj));
        }
    }
    std::vector<double> eigenvalues;
    std::vector<double> w = so3_full_jacobi_inverse_sqrt(s, n_max, &eigenvalues);
    // The float64 W is replaced only when its eigenvalues fail the accuracy test. An empty exact W
    // means an eigenvalue was at or below 2^-80, and the parameters are refused.
    if (!float64_inverse_sqrt_is_accurate(eigenvalues)) {
        w = so3_exact_inverse_sqrt_overlap(n_max);
        if (w.empty()) throw std::invalid_argument(kInvalidPyXtalParameters);
    }

    std::vector<double> norm_root(n);  // sqrt(norm_m), m = 1 .. n
    for (std::size_t m = 1; m <= n; ++m) {
        const double dm = static_cast<double>(m);
        const double two_m = dm + dm;
        const double power = std::pow(rc, two_m + 7.0);
        // norm_m is the integral of r^2 (rc - r)^(2m+4) over [0, rc]; for m = 1 and rc = 1 it is 2
        // / (7 * 8 * 9) = 1/252.
        const double norm = (power + power) / (((two_m + 5.0) * (two_m + 6.0)) * (two_m + 7.0));
        norm_root[m - 1] = std::sqrt(norm);
    }

    const So3Grid points = so3_grid(n_max, l_max, cutoff, alpha);
    const auto N = points.radii.size();
    const auto grid = static_cast<std::int32_t>(N);
    std::vector<double> g(n * N, 0.0);
    // This is the Chebyshev quadrature weight pi / N times the Jacobian rc / 2 of the map to r.
    const double h = ((kPi / static_cast<double>(grid)) * rc) * 0.5;
    for (std::size_t k = 0; k < N; ++k) {
        const double r = points.radii[k];
        double weight = 0.0;
        if (points.legendre) {
            weight = (std::exp((-alpha * r) * r) * (r * r)) * points.weights[k];
        } else {
            const double x = so3_grid_cosine(static_cast<std::int32_t>(k), grid);
            // sqrt(1 - x^2) cancels the Chebyshev weight function, so the rule integrates plain
            // f(r) dr. The max keeps rounding from giving a negative square root.
            weight = ((std::exp((-alpha * r) * r) * (r * r)) *
                      std::sqrt(std::max(1.0 - x * x, 0.0))) *
                     h;
        }
        for (std::size_t b = 0; b < n; ++b) {
            double sum = 0.0;
            for (std::size_t m = 1; m <= n; ++m)
                sum = sum + (std::pow(rc - r, static_cast<double>(m) + 2.0) /
                             norm_root[m - 1]) *
                                w[b * n + (m - 1)];
            // Row b of W mixes the normalised polynomials. Storing the result times the weight
            // lets a caller's plain sum over k give the radial integral.
            g[b * N + k] = sum * weight;
        }
    }
    return g;
}

}  // namespace korvane
