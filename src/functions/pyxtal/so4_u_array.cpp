/*
 * Builds the layered complex U array of one neighbour vector, and the Clebsch-Gordan coefficients
 * that couple two layers. so4_layer_offsets gives the offsets q that so4_u_array indexes with, and
 * so4_u_array recomputes the length so4_u_array_size reports as q[jmax] + (jmax + 1)^2. Each layer
 * j is built from layer j - 1 through the parameters a and b, first for the rows up to the middle,
 * then the other rows by mirroring.
 */
#include "functions/pyxtal/so4_u_array.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "core/constants.hpp"

namespace korvane {

namespace {

// tgamma is exact for these small integers and returns infinity past 170!, which build_so4_tables
// turns into an error.
double factorial(std::int32_t n) { return std::tgamma(static_cast<double>(n) + 1.0); }

}  // namespace

std::int64_t so4_u_array_size(std::int64_t jmax) {
    // (J + 1)(J + 2)(2J + 3) / 6
    if (jmax < 0) return 0;
    // For jmax 2: 3·4·7/6 = 14 = 1 + 4 + 9; any overflow gives -1.
    const std::optional<std::int64_t> out = try_mul(try_mul(jmax + 1, jmax + 2), 2 * jmax + 3);
    return out ? *out / 6 : -1;
}

std::vector<std::int32_t> so4_layer_offsets(std::int32_t jmax) {
    std::vector<std::int32_t> q(static_cast<std::size_t>(jmax) + 1, 0);
    // q[j] adds j^2, the size of layer j - 1; jmax 2 gives {0, 1, 5}.
    for (std::int32_t j = 1; j <= jmax; ++j)
        q[static_cast<std::size_t>(j)] = q[static_cast<std::size_t>(j) - 1] + j * j;
    return q;
}

void so4_u_array(double x, double y, double z, std::int32_t jmax, const std::int32_t* q,
                 double rc, double rfac0, double rmin0, Complex* u) {
    const auto size = static_cast<std::size_t>(q[jmax]) +
                      static_cast<std::size_t>(jmax + 1) * static_cast<std::size_t>(jmax + 1);
    // Zeroing is required because the recurrence adds into its entries with +=.
    std::fill(u, u + size, Complex{});
    const double r = std::sqrt((x * x + y * y) + z * z);
    u[0] = Complex{1.0, 0.0};
    if (r <= 1e-14) return;

    // theta0 goes from 0 at r = rmin0 to rfac0 pi at r = rc.
    const double theta0 = ((r - rmin0) * (rfac0 * kPi)) / (rc - rmin0);
    const double c0 = std::cos(theta0);
    const double s0 = std::sin(theta0);
    const double a_r = c0;
    const double a_i = (z * s0) / r;
    const double b_r = y * (s0 / r);
    const double b_i = x * (s0 / r);

    for (std::int32_t j = 1; j <= jmax; ++j) {
        Complex* layer = u + q[j];
        const Complex* previous = u + q[j - 1];
        const std::int32_t w = j + 1;
        // 2 mb <= j keeps mb < j, so jd is positive and row mb exists in the previous layer, which
        // its own mirror step filled in full.
        for (std::int32_t mb = 0; 2 * mb <= j; ++mb)
            for (std::int32_t ma = 0; ma < j; ++ma) {
                const Complex v = previous[mb * j + ma];
                const double jd = static_cast<double>(j - mb);
                const double J = std::sqrt(static_cast<double>(j - ma) / jd);
                const double K = std::sqrt(static_cast<double>(ma + 1) / jd);
                Complex& left = layer[mb * w + ma];
                // Each previous entry feeds a J-weighted a term into the same column and a
                // -K-weighted b term into the next column.
                left.re += (a_r * J) * v.re - (a_i * J) * v.im;
                left.im += (a_r * J) * v.im + (a_i * J) * v.re;
                Complex& right = layer[mb * w + ma + 1];
                right.re += (b_r * (-K)) * v.re - (b_i * (-K)) * v.im;
                right.im += (b_r * (-K)) * v.im + (b_i * (-K)) * v.re;
            }
        // Inversion symmetry fills the rows below the middle.
        for (std::int32_t mb = 0; 2 * mb <= j; ++mb)
            for (std::int32_t ma = 0; ma <= j; ++ma) {
                // On the middle row the mirror lands in the same row, so its columns past the
                // middle are overwritten from those before it.
                const Complex v = layer[mb * w + ma];
                layer[(j - mb) * w + (j - ma)] =
                    ((ma + mb) % 2 == 0) ? Complex{v.re, -v.im} : Complex{-v.re, v.im};
            }
    }
}

double clebsch_gordan(std::int32_t j1, std::int32_t j2, std::int32_t j, std::int32_t m1,
                      std::int32_t m2) {
    // aa and bb are the doubled projections 2 m1 - j1 and 2 m2 - j2; a parity mismatch, or an
    // output index M outside 0..j, gives 0.
    const std::int32_t aa = 2 * m1 - j1;
    const std::int32_t bb = 2 * m2 - j2;
    if ((aa + bb + j) % 2 != 0) return 0.0;
    const std::int32_t M = (aa + bb + j) / 2;
    if (M < 0 || M > j) return 0.0;

    const std::int32_t l = (j1 + j2 - j) / 2;
    const std::int32_t f = (j1 - aa) / 2;
    const std::int32_t e = m2;
    const std::int32_t g = (j - j2 + aa) / 2;
    const std::int32_t h = (j - j1 - bb) / 2;

    double sum = 0.0;
    const std::int32_t z_min = std::max({0, -g, -h});
    const std::int32_t z_max = std::min({e, f, l});
    // The z range keeps every factorial argument of the sum non-negative.
    for (std::int32_t z = z_min; z <= z_max; ++z) {
        const double sign = (z % 2 == 0) ? 1.0 : -1.0;
        sum = sum + sign / (factorial(h + z) *
                            ((((factorial(z) * factorial(l - z)) * factorial(f - z)) *
                              factorial(e - z)) *
                             factorial(g + z)));
    }
    const double delta = std::sqrt(
        ((factorial((j1 + j - j2) / 2) * factorial(l)) * factorial((j2 + j - j1) / 2)) /
        factorial((j1 + j2 + j) / 2 + 1));
    const double phi =
        (factorial(j - M) *
         ((((factorial(j1 - m1) * factorial(m1)) * factorial(m2)) * factorial(j2 - m2)) *
          factorial(M))) *
        static_cast<double>(j + 1);
    // With every index 0: sum 1, delta 1, phi 1, result 1.
    return std::sqrt(phi) * (delta * sum);
}

}  // namespace korvane
