/*
 * Checks the SOAP radial pieces: the hashes of the options that key the radial memo, the
 * precomputed SoapTables, the polynomial-basis row, the GTO row and the memo itself. The
 * polynomial row holds exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) on a radial grid, laid out as one run
 * of grid values per degree l. It is compared with Bessel series in double and long double,
 * including near-zero separations where it must merge with the r = 0 row. gto_options and
 * poly_options build small options for each basis. The memo is keyed here by a double's bit
 * pattern; it is emptied when it fills and whenever validate sees a different hash, parameter list
 * or row length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "calculators/atom_centred/soap/soap_radial_memo.hpp"
#include "calculators/atom_centred/soap/soap_tables.hpp"

namespace korvane {
namespace {

// One alpha per (l, k), 0.3 + 0.2 k for every l, and n_max^2 (l_max + 1) betas, all 0.5.
SoapOptions gto_options(int n_max, int l_max) {
    SoapOptions o;
    o.n_max = n_max;
    o.l_max = l_max;
    for (int l = 0; l <= l_max; ++l)
        for (int k = 0; k < n_max; ++k) o.alphas.push_back(0.3 + 0.2 * k);
    o.betas.assign(static_cast<std::size_t>(n_max) * n_max * (l_max + 1), 0.5);
    return o;
}

SoapOptions poly_options(int n_max, int l_max) {
    SoapOptions o;
    o.n_max = n_max;
    o.l_max = l_max;
    // radial_basis = 1 with a ten-point grid 0, 0.5, ..., 4.5, weights of 0.5, and n_max * 10
    // values 1/(1 + k).
    o.radial_basis = 1;
    for (int g = 0; g < 10; ++g) {
        o.radial_grid.push_back(0.5 * g);
        o.radial_weights.push_back(0.5);
    }
    for (int k = 0; k < n_max * 10; ++k) o.radial_values.push_back(1.0 / (1 + k));
    return o;
}

TEST(SoapHash, FnvOfDoubleAndSignedZero) {
    // FNV-1a over eight zero bytes.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) h *= 0x100000001b3ull;
    EXPECT_EQ(hash_double(0.0), h);
    // -0.0 and 0.0 have different bits but must hash the same.
    EXPECT_EQ(hash_double(-0.0), hash_double(0.0));
    EXPECT_NE(hash_double(1.0), hash_double(0.0));
    // Combining with a zero seed returns the value unchanged.
    EXPECT_EQ(hash_combine(0, 5), 5u);
}

TEST(SoapHash, CoversExactlyTheMemoInputs) {
    SoapOptions a = gto_options(3, 2);
    SoapOptions b = a;
    // Changing betas, r_cut and species_weights must leave gto_hash alone; changing an alpha must
    // not.
    b.betas[4] = 9.0;
    b.r_cut = 2.0;
    b.species_weights = {3.0};
    EXPECT_EQ(build_soap_tables(a).gto_hash, build_soap_tables(b).gto_hash);
    b.alphas[1] = 0.31;
    EXPECT_NE(build_soap_tables(a).gto_hash, build_soap_tables(b).gto_hash);
    // Each hash is 0 when the options are for the other basis.
    EXPECT_EQ(build_soap_tables(a).poly_hash, 0u);

    SoapOptions p = poly_options(2, 3);
    SoapOptions q = p;
    // radial_weights stay out of poly_hash and memo_params, while n_max and sigma are covered.
    q.radial_weights[3] = 7.0;
    EXPECT_EQ(build_soap_tables(p).poly_hash, build_soap_tables(q).poly_hash);
    EXPECT_EQ(build_soap_tables(p).memo_params, build_soap_tables(q).memo_params);
    SoapOptions r = poly_options(3, 3);
    EXPECT_NE(build_soap_tables(p).poly_hash, build_soap_tables(r).poly_hash);
    q.sigma = 1.5;
    EXPECT_NE(build_soap_tables(p).poly_hash, build_soap_tables(q).poly_hash);
    EXPECT_EQ(build_soap_tables(p).gto_hash, 0u);
}

TEST(SoapTables, SmallCases) {
    SoapOptions o = gto_options(2, 0);
    // n_max 2, l_max 0 with zero alphas give a single prefactor and zero decays.
    o.alphas = {0.0, 0.0};
    const SoapTables t = build_soap_tables(o);
    ASSERT_EQ(t.prefactors.size(), 1u);
    EXPECT_DOUBLE_EQ(t.prefactors[0], M_PI * std::sqrt(8.0));
    EXPECT_DOUBLE_EQ(t.ylm_norms[0], 0.28209479177387814);
    EXPECT_DOUBLE_EQ(t.gto_norms[0], std::pow(0.5, -1.5));
    EXPECT_EQ(t.gto_decays[0], 0.0);
    EXPECT_DOUBLE_EQ(t.pi_1_5, std::pow(M_PI, 1.5));

    SoapOptions wide = gto_options(1, 3);
    wide.alphas.assign(4, 0.0);
    const SoapTables w = build_soap_tables(wide);
    // The two powers of 0.5 cancel to 0.5^-1.5 for every l; for l = 3, 0.5^-4.5 * 0.5^3.
    for (int l = 0; l <= 3; ++l) EXPECT_NEAR(w.gto_norms[l], std::pow(0.5, -l - 1.5) * std::pow(0.5, l), 1e-14);
    for (int l = 0; l <= 3; ++l)
        for (int m = l + 1; m <= 3; ++m) EXPECT_EQ(w.ylm_norms[l * 4 + m], 0.0);

    SoapOptions dup = gto_options(1, 0);
    dup.species = {3, 3};
    // Repeated species are rejected with std::invalid_argument.
    EXPECT_THROW(build_soap_tables(dup), std::invalid_argument);
}

// i_l(x) from its series of positive terms.
double bessel_i(int l, double x) {
    // term starts at x^l / (2l + 1)!!, divided by the odd numbers 1 to 2l + 1. For x = 0 and l > 0
    // it is 0, so the loop never runs and 0 is returned.
    double term = std::pow(x, l);
    for (int k = 1; k <= 2 * l + 1; k += 2) term /= k;
    double total = 0.0;
    // While total is still 0, any positive term passes the 1e-18 test, so the first term is always
    // added.
    for (int k = 1; k < 400 && term > 1e-18 * total; ++k) {
        total += term;
        term *= (x * x / 2.0) / (k * (2.0 * l + 2.0 * k + 1.0));
    }
    return total;
}

TEST(SoapPolyRadial, MatchesBesselSeriesAndBranches) {
    const double a = soap_gaussian_exponent(0.7);
    const std::vector<double> grid{0.0, 1e-14, 0.4, 1.3, 2.9, 5.0};
    const int l_max = 4;
    std::vector<double> row((l_max + 1) * grid.size()), bounds(grid.size());
    for (double r : {0.9, 2.2, 4.1}) {
        // Entry (l, g) is row[l * G + g] for G grid points; bounds takes one value per grid point.
        soap_poly_radial_row(a, l_max, grid, r, row.data(), bounds.data());
        // Grid points 0 and 1e-14 are checked separately below.
        for (std::size_t g = 2; g < grid.size(); ++g)
            for (int l = 0; l <= l_max; ++l) {
                const double expected =
                    std::exp(-a * (r * r + grid[g] * grid[g])) * bessel_i(l, 2 * a * r * grid[g]);
                EXPECT_NEAR(row[l * grid.size() + g], expected, 1e-9 * (expected + 1e-6)) << r << " " << l;
            }
        for (std::size_t g = 0; g < 2; ++g) {
            // At r_g of 0 or 1e-14 the l = 0 entry is exactly exp(-a r^2) and higher degrees are
            // exactly 0, so such tiny grid radii act as zero.
            EXPECT_EQ(row[g], std::exp((r * r) * (-a)));
            for (int l = 1; l <= l_max; ++l) EXPECT_EQ(row[l * grid.size() + g], 0.0);
        }
    }
    // Likewise an r of 0 or 1e-14 gives exactly exp(-a r_g^2) at l = 0 and 0 above.
    for (double r : {0.0, 1e-14}) {
        soap_poly_radial_row(a, l_max, grid, r, row.data(), bounds.data());
        for (std::size_t g = 0; g < grid.size(); ++g) {
            EXPECT_EQ(row[g], std::exp((grid[g] * grid[g]) * (-a)));
            for (int l = 1; l <= l_max; ++l) EXPECT_EQ(row[l * grid.size() + g], 0.0);
        }
    }
    // High degrees at small arguments: rounding is clamped, never negative.
    std::vector<double> deep(21 * grid.size());
    // Degrees up to 20 at r = 0.05 give entries far below rounding, and none may come out
    // negative.
    soap_poly_radial_row(a, 20, grid, 0.05, deep.data(), bounds.data());
    for (double v : deep) EXPECT_GE(v, 0.0);
}

// exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) in long double, from the series of
// positive terms with the Gaussian folded into the first term.
long double exact_poly_entry(int l, long double a, long double r, long double rg) {
    const long double x = 2.0L * a * r * rg;
    // Folding the Gaussian into the first term makes every term carry it; if it underflows to 0,
    // the loop does not run and 0 is returned.
    long double term = std::exp(-a * (r * r + rg * rg));
    for (int k = 1; k <= l; ++k) term *= x / (2.0L * k + 1.0L);
    long double total = 0.0L;
    // Stops once a term falls below 1e-30 of the total, or after 2000 terms.
    for (int k = 1; k < 2000 && term > 1e-30L * total; ++k) {
        total += term;
        term *= (x * x / 2.0L) / (k * (2.0L * l + 2.0L * k + 1.0L));
    }
    return total;
}

// Largest error over the largest exact entry of the row.
double row_error(double a, int l_max, const std::vector<double>& grid, double r) {
    std::vector<double> row((l_max + 1) * grid.size()), bounds(grid.size());
    soap_poly_radial_row(a, l_max, grid, r, row.data(), bounds.data());
    long double largest = 0.0L, worst = 0.0L;
    for (int l = 0; l <= l_max; ++l)
        for (std::size_t g = 0; g < grid.size(); ++g) {
            const long double exact = exact_poly_entry(l, a, r, grid[g]);
            largest = std::max(largest, exact);
            worst = std::max(worst, std::fabs(exact - row[l * grid.size() + g]));
        }
    // Scaling by the largest exact entry, not by each entry, keeps tiny high-degree entries from
    // dominating the measure.
    return static_cast<double>(worst / largest);
}

TEST(SoapPolyRadial, AccurateForNearlyCoincidentAtoms) {
    // A grid crowded near 0, as the first Gauss-Legendre nodes are.
    std::vector<double> grid;
    // Nodes 3 (1 - cos(pi (g + 1/2)/80)) for g = 0 to 39 run from about 5.8e-4 to about 2.94,
    // dense near 0.
    for (int g = 0; g < 40; ++g) grid.push_back(3.0 * (1.0 - std::cos(M_PI * (g + 0.5) / 80.0)));
    for (double sigma : {0.3, 1.0, 2.5})
        for (int l_max : {0, 1, 3, 10, 20})
            for (double r : {2e-14, 1e-12, 1e-10, 1e-8, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.05, 0.1, 0.3, 0.7, 1.5, 2.9})
                EXPECT_LE(row_error(soap_gaussian_exponent(sigma), l_max, grid, r), 1e-10)
                    << sigma << " " << l_max << " " << r;
}

TEST(SoapPolyRadial, RowIsContinuousAsAPairMerges) {
    const double a = soap_gaussian_exponent(0.5);
    const std::vector<double> grid{0.01, 0.3, 1.1, 2.4};
    const int l_max = 12;
    std::vector<double> merged((l_max + 1) * grid.size()), near(merged.size()), bounds(grid.size());
    // r = 0 gives the merged row, and every call below must stay within 1e-11 of it.
    soap_poly_radial_row(a, l_max, grid, 0.0, merged.data(), bounds.data());
    // 1e-14, which gives the merged row exactly, and a value just above it straddle the point
    // where the row changes branch.
    for (double r : {1e-14, 1.0000000000000002e-14, 3e-14, 1e-12}) {
        soap_poly_radial_row(a, l_max, grid, r, near.data(), bounds.data());
        for (std::size_t q = 0; q < merged.size(); ++q) EXPECT_NEAR(near[q], merged[q], 1e-11) << r << " " << q;
    }
}

TEST(SoapPolyRadial, VeryWideGaussianGivesTheMergedRow) {
    // sigma = 1e155 makes a = 0: every entry is i_l(0), 1 for l = 0 and 0 above.
    const double a = soap_gaussian_exponent(1e155);
    // exp(0) is exactly 1, so the l = 0 entries are exactly 1.
    ASSERT_EQ(a, 0.0);
    const std::vector<double> grid{0.5, 2.0};
    std::vector<double> row(4 * grid.size()), bounds(grid.size());
    soap_poly_radial_row(a, 3, grid, 1.3, row.data(), bounds.data());
    for (std::size_t g = 0; g < grid.size(); ++g) {
        EXPECT_EQ(row[g], 1.0);
        for (int l = 1; l <= 3; ++l) EXPECT_EQ(row[l * grid.size() + g], 0.0);
    }
}

TEST(SoapGtoRadial, RowFromTables) {
    const SoapOptions o = gto_options(3, 2);
    const SoapTables t = build_soap_tables(o);
    // The same alphas for every l: three distinct decays serve nine functions.
    ASSERT_EQ(t.gto_distinct_decays.size(), 3u);
    // n_max 3 times l_max + 1 = 3 gives 9 functions; exps holds one value per distinct decay.
    std::vector<double> row(9), exps(3);
    soap_gto_radial_row(t, 0.0, row.data(), exps.data());
    // At 0 each entry is exactly its norm, since exp(0) = 1.
    for (int q = 0; q < 9; ++q) EXPECT_EQ(row[q], t.gto_norms[q]);
    soap_gto_radial_row(t, 2.5, row.data(), exps.data());
    // The second argument multiplies the decay directly inside exp.
    for (int q = 0; q < 9; ++q) EXPECT_EQ(row[q], t.gto_norms[q] * std::exp(-t.gto_decays[q] * 2.5));
}

// Copies a double's bits into a 64-bit key, so -0.0 and 0.0 give different keys.
std::uint64_t key(double v) {
    std::uint64_t k = 0;
    std::memcpy(&k, &v, sizeof k);
    return k;
}

TEST(SoapRadialMemo, StoresFindsAndStaysBounded) {
    SoapRadialMemo memo;
    const std::vector<std::uint64_t> params{1, 2, 3};
    // Hash 77, params {1, 2, 3}, and rows of 56 doubles.
    memo.validate(77, params, 56);
    const std::size_t cap = memo.max_rows();
    // The row cap is kValueBudget divided by the row length.
    EXPECT_EQ(cap, SoapRadialMemo::kValueBudget / 56);
    EXPECT_EQ(memo.find(key(1.0)), nullptr);
    // 3 cap + 5 inserts overrun the cap at least three times.
    for (std::size_t i = 0; i < 3 * cap + 5; ++i) {
        const double r = 0.001 * static_cast<double>(i);
        // insert returns the row for the key, row_length doubles to write into.
        double* row = memo.insert(key(r));
        // Every fresh row comes back zero-filled, including after the memo has been emptied.
        for (int q = 0; q < 56; ++q) EXPECT_EQ(row[q], 0.0);
        row[0] = r;
        row[55] = -r;
        ASSERT_LE(memo.size(), cap);
        const double* found = memo.find(key(r));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found[0], r);
        EXPECT_EQ(found[55], -r);
    }
    // Recent rows are there, rows from before the last emptying are not.
    EXPECT_NE(memo.find(key(0.001 * static_cast<double>(3 * cap + 4))), nullptr);
    // The very first key, inserted before the emptyings, is gone.
    EXPECT_EQ(memo.find(key(0.0)), nullptr);
}

TEST(SoapRadialMemo, EmptiedUnlessHashParamsAndRowLengthAllMatch) {
    SoapRadialMemo memo;
    std::vector<std::uint64_t> params{5, 6};
    memo.validate(9, params, 4);
    memo.insert(key(1.5))[0] = 2.0;
    // Validating again with the same hash, params and row length keeps the stored row.
    memo.validate(9, params, 4);
    ASSERT_NE(memo.find(key(1.5)), nullptr);
    EXPECT_EQ(memo.find(key(1.5))[0], 2.0);

    memo.validate(9, params, 8);  // same hash, other row length
    EXPECT_EQ(memo.find(key(1.5)), nullptr);
    // A changed row length empties the memo and adopts the new length.
    EXPECT_EQ(memo.row_length(), 8u);

    memo.insert(key(1.5))[7] = 3.0;
    params[1] = 60;
    memo.validate(9, params, 8);  // same hash and length, other parameters
    EXPECT_EQ(memo.find(key(1.5)), nullptr);

    memo.insert(key(1.5));
    // A changed hash empties the memo and is stored as the new params_hash.
    memo.validate(10, params, 8);  // other hash
    EXPECT_EQ(memo.find(key(1.5)), nullptr);
    EXPECT_EQ(memo.params_hash(), 10u);
}

}  // namespace
}  // namespace korvane
