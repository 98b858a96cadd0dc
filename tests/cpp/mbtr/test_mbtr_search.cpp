/*
 * Checks three MBTR helpers against hand-worked values. mbtr_search_cutoff widens the search past
 * r_cut when exponential weighting (code 1) still gives weights above the threshold, for the
 * geometries tried. Otherwise it keeps r_cut or falls back to grid_max. mbtr_weight is checked for
 * weighting codes 0 to 3 and one unlisted code, and mbtr_feature_count is checked for counts and
 * overflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "functions/mbtr/mbtr_descriptor.hpp"
#include "functions/mbtr/mbtr_terms.hpp"

using namespace korvane;

namespace {

// The expected values below are written with 0.5 and 0.001 for the scale and threshold, which this
// helper leaves at their defaults.
MbtrOptions options(std::int32_t geometry, std::int32_t weighting, double r_cut) {
    MbtrOptions o;
    o.species = {1};
    o.geometry = geometry;
    o.weighting = weighting;
    o.r_cut = r_cut;
    o.grid_max = 5.0;
    return o;
}

}  // namespace

TEST(MbtrSearchCutoff, ExponentialWeightingWidensTheSearch) {
    // exp(-0.5 * 13.8) is about 0.001, the threshold, so no pair farther than this can carry a
    // weight that is kept.
    const double reach = -std::log(0.001) / 0.5;  // about 13.8
    EXPECT_EQ(mbtr_search_cutoff(options(1, 1, 0.0)), reach);
    EXPECT_EQ(mbtr_search_cutoff(options(1, 1, 6.0)), reach);
    EXPECT_EQ(mbtr_search_cutoff(options(3, 1, 0.0)), -std::log(0.001) * 0.5 / 0.5);
    EXPECT_EQ(mbtr_search_cutoff(options(4, 1, 8.0)), 8.0);
    EXPECT_EQ(mbtr_search_cutoff(options(7, 1, 0.0)), reach);
    EXPECT_EQ(mbtr_search_cutoff(options(1, 1, 20.0)), 20.0);
}

TEST(MbtrSearchCutoff, FallsBackToTheGrid) {
    EXPECT_EQ(mbtr_search_cutoff(options(1, 0, 0.0)), 5.0);
    EXPECT_EQ(mbtr_search_cutoff(options(1, 2, -1.0)), 5.0);
    EXPECT_EQ(mbtr_search_cutoff(options(1, 3, std::numeric_limits<double>::quiet_NaN())), 5.0);
    MbtrOptions o = options(1, 1, 0.0);
    o.scale = 0.0;  // no widening
    EXPECT_EQ(mbtr_search_cutoff(o), 5.0);
    o = options(1, 1, 3.0);
    o.threshold = 2.0;  // a negative reach keeps r_cut
    EXPECT_EQ(mbtr_search_cutoff(o), 3.0);
    o.threshold = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(mbtr_search_cutoff(o), 3.0);
    o.threshold = 0.0;
    EXPECT_TRUE(std::isinf(mbtr_search_cutoff(o)));
}

TEST(MbtrWeight, Weightings) {
    MbtrOptions o = options(1, 1, 4.0);
    EXPECT_EQ(mbtr_weight(o, 1.0, 2.0, 3.0), std::exp(-0.5 * 6.0));
    // exp(-0.5 * 14) is about 0.00091, below 0.001, so the weight is cut to zero rather than
    // returned small.
    EXPECT_EQ(mbtr_weight(o, 14.0, 0.0, 0.0), 0.0);  // below the threshold
    o.weighting = 2;
    // Weighting 2 gives 1/8 for u = 2 whatever the other two arguments are, zero beyond r_cut 4,
    // and a finite 1e30 at u = 0.
    EXPECT_EQ(mbtr_weight(o, 2.0, 9.0, 9.0), 1.0 / 8.0);
    EXPECT_EQ(mbtr_weight(o, 4.5, 0.0, 0.0), 0.0);
    EXPECT_EQ(mbtr_weight(o, 0.0, 0.0, 0.0), 1.0 / 1e-30);
    o.weighting = 3;
    // With p = 2: f(u) = (2 q^3 + 1) - 3 q^2, q = u / r_cut.
    const double q = 0.5, f = (2 * q * q * q + 1) - 3 * q * q;
    EXPECT_DOUBLE_EQ(mbtr_weight(o, 2.0, 0.0, 0.0), f);
    // Weighting 3 multiplies f of the first two arguments and ignores the third (99). With f(0.5)
    // = 1.25 - 0.75 = 0.5, the product is 0.25.
    EXPECT_DOUBLE_EQ(mbtr_weight(o, 2.0, 2.0, 99.0), f * f);
    // A second argument of 4.1, past r_cut, zeros the whole product.
    EXPECT_EQ(mbtr_weight(o, 2.0, 4.1, 0.0), 0.0);
    EXPECT_EQ(mbtr_weight(o, 4.0, 0.0, 0.0), 0.0);  // f(r_cut) = 0
    o.weighting = 0;
    EXPECT_EQ(mbtr_weight(o, 100.0, 0.0, 0.0), 1.0);
    o.weighting = 17;
    // The unlisted code 17 also gives a constant weight of 1 here.
    EXPECT_EQ(mbtr_weight(o, 100.0, 0.0, 0.0), 1.0);
}

TEST(MbtrFeatureCount, WrappingCountsAreRefused) {
    MbtrOptions o = options(3, 1, 6.0);
    o.species.resize(std::size_t{1} << 18, 1);
    o.grid_n = 1 << 29;
    // With 2^18 species the species factor alone is near 2^53, and times 2^29 grid points the
    // count passes 2^63.
    EXPECT_THROW(mbtr_feature_count(o), std::overflow_error);
    o.grid_n = -(1 << 29);
    // A negative grid_n does not throw here: the count simply comes back negative.
    EXPECT_LT(mbtr_feature_count(o), 0);
    o.species.resize(3);
    o.grid_n = 10;
    EXPECT_EQ(mbtr_feature_count(o), 3 * 6 * 10);
    o.local = true;
    EXPECT_EQ(mbtr_feature_count(o), 4 * 11 / 2 * 10);
}
