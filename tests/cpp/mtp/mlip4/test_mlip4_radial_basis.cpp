// MLIP-4 radial bases: the committed Cinf series, orthonormality of the Cinf
// and Vdw families, closed forms, the cutoffs and the refusals of bad
// parameters.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_radial_basis.hpp"
#include "mtp/mlip4/mlip4_json_text.hpp"

namespace {

#include "calculators/potential_models/mtp/mlip4/mlip4_cinf_table.inc"

using korvane::JsonReader;
using korvane::JsonValue;
using korvane::Mtp4RadialBasis;

Mtp4RadialBasis read(const std::string& name, const std::string& params) {
    Mtp4RadialBasis b;
    korvane::read_radial_basis(b, name, korvane::testing::parse_json_text(params));
    return b;
}

std::string read_error(const std::string& name, const std::string& params) {
    try {
        read(name, params);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

// Each slot starts at -1.0, so any entry that evaluate_radial_basis leaves unwritten shows up as
// -1 rather than as a plausible 0; the two index arguments are passed through and default to 0.
std::vector<double> values(const Mtp4RadialBasis& b, double r2, int si = 0, int sj = 0) {
    std::vector<double> out(static_cast<std::size_t>(b.basis_size), -1.0);
    korvane::evaluate_radial_basis(b, r2, si, sj, out.data());
    return out;
}

// The tolerance scales with |want|, so when want is 0 only an exact 0 passes.
void expect_close(double got, double want, double rel) {
    EXPECT_NEAR(got, want, rel * std::fabs(want)) << "want " << want;
}

// Compares the first three coefficients of chosen entries of kCinfRecurrenceSeries, indexed by the
// pairs in rows, to a relative 1e-15, then requires the third slot of the first row to be all
// zeros.
TEST(Mlip4RadialBasis, CinfSeriesTellingEntries) {
    const double want[5][3] = {{8.901856398574838, -2.0776316424217116, -0.03334656804407085},
                               {-0.10127655478172994, -0.028558692944353252, -0.004400541588848112},
                               {4.418382384661045, -0.13893999586688296, -0.005012006976405512},
                               {-0.45216094072266105, -0.014463773197153456, -0.0007531502986630848},
                               {-0.2257070803603862, -0.007337133430293568, -0.0003833696632145419}};
    const int rows[5][2] = {{0, 0}, {0, 1}, {20, 0}, {20, 1}, {20, 2}};
    for (int c = 0; c < 5; ++c)
        for (int j = 0; j < 3; ++j)
            expect_close(kCinfRecurrenceSeries[rows[c][0]][rows[c][1]][j], want[c][j], 1e-15);
    // All 26 coefficients of this slot must be exactly 0, not merely small.
    for (int j = 0; j < 26; ++j) EXPECT_EQ(kCinfRecurrenceSeries[0][2][j], 0.0);
}

// With mindist 0 the ratio mindist / maxdist is 0, the first row of the series.
TEST(Mlip4RadialBasis, CinfAtZeroRatio) {
    const Mtp4RadialBasis b =
        read("RadialBasisCinf", "{\"basis_size\": 21, \"mindist\": 0, \"maxdist\": 5}");
    expect_close(b.cinf_prefactor, 11.926876195261517, 1e-15);
    expect_close(b.recurrence[0][0], 10.950336319863242, 1e-15);
    expect_close(b.recurrence[0][1], -0.07649692005549383, 1e-15);
    EXPECT_EQ(b.recurrence[0][2], 0.0);
    expect_close(b.recurrence[1][0], 7.3739651783239495, 1e-15);
    expect_close(b.recurrence[1][1], -0.23792104503861336, 1e-15);
    expect_close(b.recurrence[1][2], -0.09132139605484638, 1e-15);
    EXPECT_EQ(b.cinf_exponent, -2.0);
    // The threshold is 0.98 * maxdist^2; here (49 * 25) / 50 = 24.5 is exact in doubles, so an
    // exact comparison is fair.
    EXPECT_EQ(b.sq_threshold, (49.0 * 25.0) / 50);
    // Zero from the threshold on.
    for (double v : values(b, b.sq_threshold)) EXPECT_EQ(v, 0.0);
    // One step below the threshold the first value is still nonzero, so the cutoff starts exactly
    // at sq_threshold and not before it.
    EXPECT_GT(std::fabs(values(b, std::nextafter(b.sq_threshold, 0.0))[0]), 0.0);
}

// Integral over x = r / maxdist in [0, 1] of t_j t_k (composite Simpson; the
// integrand and all its derivatives vanish at x = 1).
TEST(Mlip4RadialBasis, CinfIsOrthonormal) {
    // Four ratios mindist / maxdist from 0 up to 0.8, which is the largest ratio the loader
    // accepts.
    for (const double f : {0.0, 0.3, 0.55, 0.8}) {
        const double maxdist = 4.0;
        // std::to_string prints six decimals; 0, 1.2, 2.2 and 3.2 survive that unchanged.
        const std::string params = "{\"basis_size\": 12, \"mindist\": " +
                                   std::to_string(f * maxdist) + ", \"maxdist\": 4}";
        const Mtp4RadialBasis b = read("RadialBasisCinf", params);
        // n must be even for Simpson's rule; 20000 points over [0, 1) give a step of 1 / n.
        const int K = b.basis_size, n = 20000;
        std::vector<double> gram(static_cast<std::size_t>(K * K), 0.0);
        for (int q = 0; q < n; ++q) {  // the term at x = 1 is 0
            const double x = static_cast<double>(q) / n;
            // Simpson weights 1, 4, 2, 4, ... times h / 3 with h = 1 / n; the last used point q =
            // n - 1 is odd and gets 4, and the end weight at x = 1 is dropped because the
            // integrand is 0 there.
            const double w = (q == 0 ? 1.0 : q % 2 ? 4.0 : 2.0) / (3.0 * n);
            // The basis takes the squared distance, so x is turned back into r^2 = (x *
            // maxdist)^2.
            const std::vector<double> t = values(b, x * x * maxdist * maxdist);
            for (int j = 0; j < K; ++j)
                for (int k = 0; k < K; ++k) gram[j * K + k] += w * t[j] * t[k];
        }
        for (int j = 0; j < K; ++j)
            for (int k = 0; k < K; ++k)
                EXPECT_NEAR(gram[j * K + k], j == k ? 1.0 : 0.0, 1e-10)
                    << "f " << f << " j " << j << " k " << k;
    }
}

// The Vdw values t1, t2, ... are orthonormal under ds on [0, 1], s = mindist^2 / r^2,
// apart from the part of the range that the cutoffs remove.
TEST(Mlip4RadialBasis, VdwRecurrenceIsOrthonormal) {
    // With mindist 1, s = 1 / r^2, and maxdist 1000 keeps the outer cutoff far from the sampled
    // range.
    const Mtp4RadialBasis b =
        read("RadialBasisVdw", "{\"basis_size\": 8, \"mindist\": 1, \"maxdist\": 1000}");
    // A plain rectangle rule with width 1 / n over s.
    const int K = b.basis_size, n = 200000;
    std::vector<double> gram(static_cast<std::size_t>(K * K), 0.0);
    // q starts at 1 because s = 0 would mean r^2 = 1 / 0.
    for (int q = 1; q < n; ++q) {
        const double s = static_cast<double>(q) / n;
        // Stops at s = 1 / 1.02, that is at r^2 = 1.02 * mindist^2, where the inner cutoff in
        // VdwEdges sets every value but the first to 0.
        if (s >= 1 / 1.02) break;
        const std::vector<double> t = values(b, 1.0 / s);
        // Index 0 is left out: t[0] has a different form from the other values, as VdwEdges shows.
        for (int j = 1; j < K; ++j)
            for (int k = 1; k < K; ++k) gram[j * K + k] += t[j] * t[k] / n;
    }
    for (int j = 1; j < K; ++j)
        for (int k = 1; k < K; ++k)
            EXPECT_NEAR(gram[j * K + k], j == k ? 1.0 : 0.0, 1e-6) << j << " " << k;
}

TEST(Mlip4RadialBasis, VdwEdges) {
    const Mtp4RadialBasis b =
        read("RadialBasisVdw", "{\"basis_size\": 4, \"mindist\": 1.5, \"maxdist\": 5}");
    // The inner threshold is mindist^2 * 1.02, written as the same product so the exact comparison
    // holds.
    EXPECT_EQ(b.sq_threshold, 1.5 * 1.5 * 1.02);
    const std::vector<double> inner = values(b, std::nextafter(1.5 * 1.5 * 1.02, 0.0));
    // Just inside the threshold only t[0] is nonzero, equal to the factor 2.5 that also scales
    // t[0] below.
    EXPECT_EQ(inner, (std::vector<double>{2.5, 0.0, 0.0, 0.0}));
    // r^2 = 25 is maxdist^2, where every value is cut to 0.
    for (double v : values(b, 25.0)) EXPECT_EQ(v, 0.0);
    // s = 2.25 / 6 = 0.375, so E = exp(1 / (0.375 - 1)) = exp(-1.6).
    const double r2 = 6.0, s = 2.25 / r2, E = std::exp(1 / (s - 1));
    const std::vector<double> t = values(b, r2);
    expect_close(t[0], std::pow(1 - E * std::exp(1.0), 3) * 2.5, 1e-14);
    expect_close(t[1], s * s * s * E * 102.29506754983308, 1e-14);
    // t[2] is checked as a multiple of t[1], not in closed form.
    expect_close(t[2], (s - 0.5422673965908963) * t[1] * 8.872487187883284, 1e-14);
}

// x maps d in [mindist, maxdist] = [1, 4] onto [-1, 1]; at d = 2.2, x = -0.2, and delta^2 = (2.2 -
// 4)^2 = 3.24 multiplies every Chebyshev value.
TEST(Mlip4RadialBasis, ChebyshevClosedForm) {
    const Mtp4RadialBasis b =
        read("RadialBasisChebyshev", "{\"basis_size\": 5, \"mindist\": 1, \"maxdist\": 4}");
    const double d = 2.2, x = (2 * d - 5) / 3, delta = d - 4;
    const std::vector<double> t = values(b, d * d);
    for (int k = 0; k < 5; ++k)
        expect_close(t[static_cast<std::size_t>(k)], delta * delta * std::cos(k * std::acos(x)),
                     1e-13);
    // At d = maxdist (d^2 = 16) every value is 0.
    for (double v : values(b, 16.0)) EXPECT_EQ(v, 0.0);
}

TEST(Mlip4RadialBasis, VdwDamped) {
    // Only basis_size and cutoff are given, so the params list gets its four default values.
    const Mtp4RadialBasis dflt = read("RadialBasisVdwDamped", "{\"basis_size\": 2, \"cutoff\": 6}");
    EXPECT_EQ(dflt.vdw_damped_params, (std::vector<double>{-0.33528, 2.86229, 1.001, 1.452}));
    EXPECT_EQ(dflt.mindist, 0.0);
    EXPECT_EQ(dflt.maxdist, 6.0);
    // For this class maxdist_sq stays 0 and no recurrence is built, even though maxdist is set
    // from cutoff.
    EXPECT_EQ(dflt.maxdist_sq, 0.0);
    EXPECT_TRUE(dflt.recurrence.empty());
    // From the default parameters, R = 2.453 * -0.33528 + 2.86229, about 2.0399.
    const double R = (1.452 + 1.001) * -0.33528 + 2.86229, r2 = 36.0;
    const std::vector<double> t = values(dflt, r2, 0, 1);
    expect_close(t[0], 100 / (std::pow(R, 6) + std::pow(r2, 3)), 1e-14);
    expect_close(t[1], 100 / (std::pow(r2, 4) + std::pow(R, 8)), 1e-14);
    // r^2 = 36 is cutoff^2, yet t[0] stays positive.
    EXPECT_GT(t[0], 0.0);  // no cutoff at the cutoff distance
}

// One refusal: basis class name, JSON parameter text and the exact message expected.
struct BadCase {
    const char* name;
    const char* params;
    const char* message;
};

class Mlip4RadialBasisErrors : public ::testing::TestWithParam<BadCase> {};

// The whole message must match, so a rewording in the reader fails the test.
TEST_P(Mlip4RadialBasisErrors, Refuses) {
    EXPECT_EQ(read_error(GetParam().name, GetParam().params), GetParam().message);
}

constexpr const char* kBad = "invalid MLIP-4 radial basis parameters";
constexpr const char* kBadDamped = "invalid MLIP-4 RadialBasisVdwDamped parameters";

// Chebyshev refuses basis_size 22 and 0 but accepts 21 (see CinfRatioLimit); mindist equal to
// maxdist, or negative, is refused; Cinf refuses a ratio of 4.01 / 5 above 0.8; an unknown class
// gets its own message only when the range is valid, so the generic range check runs before the
// class check.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mlip4RadialBasisErrors,
    ::testing::Values(
        BadCase{"RadialBasisChebyshev", "{\"basis_size\": 22, \"mindist\": 0, \"maxdist\": 5}", kBad},
        BadCase{"RadialBasisChebyshev", "{\"basis_size\": 0, \"mindist\": 0, \"maxdist\": 5}", kBad},
        BadCase{"RadialBasisChebyshev", "{\"basis_size\": 2, \"mindist\": 5, \"maxdist\": 5}", kBad},
        BadCase{"RadialBasisChebyshev", "{\"basis_size\": 2, \"mindist\": -1, \"maxdist\": 5}", kBad},
        BadCase{"RadialBasisCinf", "{\"basis_size\": 2, \"mindist\": 4.01, \"maxdist\": 5}", kBad},
        BadCase{"RadialBasisVdw", "{\"basis_size\": 2, \"mindist\": 0, \"maxdist\": 5}",
                "RadialBasisVdw requires mindist > 0"},
        BadCase{"RadialBasisOther", "{\"basis_size\": 2, \"mindist\": 0, \"maxdist\": 5}",
                "unsupported native MLIP-4 radial basis JSON class"},
        BadCase{"RadialBasisOther", "{\"basis_size\": 2, \"mindist\": 6, \"maxdist\": 5}", kBad},
        BadCase{"RadialBasisChebyshev", "{\"mindist\": 0, \"maxdist\": 5}",
                "MLIP-4 JSON is missing key 'basis_size'"},
        BadCase{"RadialBasisChebyshev", "{\"basis_size\": 2.5, \"mindist\": 0, \"maxdist\": 5}",
                "MLIP-4 JSON value is not an integer"},
        BadCase{"RadialBasisChebyshev", "{\"basis_size\": 2, \"mindist\": \"0\", \"maxdist\": 5}",
                "MLIP-4 JSON value is not a finite number"},
        BadCase{"RadialBasisVdwDamped", "{\"basis_size\": 3, \"cutoff\": 5}", kBadDamped},
        BadCase{"RadialBasisVdwDamped", "{\"basis_size\": 1, \"cutoff\": 0}", kBadDamped},
        BadCase{"RadialBasisVdwDamped", "{\"basis_size\": 1, \"cutoff\": 5, \"params\": [1.0]}",
                kBadDamped},
        BadCase{"RadialBasisVdwDamped", "{\"basis_size\": 1, \"cutoff\": 5, \"params\": [1, true]}",
                "MLIP-4 JSON value is not a finite number"}));

// mindist 4 with maxdist 5 is the ratio 0.8 exactly.
TEST(Mlip4RadialBasis, CinfRatioLimit) {
    // f = 0.8 is the edge of the series' range and still loads with finite values.
    const Mtp4RadialBasis b =
        read("RadialBasisCinf", "{\"basis_size\": 3, \"mindist\": 4, \"maxdist\": 5}");
    for (double v : values(b, 4.5 * 4.5)) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(read("RadialBasisChebyshev",
                   "{\"basis_size\": 21, \"mindist\": 0, \"maxdist\": 5}").basis_size, 21);
}

}  // namespace
