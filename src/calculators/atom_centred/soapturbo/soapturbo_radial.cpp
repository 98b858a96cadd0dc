#include "calculators/atom_centred/soapturbo/soapturbo_radial.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/constants.hpp"
#include "core/quad_double_functions.hpp"
#include "core/recent_values.hpp"
#include "core/symmetric_jacobi_inverse_sqrt.hpp"

namespace korvane {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kEightOverPi = 2.5464790894703255;

// Norms sqrt(1 / (2p + 1)) of (1 - x)^p on [0, 1] for p = i + 2, i = -1 .. 11,
// the powers the recurrences visit for up to eleven functions.
struct PowerNorms {
    double values[13];
    PowerNorms() {
        for (std::int32_t i = -1; i <= 11; ++i) values[i + 1] = std::sqrt(1.0 / (2 * i + 5));
    }
    double operator()(std::int32_t i) const {
        return i <= 11 ? values[i + 1] : std::sqrt(1.0 / (2 * i + 5));
    }
};

const PowerNorms& power_norms() {
    static const PowerNorms norms;
    return norms;
}

// Past k q = 0.5 the inner recurrence over k functions cancels: its terms
// p q J(p-1) and q exp(-x^2 / 2q) outgrow the values J(p). At k q = 0.5 its
// error is about 1e-14 of the largest value, that of the quadrature 2e-15.
constexpr double kInnerRecurrenceLimit = 0.5;

// The 20-point Gauss-Legendre rule on [-1, 1]: positive nodes and weights.
constexpr double kGaussLegendre20[10][2] = {
    {0.07652652113349734, 0.15275338713072584}, {0.22778585114164507, 0.14917298647260374},
    {0.37370608871541955, 0.14209610931838204}, {0.5108670019508271, 0.13168863844917664},
    {0.636053680726515, 0.11819453196151841},   {0.7463319064601508, 0.10193011981724044},
    {0.8391169718222188, 0.08327674157670475},  {0.912234428251326, 0.06267204833410907},
    {0.9639719272779138, 0.04060142980038694},  {0.9931285991850949, 0.017614007139152118},
};

// A[c] = integral over [0, xs] of (1 - y)^(c+3) exp(-(y - x)^2 / (2q)) dy,
// normalised, for c < k; the integrand is smooth on [0, xs] at the widths
// that take this path (k q above kInnerRecurrenceLimit).
void inner_integrals_by_quadrature(double x, double q, double xs, std::int32_t k,
                                   const PowerNorms& norms, double* A) {
    const double half = 0.5 * xs;
    for (std::int32_t c = 0; c < k; ++c) A[c] = 0.0;
    for (const auto& node : kGaussLegendre20) {
        for (const double t : {-node[0], node[0]}) {
            const double y = half * (1.0 + t);
            const double u = 1.0 - y;
            double v = node[1] * std::exp(((y - x) * -0.5 * (y - x)) / q) * (u * u * u);
            for (std::int32_t c = 0; c < k; ++c) {
                A[c] += v;
                v = v * u;
            }
        }
    }
    for (std::int32_t c = 0; c < k; ++c) A[c] = A[c] * half / norms(c + 1);
}

}  // namespace

void SoapTurboRadialScratch::reserve(std::int32_t n) {
    const auto size = static_cast<std::size_t>(std::max<std::int32_t>(n, 0));
    inner.resize(size);
    buffer.resize(size);
    combined.resize(size);
}

std::vector<double> soapturbo_gaussian_overlaps(std::int32_t n, double sg) {
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    v[static_cast<std::size_t>(n) - 1] = 1.0;
    // J(p+1) = J(p) - q + p q J(p-1) on J(p) / sqrt(1 / (2p + 1)), where
    // J(p) = integral over [0, 1] of (1 - x)^p exp(-x^2 / (2q)).
    const double q = sg * sg;
    double h = 1.0;
    double g = std::sqrt(1.0);
    double f = 0.0;
    double e = (std::erf(1.0 / (std::sqrt(2.0) * sg)) * (std::sqrt(kHalfPi) * sg)) / g;
    const double norm = std::pow(kPi, 0.25);
    for (std::int32_t i = -1; i <= n - 1; ++i) {
        const double mi = std::sqrt(1.0 / (2 * i + 5));
        const double o = ((i + 1) * q * h / mi) * f + (g / mi) * e - q / mi;
        if (i > 0) v[static_cast<std::size_t>(i) - 1] = o * std::sqrt(2.0) / std::sqrt(sg) / norm;
        h = g;
        g = mi;
        f = e;
        e = o;
    }
    return v;
}

namespace {

// The overlap matrix below formed in quad-double precision: the same entries
// and the same Gaussian recurrence, exact to about 1e-60 instead of 1e-16.
QuadSquareMatrix exact_soapturbo_overlap(std::int32_t n, bool gaussian, double sg) {
    QuadSquareMatrix S(n);
    const std::int32_t k = gaussian ? n - 1 : n;
    for (std::int32_t i = 0; i < k; ++i)
        for (std::int32_t j = i; j < k; ++j)
            S.at(i, j) = S.at(j, i) =
                i == j ? QuadDouble(1.0)
                       : quad_divide(quad_sqrt(QuadDouble(static_cast<double>((2 * i + 7) * (2 * j + 7)))),
                                     QuadDouble(static_cast<double>(i + j + 7)));
    if (gaussian) {
        const QuadDouble one(1.0), q = QuadDouble(sg) * sg, pi = quad_pi();
        const QuadDouble root2 = quad_sqrt(QuadDouble(2.0));
        QuadDouble h = one, g = one, f(0.0);
        QuadDouble e = quad_erf(quad_divide(one, root2 * sg)) * quad_sqrt(pi * 0.5) * sg;
        const QuadDouble scale = quad_divide(root2, quad_sqrt(QuadDouble(sg)) * quad_sqrt(quad_sqrt(pi)));
        for (std::int32_t i = -1; i <= n - 1; ++i) {
            const QuadDouble mi = quad_sqrt(quad_divide(one, QuadDouble(static_cast<double>(2 * i + 5))));
            const QuadDouble o = quad_divide(q * h * static_cast<double>(i + 1), mi) * f +
                                 quad_divide(g, mi) * e - quad_divide(q, mi);
            if (i > 0) S.at(n - 1, i - 1) = S.at(i - 1, n - 1) = o * scale;
            h = g;
            g = mi;
            f = e;
            e = o;
        }
        S.at(n - 1, n - 1) = one;
    }
    return S;
}

// W by (n, gaussian, sigma), shared by the calls and calculators that build
// the same basis.
std::vector<double> soapturbo_inverse_sqrt_overlap(SquareMatrix S, std::int32_t n, bool gaussian,
                                                   double sg) {
    static RecentValues<std::tuple<std::int32_t, bool, double>, std::vector<double>> kept(16);
    return kept.get({n, gaussian, sg}, [&] {
        return symmetric_jacobi_inverse_sqrt(std::move(S), [&] {
                   return exact_soapturbo_overlap(n, gaussian, sg);
               }).entries;
    });
}

}  // namespace

SoapTurboRadialBasis build_soapturbo_radial_basis(const SoapTurboOptions& o, std::size_t s) {
    SoapTurboRadialBasis basis;
    const std::int32_t n = o.alpha_max[s];
    basis.alpha_max = n;
    basis.gaussian = o.basis == 1;
    basis.sigma = o.atom_sigma_r[s] / o.rcut_hard;

    SquareMatrix S;
    S.n = n;
    S.entries.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    const std::int32_t k = basis.gaussian ? n - 1 : n;
    for (std::int32_t i = 0; i < k; ++i)
        for (std::int32_t j = i; j < k; ++j) {
            const double value =
                i == j ? 1.0
                       : std::sqrt(static_cast<double>((2 * i + 7) * (2 * j + 7))) /
                             static_cast<double>(i + j + 7);
            S.at(i, j) = value;
            S.at(j, i) = value;
        }
    if (basis.gaussian) {
        const std::vector<double> v = soapturbo_gaussian_overlaps(n, basis.sigma);
        for (std::int32_t c = 0; c < n; ++c) {
            S.at(n - 1, c) = v[static_cast<std::size_t>(c)];
            S.at(c, n - 1) = v[static_cast<std::size_t>(c)];
        }
    }
    basis.W = soapturbo_inverse_sqrt_overlap(std::move(S), n, basis.gaussian, basis.sigma);
    return basis;
}

void soapturbo_radial_coefficients(const SoapTurboRadialBasis& basis, const SoapTurboOptions& o,
                                   std::size_t s, double r, bool centre, double* R,
                                   SoapTurboRadialScratch& scratch) {
    const std::int32_t n = basis.alpha_max;
    const double rc = o.rcut_hard;
    std::fill(R, R + n, 0.0);
    if (!(r < rc)) return;
    if (basis.gaussian && centre) return;

    const double x = r / rc;
    const double sigma = x * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] / rc;
    const double q = sigma * sigma;

    double amp = 1.0 / sigma;
    if (o.amplitude_scaling[s] != 0.0) {
        const double u = ((x + x) * x * x + 1.0) - (x * 3.0 * x);  // 1 + 2x^3 - 3x^2
        if (!(u > 1e-10)) return;
        amp = amp * std::pow(u, o.amplitude_scaling[s]);
    }
    if (centre) amp = amp * o.central_weight[s];
    if (o.radial_enhancement == 1) {
        amp = (std::sqrt(kTwoOverPi) * sigma + x) * amp;
    } else if (o.radial_enhancement == 2) {
        amp = (std::sqrt(kEightOverPi) * sigma * x + (x * x + q)) * amp;
    }
    if (amp == 0.0) return;

    const std::int32_t k = basis.gaussian ? n - 1 : n;
    const PowerNorms& norms = power_norms();
    double* A = scratch.inner.data();
    double* B = scratch.buffer.data();
    double* c = scratch.combined.data();
    std::fill(A, A + n, 0.0);
    std::fill(B, B + n, 0.0);

    // Inner region [0, xs]: normalised integrals of (1 - y)^(c+3) times the
    // Gaussian at x; the boundary term at xs is dropped when xs is 1. The
    // values then grow as fast as the recurrence's terms and keep their digits
    // at any width; for xs below 1 a wide Gaussian takes the quadrature.
    const double xs = o.rcut_soft / rc;
    const double w = 1.0 - xs;
    const double root2 = std::sqrt(2.0);
    if (xs != 1.0 && k * q > kInnerRecurrenceLimit) {
        inner_integrals_by_quadrature(x, q, xs, k, norms, A);
    } else {
        double e = (std::erf((xs - x) / (root2 * sigma)) - std::erf(-x / (root2 * sigma))) *
                   (std::sqrt(kHalfPi) * sigma) / std::sqrt(1.0);
        double t = xs == 1.0 ? 0.0 : std::exp(((xs - x) * -0.5 * (xs - x)) / q) * (q / w);
        const double E0 = std::exp((x * -0.5 * x) / q) * q;
        double h = 1.0, g = 1.0, f = 0.0;
        for (std::int32_t i = -1; i <= k; ++i) {
            t = t * w;
            const double mi = norms(i);
            const double oi = ((i + 1) * q * h / mi) * f - ((x - 1.0) * g / mi) * e + t / mi - E0 / mi;
            if (i > 0) A[i - 1] = oi;
            h = g;
            g = mi;
            f = e;
            e = oi;
        }
    }

    // Buffer region [xs, 1]: the Gaussian filtered by the soft cutoff. Its
    // values carry the dropped term at 1 and keep their digits at any width.
    double C = 0.0;
    if (!(xs == 1.0 || xs - x >= 4.0 * sigma)) {
        const double sf = w * w / (o.nf * o.nf);
        C = std::exp(((xs - x) * -0.5 * (xs - x)) / (sf + q));
    }
    if (C != 0.0) {
        const double sf = w * w / (o.nf * o.nf);
        const double D = sf + q;
        const double sb = sigma * w / o.nf / std::sqrt(D);
        const double qb = sb * sb;
        const double mu = (sf * x + q * xs) / D;
        double e = (std::erf((1.0 - mu) / (root2 * sb)) - std::erf((xs - mu) / (root2 * sb))) *
                   (std::sqrt(kHalfPi) * sb) / std::sqrt(1.0);
        double t = std::exp(((xs - mu) * -0.5 * (xs - mu)) / qb) * (qb / w);
        double h = 1.0, g = 1.0, f = 0.0;
        for (std::int32_t i = -1; i <= k; ++i) {
            t = t * w;
            const double mi = norms(i);
            const double oi = ((i + 1) * qb * h / mi) * f - ((mu - 1.0) * g / mi) * e - t / mi;
            if (i > 0) B[i - 1] = oi;
            h = g;
            g = mi;
            f = e;
            e = oi;
        }
    }

    if (basis.gaussian) {
        const double sg = basis.sigma;
        const double sq = std::sqrt(sg * sg + q);
        A[n - 1] = (std::erf(sg / sigma * x / (root2 * sq)) + 1.0) *
                   (std::exp((x * -0.5 * x) / (sq * sq)) * std::sqrt(kHalfPi) * sigma * sg / sq) *
                   std::sqrt(2.0 / sg) / std::pow(kPi, 0.25);
    }

    for (std::int32_t j = 0; j < n; ++j) c[j] = (C * B[j] + A[j]) * amp;
    const double* W = basis.W.data();
    const double scale = std::sqrt(rc);
    for (std::int32_t a = 0; a < n; ++a) {
        double sum = 0.0;
        for (std::int32_t b = 0; b < n; ++b) sum += W[a * n + b] * c[b];
        R[a] = sum * scale;
    }
}

std::vector<double> soapturbo_gaussian_centre_coefficients(const SoapTurboRadialBasis& basis,
                                                           const SoapTurboOptions& o,
                                                           std::size_t s) {
    const std::int32_t n = basis.alpha_max;
    const std::vector<double> v = soapturbo_gaussian_overlaps(n, basis.sigma);
    const double sr = o.atom_sigma_r[s], st = o.atom_sigma_t[s], cw = o.central_weight[s];
    const double rc = o.rcut_hard;
    double ak = 1.0;
    if (o.radial_enhancement == 1) {
        ak = std::sqrt(kTwoOverPi) * sr / rc;
    } else if (o.radial_enhancement == 2) {
        ak = sr * sr / (rc * rc);
    }
    const double F = std::pow(kPi, 0.25) * (std::sqrt(kFourPi) * (ak * cw)) * std::sqrt(sr * 0.5) *
                     std::pow(rc, 3.0) / (st * st * sr);
    std::vector<double> g(static_cast<std::size_t>(n), 0.0);
    for (std::int32_t a = 0; a < n; ++a) {
        double sum = 0.0;
        for (std::int32_t b = 0; b < n; ++b) sum += basis.W[static_cast<std::size_t>(a * n + b)] * v[static_cast<std::size_t>(b)];
        g[static_cast<std::size_t>(a)] = sum * F;
    }
    return g;
}

}  // namespace korvane
