/*
 * Checks the SOAP-turbo radial coefficients against independent Simpson quadrature. one_species
 * and identity_basis set up a single species with an identity W, so soapturbo_radial_coefficients
 * returns the values before orthonormalisation. expected_polynomial_part rebuilds those values by
 * integrating over the inner region [0, xs] and, when the buffer is close enough, a filtered
 * Gaussian over [xs, 1]. dropped_term puts back the boundary terms that the library's recurrences
 * leave out, so tight tolerances can hold. Later tests cover the Gaussian function of basis 1, the
 * matrix W, zero and refused inputs, radial enhancement and the central Gaussian.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_radial.hpp"

namespace korvane {
namespace {

constexpr double kPi = 3.141592653589793;

// Composite Simpson rule; the integrands are smooth on the scale of 1e-4.
double integrate(const std::function<double(double)>& f, double a, double b, int intervals = 40000) {
    // Simpson's weights 1, 4, 2, …, 4, 1 need an even interval count; the default of 40000 over
    // [0, 1] gives a step of 2.5e-5.
    const double h = (b - a) / intervals;
    double sum = f(a) + f(b);
    for (int k = 1; k < intervals; ++k) sum += (k % 2 == 1 ? 4.0 : 2.0) * f(a + k * h);
    return sum * h / 3.0;
}

// The integral of (1 - y)^(2p) over [0, 1] is 1/(2p+1), so this is the L2 norm of (1 - y)^p; for p
// = 3 it is sqrt(1/7).
double norm_of_power(int p) { return std::sqrt(1.0 / (2 * p + 1)); }

// The recurrences over the power p drop the boundary term of the power 0 at
// the upper end (coefficient `dropped` of J(1)); the error then propagates as
// D(p) = c D(p-1) + (p-1) q D(p-2).
std::vector<double> dropped_term(int powers, double dropped, double c, double q) {
    // Indexed by power, with d[0] fixed at 0. For example, d[2] = -c·dropped and d[3] = -(c² +
    // 2q)·dropped.
    std::vector<double> d(static_cast<std::size_t>(powers) + 1, 0.0);
    if (powers >= 1) d[1] = -dropped;
    for (int p = 2; p <= powers; ++p) d[p] = c * d[p - 1] + (p - 1) * q * d[p - 2];
    return d;
}

// In reduced units x = r/5, the width is 0.08 + 0.05x, and the soft region starts at xs = 0.8. The
// transverse width of 0.5 is used later for A(0, 0).
SoapTurboOptions one_species(std::int32_t n, std::int32_t basis = 0) {
    SoapTurboOptions o;
    o.species = {1};
    o.alpha_max = {n};
    o.basis = basis;
    o.atom_sigma_r = {0.4};
    o.atom_sigma_r_scaling = {0.05};
    o.atom_sigma_t = {0.5};
    o.atom_sigma_t_scaling = {0.0};
    o.amplitude_scaling = {0.0};
    o.central_weight = {1.0};
    o.rcut_hard = 5.0;
    o.rcut_soft = 4.0;
    o.nf = 2.0;
    return o;
}

SoapTurboRadialBasis identity_basis(const SoapTurboOptions& o) {
    SoapTurboRadialBasis b;
    b.alpha_max = o.alpha_max[0];
    b.gaussian = o.basis == 1;
    b.sigma = o.atom_sigma_r[0] / o.rcut_hard;
    b.W.assign(static_cast<std::size_t>(b.alpha_max) * b.alpha_max, 0.0);
    for (int i = 0; i < b.alpha_max; ++i) b.W[static_cast<std::size_t>(i) * b.alpha_max + i] = 1.0;
    return b;
}

std::vector<double> coefficients(const SoapTurboRadialBasis& b, const SoapTurboOptions& o, double r,
                                 bool centre) {
    SoapTurboRadialScratch scratch;
    scratch.reserve(b.alpha_max);
    // Pre-filled with -1 so that any entry the library leaves unwritten shows up as a mismatch
    // rather than as a plausible zero.
    std::vector<double> R(static_cast<std::size_t>(b.alpha_max), -1.0);
    soapturbo_radial_coefficients(b, o, 0, r, centre, R.data(), scratch);
    return R;
}

// The pre-orthonormalisation coefficients of one neighbour by quadrature, with
// the terms the recurrences leave out taken away again.
std::vector<double> expected_polynomial_part(const SoapTurboOptions& o, double r, int k) {
    const double rc = o.rcut_hard, x = r / rc;
    const double sigma = x * o.atom_sigma_r_scaling[0] + o.atom_sigma_r[0] / rc, q = sigma * sigma;
    const double xs = o.rcut_soft / rc, w = 1.0 - xs;
    const auto gauss = [&](double y) { return std::exp(-(y - x) * (y - x) / (2 * q)); };
    // Only with no soft region (xs = 1) does the inner integral reach 1 and lose the term
    // q·gauss(1), with c = 1 - x. k + 3 powers give k + 4 entries, covering every p = c + 3 used
    // below.
    const std::vector<double> din =
        xs == 1.0 ? dropped_term(k + 3, q * gauss(1.0), 1.0 - x, q) : std::vector<double>(k + 4, 0.0);
    double C = 0.0, mu = 0.0, qb = 1.0;
    // The buffer is skipped when there is no soft region or when it starts at least four widths
    // beyond x. C then stays 0 and only the inner integral counts.
    if (!(xs == 1.0 || xs - x >= 4 * sigma)) {
        // The filter variance is sf = (w/nf)²; with xs = 0.8 and nf = 2 that is 0.01. The Gaussian
        // times the filter is again a Gaussian, with amplitude C, mean mu and variance qb.
        const double sf = w * w / (o.nf * o.nf);
        C = std::exp(-(xs - x) * (xs - x) / (2 * (sf + q)));
        const double sb = sigma * w / o.nf / std::sqrt(sf + q);
        qb = sb * sb;
        mu = (sf * x + q * xs) / (sf + q);
    }
    const auto filtered = [&](double y) { return std::exp(-(y - mu) * (y - mu) / (2 * qb)); };
    const std::vector<double> db = dropped_term(k + 3, qb * filtered(1.0), 1.0 - mu, qb);
    std::vector<double> out;
    for (int c = 0; c < k; ++c) {
        // Function c is (1 - y)^(c+3), normalised on [0, 1], then divided by sigma and scaled by
        // sqrt(rc).
        const int p = c + 3;
        const double inner =
            integrate([&](double y) { return std::pow(1 - y, p) * gauss(y); }, 0.0, xs) + din[p];
        double buffer = 0.0;
        if (C != 0.0)
            buffer = integrate([&](double y) { return std::pow(1 - y, p) * filtered(y); }, xs, 1.0) + db[p];
        out.push_back((C * buffer + inner) / norm_of_power(p) / sigma * std::sqrt(rc));
    }
    return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    // The tolerance is relative to the largest expected magnitude, so entries near zero are judged
    // on that common scale.
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], rel * scale) << "entry " << i;
}

TEST(SoapTurboRadial, InnerRegionMatchesQuadrature) {
    const SoapTurboOptions o = one_species(6);
    // x = 0.3: the buffer lies more than four widths away, so C = 0.
    expect_close(coefficients(identity_basis(o), o, 1.5, false), expected_polynomial_part(o, 1.5, 6), 1e-10);
}

TEST(SoapTurboRadial, BufferRegionMatchesQuadratureLessTheDroppedTerm) {
    const SoapTurboOptions o = one_species(6);
    // For example, r = 3.5 gives x = 0.7 and sigma = 0.115. Then xs - x = 0.1 < 4·0.115, so the
    // buffer term is active; 4.2 and 4.8 lie inside the buffer.
    for (double r : {3.5, 4.2, 4.8})
        expect_close(coefficients(identity_basis(o), o, r, false), expected_polynomial_part(o, r, 6), 1e-10);
}

TEST(SoapTurboRadial, NoSoftRegionDropsTheBoundaryTermAtOne) {
    SoapTurboOptions o = one_species(5);
    // xs becomes 1, so the inner integral runs over all of [0, 1].
    o.rcut_soft = o.rcut_hard;
    // x = 0.9: exp(-(1 - x)^2 / 2q) is large, so the dropped term shows.
    const std::vector<double> want = expected_polynomial_part(o, 4.5, 5);
    expect_close(coefficients(identity_basis(o), o, 4.5, false), want, 1e-10);
    const std::vector<double> got = coefficients(identity_basis(o), o, 4.5, false);
    // The full integral (nothing dropped) is clearly different.
    const double x = 0.9, sigma = x * 0.05 + 0.08, q = sigma * sigma;
    const double full = integrate([&](double y) { return std::pow(1 - y, 3) * std::exp(-(y - x) * (y - x) / (2 * q)); },
                                  0.0, 1.0) / norm_of_power(3) / sigma * std::sqrt(5.0);
    EXPECT_GT(std::fabs(got[0] - full), 1e-3 * std::fabs(full));
}

// Basis 0 with one width at every distance.
SoapTurboOptions fixed_width(std::int32_t n, double atom_sigma_r) {
    SoapTurboOptions o = one_species(n);
    o.atom_sigma_r = {atom_sigma_r};
    o.atom_sigma_r_scaling = {0.0};
    return o;
}

TEST(SoapTurboRadial, WideGaussiansMatchQuadrature) {
    // From a width of rcut_hard up: over [0, rcut_soft] the recurrence would
    // add terms of size q^p p! that cancel (1e-3 of the values at 20).
    for (double sr : {5.0, 20.0, 1e4}) {
        // A width of 5 is a reduced sigma of 1, as wide as the whole cutoff.
        const SoapTurboOptions o = fixed_width(10, sr);
        for (double r : {0.0, 1.5, 3.9, 4.8})
            expect_close(coefficients(identity_basis(o), o, r, false), expected_polynomial_part(o, r, 10), 1e-12);
    }
}

TEST(SoapTurboRadial, WideGaussiansWithoutSoftRegionKeepTheRecurrence) {
    // xs = 1: the dropped boundary term grows as fast as the recurrence's
    // terms, so the values keep their digits.
    for (double sr : {5.0, 1e4}) {
        SoapTurboOptions o = fixed_width(10, sr);
        o.rcut_soft = o.rcut_hard;
        for (double r : {0.0, 2.5, 4.8})
            expect_close(coefficients(identity_basis(o), o, r, false), expected_polynomial_part(o, r, 10), 1e-12);
    }
}

TEST(SoapTurboRadial, InnerRegionHasNoJumpWhereTheQuadratureTakesOver) {
    // The quadrature takes the n functions from n q = 0.5 on.
    for (int n : {2, 6, 10}) {
        // This width gives n·(sr/5)² = 0.5 exactly; for n = 2 it is 2.5. The two option sets
        // straddle it by a relative 1e-15 and must agree with the same reference.
        const double edge = std::sqrt(0.5 / n) * 5.0;
        const SoapTurboOptions below = fixed_width(n, edge * (1 - 1e-15)), above = fixed_width(n, edge * (1 + 1e-15));
        const auto nq = [n](const SoapTurboOptions& o) {
            const double sigma = o.atom_sigma_r[0] / o.rcut_hard;
            return n * (sigma * sigma);
        };
        ASSERT_LE(nq(below), 0.5);
        ASSERT_GT(nq(above), 0.5);
        for (double r : {0.0, 2.0, 3.9, 4.7}) {
            const std::vector<double> want = expected_polynomial_part(above, r, n);
            expect_close(coefficients(identity_basis(below), below, r, false), want, 3e-14);
            expect_close(coefficients(identity_basis(above), above, r, false), want, 3e-14);
        }
    }
}

TEST(SoapTurboRadial, GaussianOverlapsMatchQuadrature) {
    for (double sg : {0.05, 0.2, 0.7}) {
        const int n = 6;
        // For basis 1, the first n - 1 values pair each polynomial with the central Gaussian, and
        // the last value, the Gaussian with itself, is 1.
        const std::vector<double> v = soapturbo_gaussian_overlaps(n, sg);
        const double q = sg * sg;
        // The central Gaussian sits at x = 0, so c = 1 and the dropped term is q·exp(-1/(2q)).
        const std::vector<double> d = dropped_term(n + 2, q * std::exp(-1.0 / (2 * q)), 1.0, q);
        // The square root of ∫₀^∞ exp(-y²/sg²) dy = sg·sqrt(π)/2.
        const double gauss_norm = std::sqrt(sg) * std::pow(kPi, 0.25) / std::sqrt(2.0);
        std::vector<double> want;
        for (int c = 0; c < n - 1; ++c) {
            const int p = c + 3;
            const double j = integrate([&](double y) { return std::pow(1 - y, p) * std::exp(-y * y / (2 * q)); },
                                       0.0, 1.0);
            want.push_back((j + d[p]) / norm_of_power(p) / gauss_norm);
        }
        want.push_back(1.0);
        expect_close(v, want, 1e-10);
    }
}

TEST(SoapTurboRadial, GaussianFunctionIsTheOverlapWithTheCentralGaussian) {
    // Four functions with basis 1: three polynomials, then the Gaussian in R[3].
    const SoapTurboOptions o = one_species(4, 1);
    const SoapTurboRadialBasis b = identity_basis(o);
    for (double r : {0.0, 0.7, 2.0}) {
        const std::vector<double> R = coefficients(b, o, r, false);
        const double rc = o.rcut_hard, x = r / rc, sg = b.sigma;
        const double sigma = x * 0.05 + 0.08;
        const double overlap = integrate(
            [&](double y) { return std::exp(-y * y / (2 * sg * sg)) * std::exp(-(y - x) * (y - x) / (2 * sigma * sigma)); },
            0.0, 3.0);
        const double norm = std::sqrt(integrate([&](double y) { return std::exp(-y * y / (sg * sg)); }, 0.0, 3.0));
        EXPECT_NEAR(R[3], overlap / norm / sigma * std::sqrt(rc), 1e-10 * std::fabs(R[3]));
        // The polynomial functions are those of basis 0.
        const std::vector<double> poly = expected_polynomial_part(o, r, 3);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(R[c], poly[c], 1e-10 * std::fabs(poly[0]));
    }
}

TEST(SoapTurboRadial, OrthonormalisationInvertsTheOverlapSquareRoot) {
    // Few functions: with more, S is too ill-conditioned for W S W to show
    // the identity beyond a few digits.
    const SoapTurboOptions o = one_species(4);
    // The real W is used here, not the identity.
    const SoapTurboRadialBasis b = build_soapturbo_radial_basis(o, 0);
    const int n = 4;
    std::vector<double> S(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            S[i * n + j] = integrate([&](double y) { return std::pow(1 - y, i + j + 6); }, 0.0, 1.0) /
                           (norm_of_power(i + 3) * norm_of_power(j + 3));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double v = 0.0;
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) v += b.W[i * n + k] * S[k * n + l] * b.W[l * n + j];
            // W S W must be the identity and W must be symmetric.
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-7) << i << " " << j;
            EXPECT_EQ(b.W[i * n + j], b.W[j * n + i]);
        }
}

TEST(SoapTurboRadial, OneGaussianFunctionAlone) {
    const SoapTurboOptions o = one_species(1, 1);
    const SoapTurboRadialBasis b = build_soapturbo_radial_basis(o, 0);
    // A single Gaussian function has nothing to orthogonalise against, so W is the 1×1 identity.
    EXPECT_EQ(b.W, std::vector<double>{1.0});
    EXPECT_EQ(soapturbo_gaussian_overlaps(1, 0.3), std::vector<double>{1.0});
}

TEST(SoapTurboRadial, SingularOverlapIsRefused) {
    // Eleven functions with a reduced width of 0.2 must be rejected with this exact message.
    SoapTurboOptions o = one_species(11, 1);
    o.atom_sigma_r = {1.0};
    try {
        build_soapturbo_radial_basis(o, 0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "radial overlap matrix is singular, lower max_radial");
    }
}

TEST(SoapTurboRadial, ZeroCases) {
    SoapTurboOptions o = one_species(4);
    const SoapTurboRadialBasis b = build_soapturbo_radial_basis(o, 0);
    const std::vector<double> zeros(4, 0.0);
    // At rcut_hard and beyond, every coefficient is zero; just inside, they are not.
    EXPECT_EQ(coefficients(b, o, 5.0, false), zeros);
    EXPECT_EQ(coefficients(b, o, 7.0, false), zeros);
    EXPECT_NE(coefficients(b, o, 4.999999, false), zeros);
    // A positive amplitude exponent silences the neighbour once 1 + 2x^3 - 3x^2 <= 1e-10.
    o.amplitude_scaling = {1.0};
    // At x = 0.9999998, the factor is about 3(1 - x)² ≈ 1.2e-13, below 1e-10. At 4.9 (x = 0.98) it
    // is about 1.2e-3.
    EXPECT_EQ(coefficients(b, o, 4.999999, false), zeros);
    EXPECT_NE(coefficients(b, o, 4.9, false), zeros);
    // basis 1: the centre's own coefficients are zero.
    SoapTurboOptions g = one_species(3, 1);
    const SoapTurboRadialBasis gb = build_soapturbo_radial_basis(g, 0);
    EXPECT_EQ(coefficients(gb, g, 0.0, true), std::vector<double>(3, 0.0));
    // A zero central weight silences the centre of basis 0.
    o = one_species(4);
    o.central_weight = {0.0};
    EXPECT_EQ(coefficients(b, o, 0.0, true), zeros);
}

TEST(SoapTurboRadial, RadialEnhancementScalesTheAmplitude) {
    SoapTurboOptions o = one_species(3);
    const SoapTurboRadialBasis b = build_soapturbo_radial_basis(o, 0);
    // x = 0.24 and sigma = 0.092.
    const double r = 1.2, x = r / 5.0, sigma = x * 0.05 + 0.08;
    const std::vector<double> plain = coefficients(b, o, r, false);
    o.radial_enhancement = 1;
    const std::vector<double> one = coefficients(b, o, r, false);
    o.radial_enhancement = 2;
    const std::vector<double> two = coefficients(b, o, r, false);
    for (int a = 0; a < 3; ++a) {
        // With these numbers, the factor for enhancement 1 is about 0.0734 + 0.24 ≈ 0.313, and for
        // enhancement 2 it is about 0.0352 + 0.0576 + 0.0085 ≈ 0.101.
        EXPECT_NEAR(one[a], plain[a] * (std::sqrt(2 / kPi) * sigma + x), 1e-13 * std::fabs(plain[a]));
        EXPECT_NEAR(two[a], plain[a] * (std::sqrt(8 / kPi) * sigma * x + x * x + sigma * sigma),
                    1e-13 * std::fabs(plain[a]));
    }
}

// The central Gaussian's coefficients are those a neighbour at distance 0
// would get on the same basis (centre flag off), times 4 pi A(0, 0), when the
// inner region spans [0, 1] and so drops the same boundary term.
TEST(SoapTurboRadial, CentralGaussianIsANeighbourAtTheCentre) {
    for (int enhancement : {0, 1, 2}) {
        SoapTurboOptions o = one_species(5, 1);
        o.rcut_soft = o.rcut_hard;
        o.radial_enhancement = enhancement;
        o.central_weight = {1.0};
        const SoapTurboRadialBasis b = build_soapturbo_radial_basis(o, 0);
        const std::vector<double> g = soapturbo_gaussian_centre_coefficients(b, o, 0);
        const std::vector<double> R = coefficients(b, o, 0.0, false);
        // (rcut_hard / atom_sigma_t)² / sqrt(4π) = 100/3.545 ≈ 28.2.
        const double a00 = (5.0 * 5.0) / (0.5 * 0.5) / std::sqrt(4 * kPi);
        for (int a = 0; a < 5; ++a)
            EXPECT_NEAR(g[a], 12.566370614359172 * a00 * R[a], 1e-11 * std::fabs(g[a]) + 1e-12) << enhancement;
        o.central_weight = {2.5};
        const std::vector<double> g2 = soapturbo_gaussian_centre_coefficients(b, o, 0);
        // The central coefficients scale linearly with the central weight.
        for (int a = 0; a < 5; ++a) EXPECT_NEAR(g2[a], 2.5 * g[a], 1e-14 * std::fabs(g2[a]));
    }
}

}  // namespace
}  // namespace korvane
