/*
 * Builds the angular part of one neighbour's SOAPTurbo density coefficients. It combines a
 * triangular table of associated Legendre values of cos theta, the phase e^(-i m phi), a
 * per-species width that grows with r, and exponentially scaled modified spherical Bessel values
 * of (r / width)^2. soapturbo_angular_norms is computed once per l_max and handed to every
 * soapturbo_angular_coefficients call, which writes into scratch that
 * SoapTurboAngularScratch::reserve sized for the same l_max.
 */
#include "calculators/atom_centred/soapturbo/soapturbo_angular.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/constants.hpp"

namespace korvane {

namespace {

constexpr std::int32_t kMaxDegree = 20;  // the largest l_max the options accept

// Number of (l, m) pairs with 0 <= m <= l <= l_max: for l_max = 2, L = 3 gives 6.
std::size_t lm_count(std::int32_t l_max) {
    const auto L = static_cast<std::size_t>(l_max) + 1;
    return L * (L + 1) / 2;
}

// P(j, m) for j = m .. l_max into out[j (j + 1) / 2 + m]; the same sequence
// associated_legendre walks for every target degree.
void legendre_column(std::int32_t l_max, std::int32_t m, double x, double b, double* out) {
    // Starts from P_m^m = (-1)^m (2m - 1)!! b^m, with b = sin theta passed in once for all
    // columns; m = 2 gives 3 b^2.
    double pmm = 1.0;
    for (std::int32_t i = 1; i <= m; ++i) pmm = pmm * (-(2 * i - 1) * b);
    out[m * (m + 1) / 2 + m] = pmm;
    if (m == l_max) return;
    double p1 = (2 * m + 1) * x * pmm;
    out[(m + 1) * (m + 2) / 2 + m] = p1;
    double p2 = pmm;
    for (std::int32_t j = m + 2; j <= l_max; ++j) {
        const double pj = ((2 * j - 1) * x * p1 - (j + m - 1) * p2) / (j - m);
        out[j * (j + 1) / 2 + m] = pj;
        p2 = p1;
        p1 = pj;
    }
}

// i_1(y) = sum over k of y^(2k+1) / (2^k k! (2k+3)!!), for 0 <= y < 1: the
// terms are positive and ten of them leave out less than 1e-20 of the sum.
double modified_spherical_bessel_i1_series(double y) {
    const double yy = y * y;
    double term = y / 3.0, sum = 0.0;
    // Each term is the previous one times y^2 / (2 (k + 1) (2k + 5)), so no factorial is formed;
    // the first term is y / 3.
    for (std::int32_t k = 0; k < 10; ++k) {
        sum += term;
        term = term * yy / (2.0 * (k + 1) * (2 * k + 5));
    }
    return sum;
}

}  // namespace

double associated_legendre(std::int32_t l, std::int32_t m, double x) {
    const double b = std::sqrt(std::max(1.0 - x * x, 0.0));
    double pmm = 1.0;
    for (std::int32_t i = 1; i <= m; ++i) pmm = pmm * (-(2 * i - 1) * b);
    if (l == m) return pmm;
    double p1 = (2 * m + 1) * x * pmm;
    if (l == m + 1) return p1;
    double p2 = pmm;
    for (std::int32_t j = m + 2; j <= l; ++j) {
        const double pj = ((2 * j - 1) * x * p1 - (j + m - 1) * p2) / (j - m);
        p2 = p1;
        p1 = pj;
    }
    return p1;
}

void scaled_modified_spherical_bessel(std::int32_t l_max, double z, double* out) {
    if (l_max < 0 || l_max > kMaxDegree)
        throw std::logic_error("SOAPTurbo Bessel degree out of range");
    const double y = z * z;
    // Double factorials (2i + 1)!!, as far as l_max reaches.
    double d[kMaxDegree + 1];
    d[0] = 1.0;
    for (std::int32_t i = 1; i <= l_max; ++i) d[i] = (2 * i + 1) * d[i - 1];

    // For z <= 0 these keep the z = 0 values e^0 i_0(0) = 1 and i_1(0) = 0.
    double I0 = 1.0, I1 = 0.0;
    if (z > 0.0 && y < 1.0) {
        // Below y = 1 the closed forms cancel: 1 - E ~ 2y, and the numerator
        // of I1 ~ 2y^3/3 against terms of size 1.
        I0 = -std::expm1(-2.0 * y) / (2.0 * y);
        I1 = std::exp(-y) * modified_spherical_bessel_i1_series(y);
    } else if (z > 0.0) {
        // From y = 1 up, the closed forms e^(-y) i_0 = (1 - E) / (2y) and e^(-y) i_1 = (y - 1 + E
        // (y + 1)) / (2y^2) are used directly.
        const double E = std::exp(-2.0 * y);
        I0 = std::fabs((1.0 - E) / (2.0 * y));
        I1 = std::fabs((y - 1.0 + E * (y + 1.0)) / (2.0 * y * y));
    }
    // Below z = 1e-7 out[0] takes the first-order value 1 - y, but the recurrence below still
    // starts from I0 and I1.
    out[0] = z < 1e-7 ? 1.0 - y : I0;
    if (l_max < 1) return;
    // For y < 1e-4, out[1] is (y - y^2) / 3, the leading terms of e^(-y) y / 3.
    out[1] = y / 1000.0 < 1e-7 ? (y - y * y) / d[1] : I1;
    double p2 = I0, p1 = I1;
    for (std::int32_t j = 2; j <= l_max; ++j) {
        const double t = j == 2 ? y * y : std::pow(y, j);
        double value;
        // When the leading term y^j / (2j + 1)!!, times j, is under 1e-7, it is taken as the
        // value, which also keeps y = 0 away from the division by y. Otherwise i_j = i_(j-2) - (2j
        // - 1) / y i_(j-1), and the factor e^(-y) is common to all three terms.
        if (t / d[j] * j < 1e-7) {
            value = t / d[j];
        } else {
            value = std::fabs(p2 - (2 * j - 1) / y * p1);
        }
        out[j] = value;
        p2 = p1;
        p1 = value;
    }
}

std::vector<double> soapturbo_angular_norms(std::int32_t l_max) {
    std::vector<double> norms(lm_count(l_max), 0.0);
    for (std::int32_t l = 0; l <= l_max; ++l) {
        double lower = 1.0;  // (l - m)!, from l! by successive division
        for (std::int32_t k = 1; k <= l; ++k) lower = lower * k;
        for (std::int32_t m = 0; m <= l; ++m) {
            // Dividing by l - m + 1 turns (l - m + 1)! into (l - m)!; for l = 1, m = 1: lower = 1,
            // upper = 2, norm = sqrt(3 / (8 pi)).
            if (m > 0) lower = lower / (l - m + 1);
            double upper = 1.0;  // (l + m)!
            for (std::int32_t k = 1; k <= l + m; ++k) upper = upper * k;
            norms[static_cast<std::size_t>(l * (l + 1) / 2 + m)] =
                std::sqrt(((2 * l + 1) / kFourPi) * lower / upper);
        }
    }
    return norms;
}

void SoapTurboAngularScratch::reserve(std::int32_t l_max) {
    bessel.resize(static_cast<std::size_t>(l_max) + 1);
    legendre.resize(lm_count(l_max));
}

void soapturbo_angular_coefficients(const SoapTurboOptions& o, std::size_t s, double r, double dx,
                                    double dy, double dz, const std::vector<double>& norms,
                                    double* out, SoapTurboAngularScratch& scratch) {
    const std::int32_t l_max = o.l_max;
    const std::size_t n_lm = lm_count(l_max);
    std::fill(out, out + 2 * n_lm, 0.0);
    if (!(r < o.rcut_hard)) return;

    double cos_theta = 1.0, phi = 0.0;
    // Below r = 1e-14 the direction is taken along +z, where b = 0 makes every m > 0 Legendre
    // value zero.
    if (r >= 1e-14) {
        cos_theta = std::min(std::max(dz / r, -1.0), 1.0);
        phi = std::atan2(dy, dx);
    }
    // The width grows linearly with r per species; the Bessel argument is r / st and the prefactor
    // is (rcut_hard / st)^2.
    const double st = r * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s];
    double* I = scratch.bessel.data();
    scaled_modified_spherical_bessel(l_max, r / st, I);
    const double ratio = (o.rcut_hard * o.rcut_hard) / (st * st);

    double* P = scratch.legendre.data();
    const double b = std::sqrt(std::max(1.0 - cos_theta * cos_theta, 0.0));
    for (std::int32_t m = 0; m <= l_max; ++m) legendre_column(l_max, m, cos_theta, b, P);

    for (std::int32_t m = 0; m <= l_max; ++m) {
        const double re = std::cos(-phi * m), im = std::sin(-phi * m);
        for (std::int32_t l = m; l <= l_max; ++l) {
            const std::size_t p = static_cast<std::size_t>(l * (l + 1) / 2 + m);
            const double value = P[p] * (norms[p] * ratio) * I[l];
            out[2 * p] = re * value;
            out[2 * p + 1] = im * value;
        }
    }
}

}  // namespace korvane
