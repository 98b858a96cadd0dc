/*
 * Tests the SOAP-turbo compression recipes: normalising the recipe string, counting features per
 * recipe, and the sparse map that turns a full power spectrum into compressed columns. Column g of
 * a SoapTurboCompressionMap holds the entries from column_starts[g] up to column_starts[g + 1],
 * each a source index into the full spectrum with a weight; apply_soapturbo_compression uses the
 * map to fill one output row. Counts are checked against a table, a brute-force pair loop, huge
 * and overflowing inputs and short strings. Maps are checked on small hand-worked cases and
 * against sums formed directly from a symmetric matrix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_compression.hpp"
#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"

namespace korvane {
namespace {

// One species per alpha_max entry, numbered from 1, with the recipe string stored unchanged.
SoapTurboOptions with_alpha(std::vector<std::int32_t> alpha, std::int32_t l_max,
                            const std::string& compression) {
    SoapTurboOptions o;
    for (std::size_t s = 0; s < alpha.size(); ++s) o.species.push_back(static_cast<std::int32_t>(s + 1));
    o.alpha_max = std::move(alpha);
    o.l_max = l_max;
    o.compression = compression;
    return o;
}

// Copies column g as (source, weight) pairs in stored order.
std::vector<std::pair<std::int64_t, double>> column(const SoapTurboCompressionMap& map, std::int64_t g) {
    std::vector<std::pair<std::int64_t, double>> out;
    for (std::int64_t e = map.column_starts[g]; e < map.column_starts[g + 1]; ++e)
        out.emplace_back(map.entries[e].source, map.entries[e].weight);
    return out;
}

// The pair loop that the closed form of the "trivial" count replaces.
std::int64_t trivial_by_loop(const SoapTurboOptions& o) {
    std::int64_t n = 0;
    for (std::int32_t a : o.alpha_max) n += a;
    // start marks the first radial index of each species block. The max keeps the vector size
    // non-negative when negative entries make n negative.
    std::vector<char> start(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0);
    std::int64_t s = 0;
    for (std::int32_t a : o.alpha_max) {
        // Starts outside [0, n), which come from negative blocks, are dropped; an empty block
        // repeats a start and simply sets the same flag again.
        if (s >= 0 && s < n) start[static_cast<std::size_t>(s)] = 1;
        s += a;
    }
    std::int64_t pairs = 0;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i; j < n; ++j) pairs += (start[i] || start[j]) ? 1 : 0;
    // Multiplied by l_max + 1 degrees, or by zero when l_max is below 0.
    return pairs * std::max<std::int64_t>(o.l_max + 1, 0);
}

TEST(SoapTurboCompression, NormalisationFoldsAsciiOnly) {
    // 'NoNe' and 'OFF' both map to the empty string; a leading space is kept, so ' none' does not
    // match.
    EXPECT_EQ(normalize_soapturbo_compression("NoNe"), "");
    EXPECT_EQ(normalize_soapturbo_compression("OFF"), "");
    EXPECT_EQ(normalize_soapturbo_compression("TRIVIAL"), "trivial");
    EXPECT_EQ(normalize_soapturbo_compression(" none"), " none");
    EXPECT_EQ(normalize_soapturbo_compression("2_2"), "2_2");
    // Bytes outside A-Z, such as the halves of a UTF-8 capital, stay as they are.
    EXPECT_EQ(normalize_soapturbo_compression("\xC3\x89Z"), "\xC3\x89z");
    EXPECT_EQ(normalize_soapturbo_compression("\xC9"), "\xC9");
}

// A Turkish single-byte locale, in which the C library lower-cases 'I' to a
// dotless i, built into a private directory when the system has its sources.
bool use_turkish_locale() {
    // Locale files are built under the test temp directory, and LOCPATH points the C library at
    // them.
    const std::string dir = testing::TempDir() + "soapturbo_locales";
    const std::string command = "mkdir -p " + dir + " && localedef -i tr_TR -f ISO-8859-9 " + dir +
                                "/tr_TR.ISO-8859-9 >/dev/null 2>&1";
    // Any failure of the shell command, such as localedef being absent, leads to the skip.
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "tr_TR.ISO-8859-9") != nullptr;
}

TEST(SoapTurboCompression, NormalisationIgnoresTheProcessLocale) {
    if (!use_turkish_locale()) {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no Turkish locale available";
    }
    volatile int capital_i = 'I', capital_e_acute = 0xC9;  // not folded at compile time
    // Confirms that the locale really changes tolower for 'I' and for byte 0xC9; without this, a
    // pass below would prove nothing.
    const bool locale_active = std::tolower(capital_i) != 'i' && std::tolower(capital_e_acute) == 0xE9;
    const std::string trivial = normalize_soapturbo_compression("TRIVIAL");
    const std::string none = normalize_soapturbo_compression("NONE");
    const std::string accented = normalize_soapturbo_compression("\xC9");
    // The C locale is restored before the checks, so later tests run in it whatever happens here.
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(locale_active);
    EXPECT_EQ(trivial, "trivial");
    EXPECT_EQ(none, "");
    EXPECT_EQ(accented, "\xC9");
}

TEST(SoapTurboCompression, RecipeCountsMatchTheTable) {
    // L is the number of degrees (l_max + 1), a the radial count per species and S the species
    // count.
    const std::int64_t L = 4, a = 3, S = 2;
    const struct {
        const char* recipe;
        std::int64_t count;
    } table[] = {{"0_0", L},
                 {"0_1", L * S},
                 {"0_2", L * S * (S + 1) / 2},
                 {"1_0", L * a},
                 {"1_1", L * S * a},
                 {"1_2", L * S * S * a},
                 {"2_0", L * a * (a + 1) / 2},
                 {"2_1", L * S * a * a},
                 {"2_2", L * a * S * (a * S + 1) / 2}};
    for (const auto& row : table) {
        const SoapTurboOptions o = with_alpha({3, 3}, 3, row.recipe);
        EXPECT_EQ(soapturbo_feature_count(o), row.count) << row.recipe;
        // column_starts has one entry more than there are columns.
        EXPECT_EQ(build_soapturbo_compression_map(o, row.recipe).column_starts.size(),
                  static_cast<std::size_t>(row.count) + 1);
    }
    // 2_2 keeps every feature, so its count equals the uncompressed one.
    EXPECT_EQ(soapturbo_feature_count(with_alpha({3, 3}, 3, "2_2")),
              soapturbo_full_feature_count(with_alpha({3, 3}, 3, "")));
}

TEST(SoapTurboCompression, TrivialCountIsTheClosedFormOfThePairLoop) {
    // For {2, 3} the starts are 0 and 2 among 5 radial indices. Of the 15 pairs i <= j, the 6
    // formed only from {1, 3, 4} are dropped, leaving 9.
    EXPECT_EQ(soapturbo_feature_count(with_alpha({2, 3}, 0, "trivial")), 9);
    EXPECT_EQ(soapturbo_full_feature_count(with_alpha({2, 3}, 0, "")), 15);
    // Unvalidated lists too: empty blocks repeat a start, negative ones push
    // starts outside the index range.
    const std::vector<std::vector<std::int32_t>> lists = {
        {1}, {5}, {2, 3}, {4, 1, 7}, {0, 3, 0, 2}, {3, -1, 4}, {-2, 5}, {-3}, {}, {2, 0, 0}, {6, -6, 2}};
    for (const auto& alpha : lists)
        for (std::int32_t l_max : {0, 2, -1, -3}) {
            // 'Trivial' in mixed case must still count as the trivial recipe.
            const SoapTurboOptions o = with_alpha(alpha, l_max, "Trivial");
            EXPECT_EQ(soapturbo_feature_count(o), trivial_by_loop(o));
        }
}

TEST(SoapTurboCompression, TrivialCountOfAHugeAlphaMaxIsImmediate) {
    // A pair loop would run ~5e11 times; the count is closed-form.
    const SoapTurboOptions o = with_alpha({1000000}, 0, "trivial");
    EXPECT_EQ(soapturbo_feature_count(o), 1000000);
    const SoapTurboOptions two = with_alpha({1000000, 1000000}, 1, "trivial");
    // The starts are 0 and 1e6 among n = 2e6 indices, and rest = n - 2 indices are not starts. The
    // count is all pairs minus the pairs with no start, times 2 degrees.
    const std::int64_t n = 2000000, rest = n - 2;
    EXPECT_EQ(soapturbo_feature_count(two), 2 * (n * (n + 1) / 2 - rest * (rest + 1) / 2));
}

TEST(SoapTurboCompression, CountsNeverWrapOrGoNegative) {
    // Three blocks of INT32_MAX with 21 degrees exceed the int64 range, so the optional form is
    // empty and the throwing form raises overflow_error.
    SoapTurboOptions o = with_alpha({2147483647, 2147483647, 2147483647}, 20, "");
    EXPECT_FALSE(try_soapturbo_feature_count(o).has_value());
    EXPECT_THROW(soapturbo_feature_count(o), std::overflow_error);
    o = with_alpha({4}, 2147483647, "");  // l_max + 1 formed without wrapping
    // One species of 4 gives 10 pairs, times 2^31 degrees.
    EXPECT_EQ(soapturbo_feature_count(o), std::int64_t{2147483648} * 10);
    o = with_alpha({-5, 2}, 3, "");
    // A negative total radial count (-3 here) gives zero features for the full and 1_1 counts
    // instead of a negative number.
    EXPECT_EQ(soapturbo_feature_count(o), 0);
    o = with_alpha({-5, 2}, 3, "1_1");
    EXPECT_EQ(soapturbo_feature_count(o), 0);
    o = with_alpha({2147483647, 2}, 20, "2_2");
    EXPECT_FALSE(try_soapturbo_feature_count(o).has_value());
}

TEST(SoapTurboCompression, ShortCompressionsAreReadWithinTheString) {
    // A missing third character reads as NUL: neither above '0' nor a digit.
    EXPECT_EQ(soapturbo_feature_count(with_alpha({3, 3}, 1, "1")), 2 * 3);
    EXPECT_EQ(soapturbo_feature_count(with_alpha({3, 3}, 1, "2_")), 2 * 6);
    EXPECT_EQ(soapturbo_feature_count(with_alpha({3, 3}, 1, "x")), 2 * 6);
    EXPECT_EQ(soapturbo_feature_count(with_alpha({}, 1, "1")), 0);
}

TEST(SoapTurboCompression, WeightConstants) {
    // kSqrt2 must equal std::sqrt(2.0) exactly, and the inverse constant must lie below
    // std::sqrt(0.5).
    EXPECT_EQ(kSqrt2, std::sqrt(2.0));
    EXPECT_EQ(kSoapTurboInvSqrt2, 0.7071067811865475);
    EXPECT_LT(kSoapTurboInvSqrt2, std::sqrt(0.5));
}

TEST(SoapTurboCompression, SmallExamples) {
    // a = 2, A = 2, l_max 0: ten spectrum entries.
    const SoapTurboCompressionMap z = build_soapturbo_compression_map(with_alpha({2, 2}, 0, "0_0"), "0_0");
    ASSERT_EQ(z.feature_count, 1);
    const auto all = column(z, 0);
    ASSERT_EQ(all.size(), 10u);
    // In i <= j order the diagonal pairs (0,0), (1,1), (2,2) and (3,3) are sources 0, 4, 7 and 9.
    const std::vector<std::int64_t> diagonal = {0, 4, 7, 9};
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].first, static_cast<std::int64_t>(k));
        const bool on_diagonal = std::find(diagonal.begin(), diagonal.end(), all[k].first) != diagonal.end();
        // Off-diagonal sources carry sqrt 2 and diagonal ones carry 1.
        EXPECT_EQ(all[k].second, on_diagonal ? 1.0 : kSqrt2);
    }

    const SoapTurboOptions full = with_alpha({2, 2}, 2, "");
    const SoapTurboCompressionMap identity = build_soapturbo_compression_map(full, "");
    const SoapTurboCompressionMap two = build_soapturbo_compression_map(with_alpha({2, 2}, 2, "2_2"), "2_2");
    // The 2_2 map must be the identity map, entry for entry.
    EXPECT_EQ(two.column_starts, identity.column_starts);
    for (std::int64_t g = 0; g < identity.feature_count; ++g) EXPECT_EQ(column(two, g), column(identity, g));

    const SoapTurboCompressionMap one = build_soapturbo_compression_map(with_alpha({2, 2}, 0, "1_0"), "1_0");
    ASSERT_EQ(one.feature_count, 2);
    // Source 1 is the pair (0, 1): radial 0 and 1 of species 0.
    EXPECT_EQ(column(one, 0)[1], std::make_pair(std::int64_t{1}, kSoapTurboInvSqrt2));
    bool found = false;
    for (const auto& e : column(one, 1)) found = found || (e == std::make_pair(std::int64_t{1}, kSoapTurboInvSqrt2));
    EXPECT_TRUE(found);

    // One species, a = 1, 0_0: one column per l holding its single entry.
    const SoapTurboCompressionMap single = build_soapturbo_compression_map(with_alpha({1}, 3, "0_0"), "0_0");
    ASSERT_EQ(single.feature_count, 4);
    for (std::int64_t l = 0; l < 4; ++l)
        EXPECT_EQ(column(single, l), (std::vector<std::pair<std::int64_t, double>>{{l, 1.0}}));
}

TEST(SoapTurboCompression, TrivialSelectsPairsWithABlockStart) {
    const SoapTurboOptions o = with_alpha({2, 3}, 1, "trivial");
    const SoapTurboCompressionMap map = build_soapturbo_compression_map(o, "trivial");
    std::vector<std::int64_t> expected;
    std::int64_t src = 0;
    // Sources run over the pairs i <= j of the 5 radial indices and then over 2 degrees. A pair is
    // kept when i or j is a block start, 0 or 2.
    for (int i = 0; i < 5; ++i)
        for (int j = i; j < 5; ++j)
            for (int l = 0; l < 2; ++l, ++src)
                if (i == 0 || i == 2 || j == 0 || j == 2) expected.push_back(src);
    ASSERT_EQ(map.feature_count, static_cast<std::int64_t>(expected.size()));
    for (std::int64_t g = 0; g < map.feature_count; ++g)
        EXPECT_EQ(column(map, g), (std::vector<std::pair<std::int64_t, double>>{{expected[g], 1.0}}));
}

// Each recipe applied to a spectrum built from a symmetric matrix M_l(i, j)
// (with the factor sqrt 2 off the diagonal, as the kernel stores it) gives the
// sums over the pairs that reduce to each column.
TEST(SoapTurboCompression, RecipesSumThePairsThatReduceToAColumn) {
    // Three radial indices per species, two species, six indices in total and two degrees.
    const std::int64_t a = 3, A = 2, n = a * A, L = 2;
    auto M = [](std::int64_t i, std::int64_t j, std::int64_t l) {
        const std::int64_t lo = std::min(i, j), hi = std::max(i, j);
        return 1.0 + 0.37 * lo + 0.11 * hi * hi + 0.05 * l + 0.013 * lo * hi;
    };
    std::vector<double> spectrum;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i; j < n; ++j)
            for (std::int64_t l = 0; l < L; ++l) spectrum.push_back(M(i, j, l) * (i == j ? 1.0 : std::sqrt(2.0)));

    for (const char* recipe : {"0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"}) {
        // recipe[0] controls the radial reduction and recipe[2] the species reduction.
        const char x = recipe[0], y = recipe[2];
        // A digit above '0' keeps the full range on the first index of a pair (dx or dy); only '2'
        // keeps it on the second as well (ex or ey).
        const std::int64_t dx = x > '0' ? a : 1, ex = x == '2' ? a : 1;
        const std::int64_t dy = y > '0' ? A : 1, ey = y == '2' ? A : 1;
        const std::int64_t m = dx * dy;
        // p reduces an index k of the first side by combining species (k / a) mod dy and radial (k
        // % a) mod dx into 0..m-1; q does the same with ex and ey. For 1_0 and k = 4 (species 1,
        // radial 1), p = 0 * 3 + 1 = 1 and q = 0.
        auto p = [&](std::int64_t k) { return ((k / a) % dy) * dx + (k % a) % dx; };
        auto q = [&](std::int64_t k) { return ((k / a) % ey) * ex + (k % a) % ex; };
        const SoapTurboOptions o = with_alpha({3, 3}, 1, recipe);
        const SoapTurboCompressionMap map = build_soapturbo_compression_map(o, recipe);
        std::vector<double> expected(static_cast<std::size_t>(map.feature_count), 0.0);
        // When neither part is '1', both sides reduce the same way, and the column is indexed by
        // the unordered pair of reduced indices.
        const bool symmetric = x != '1' && y != '1';
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t l = 0; l < L; ++l) {
                    if (symmetric) {
                        const std::int64_t lo = std::min(p(i), p(j)), hi = std::max(p(i), p(j));
                        // The upper-triangle position of (lo, hi) among m reduced indices, scaled
                        // by L, plus the degree; for m = 3, lo = 1 and hi = 2 this gives 1 * 6 / 2
                        // + 1 = 4.
                        const std::int64_t g = L * (lo * (2 * m - lo + 1) / 2 + hi - lo) + l;
                        if (lo == hi)
                            expected[g] += M(i, j, l);            // every ordered pair
                        else if (i < j)
                            expected[g] += std::sqrt(2.0) * M(i, j, l);  // unordered pairs
                        continue;
                    }
                    // Otherwise the column is the ordered pair (p(i), q(j)) on an m by ex * ey
                    // grid, summed over every ordered (i, j).
                    expected[L * (p(i) * ex * ey + q(j)) + l] += M(i, j, l);
                }
        std::vector<double> row(static_cast<std::size_t>(map.feature_count));
        apply_soapturbo_compression(map, spectrum.data(), row.data());
        for (std::size_t g = 0; g < row.size(); ++g)
            EXPECT_NEAR(row[g], expected[g], 1e-12 * std::fabs(expected[g])) << recipe << " column " << g;
    }
}

TEST(SoapTurboCompression, MixedPairsSplitOrCombine) {
    // 1_1, a = 2, one species: (0, 1) reads as G = 0 one way and 1 the other,
    // two columns of 1/sqrt 2 each.
    const SoapTurboCompressionMap m11 = build_soapturbo_compression_map(with_alpha({2}, 0, "1_1"), "1_1");
    EXPECT_EQ(m11.feature_count, 2);
    EXPECT_EQ(column(m11, 0), (std::vector<std::pair<std::int64_t, double>>{{0, 1.0}, {1, kSoapTurboInvSqrt2}}));
    EXPECT_EQ(column(m11, 1), (std::vector<std::pair<std::int64_t, double>>{{1, kSoapTurboInvSqrt2}, {2, 1.0}}));
    // 1_0, a = 2, two species: (0, 2) pairs radial 0 of both species, so both
    // readings are column 0 and the entry goes there once with sqrt 2.
    const SoapTurboCompressionMap m10 = build_soapturbo_compression_map(with_alpha({2, 2}, 0, "1_0"), "1_0");
    const auto first = column(m10, 0);
    // The entry must appear exactly once in column 0.
    EXPECT_EQ(std::count(first.begin(), first.end(), std::make_pair(std::int64_t{2}, kSqrt2)), 1);
    const auto second = column(m10, 1);
    // It must not appear in column 1 at all.
    for (const auto& e : second) EXPECT_NE(e.first, 2);
}

}  // namespace
}  // namespace korvane
