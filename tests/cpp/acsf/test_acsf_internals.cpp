/*
 * Unit tests for ACSF internals, each calling one free function on hand-built AcsfOptions: G4
 * parameter tables, angular and cutoff terms, triangular pair numbering, overflow-checked feature
 * counts, validation of entry counts against parameter lists, and species lookup. The
 * feature-count expectations fit S(1 + n_g2 + n_g3) + P(n_g4 + n_g5), with S species and P = S(S +
 * 1)/2 pairs. The last test builds a one-structure batch from the Pair fixture.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "calculators/atom_centred/acsf/acsf_driver.hpp"
#include "calculators/atom_centred/acsf/acsf_kernel.hpp"
#include "calculators/atom_centred/acsf/acsf_options.hpp"
#include "core/neighbors.hpp"

namespace korvane {
namespace {

// Entries are triples (eta, zeta, lambda). The etas 0.5, 0.1, 0.5, 0.1, 0.3 collapse to 0.5, 0.1,
// 0.3 with indices 0, 1, 0, 1, 2. The pairs (1,1), (1,-1), (2,1), (1,-1), (2,1) collapse to three,
// indexed 0, 1, 2, 1, 2.
TEST(AcsfG4Tables, DistinctValuesInOrderOfFirstAppearance) {
    AcsfOptions o;
    o.n_g4 = 5;
    o.g4_params = {0.5, 1.0, 1.0,   0.1, 1.0, -1.0, 0.5, 2.0, 1.0,
                   0.1, 1.0, -1.0, 0.3, 2.0, 1.0};
    const AcsfG4Tables t = build_acsf_g4_tables(o);
    EXPECT_EQ(t.eta_values, (std::vector<double>{0.5, 0.1, 0.3}));
    EXPECT_EQ(t.eta_index, (std::vector<std::int64_t>{0, 1, 0, 1, 2}));
    ASSERT_EQ(t.zeta_lambda_pairs.size(), 3u);
    EXPECT_EQ(t.zeta_lambda_pairs[1], (std::pair<double, double>{1.0, -1.0}));
    EXPECT_EQ(t.pair_index, (std::vector<std::int64_t>{0, 1, 2, 1, 2}));
}

// The expectations fit ((1 + lambda x)/2)^zeta for arguments (x, zeta, lambda). (-1, 1, 1) gives
// 0, (0.5, 2, 1) gives 0.75², and (-1, 1.5, 3) raises -1 to 1.5, which is NaN.
TEST(AcsfAngularTerm, SpecialExponents) {
    EXPECT_EQ(acsf_angular_term(-1.0, 1.0, 1.0), 0.0);
    EXPECT_EQ(acsf_angular_term(0.5, 2.0, 1.0), 0.75 * 0.75);
    // zeta 2 with a negative base still squares through pow.
    EXPECT_EQ(acsf_angular_term(-1.0, 2.0, 3.0), std::pow(-1.0, 2.0));
    EXPECT_TRUE(std::isnan(acsf_angular_term(-1.0, 1.5, 3.0)));
    EXPECT_EQ(acsf_cutoff(2.0, 2.0), 0.0);
    EXPECT_EQ(acsf_cutoff(0.0, 2.0), 1.0);
}

// The numbering is triangular and order-free: (i, j) with i ≥ j maps to i(i+1)/2 + j. So (1, 2) is
// (2, 1) = 3 + 1 = 4.
TEST(AcsfPairNumber, Triangle) {
    EXPECT_EQ(acsf_pair_number(0, 0), 0);
    EXPECT_EQ(acsf_pair_number(1, 0), 1);
    EXPECT_EQ(acsf_pair_number(1, 1), 2);
    EXPECT_EQ(acsf_pair_number(2, 0), 3);
    EXPECT_EQ(acsf_pair_number(1, 2), 4);
}

// With two species, S = 2 and P = 3: 2(1 + 3 + 1) + 3(2 + 1) = 19. Both overflowing directions are
// refused, by nullopt from the try form and by overflow_error from the plain form. With no species
// both blocks have zero width, so even minimum counts give 0.
TEST(AcsfFeatureCount, ExactOrRefused) {
    AcsfOptions o;
    o.species = {1, 8};
    o.n_g2 = 3;
    o.n_g3 = 1;
    o.n_g4 = 2;
    o.n_g5 = 1;
    EXPECT_EQ(acsf_feature_count(o), 19);
    o.n_g4 = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(try_acsf_feature_count(o).has_value());
    EXPECT_THROW(acsf_feature_count(o), std::overflow_error);
    // Largest count that still fits: 3 pair blocks and 2 species blocks.
    o.n_g2 = o.n_g3 = o.n_g5 = 0;
    o.n_g4 = (std::numeric_limits<std::int64_t>::max() - 2) / 3;
    EXPECT_EQ(acsf_feature_count(o), 2 + 3 * o.n_g4);
    o.n_g4 = std::numeric_limits<std::int64_t>::min();
    o.n_g5 = std::numeric_limits<std::int64_t>::min();
    EXPECT_FALSE(try_acsf_feature_count(o).has_value());
    o.species.clear();
    EXPECT_EQ(acsf_feature_count(o), 0);
}

// Only the final sum has to fit, not each partial term.
TEST(AcsfFeatureCount, LargeTermsThatCancelStillFit) {
    // 4 (1 - 2^61) + 10 x 2^60 = 2^61 + 4: the pair part alone exceeds 64 bits.
    AcsfOptions o;
    o.species = {1, 2, 3, 4};
    o.n_g2 = -(std::int64_t{1} << 61);
    o.n_g4 = std::int64_t{1} << 60;
    EXPECT_EQ(acsf_feature_count(o), (std::int64_t{1} << 61) + 4);
    o.n_g2 = std::numeric_limits<std::int64_t>::min();
    o.n_g3 = std::numeric_limits<std::int64_t>::min();
    o.n_g4 = std::numeric_limits<std::int64_t>::max();
    o.n_g5 = std::numeric_limits<std::int64_t>::max();
    // 4 (1 - 2^64) + 10 (2^64 - 2) does not fit.
    EXPECT_FALSE(try_acsf_feature_count(o).has_value());
}

// Each entry takes three parameters, so the size check must not multiply in 64-bit wraparound. The
// same wrapped count is tried for G5 and then G4, and zero entries with empty lists pass.
TEST(AcsfValidation, WrappedSizesAreRefused) {
    AcsfOptions o;
    o.species = {1};
    // 3 x 6148914691236517206 = 2^64 + 2: a wrapping product would accept two entries.
    o.n_g5 = 6148914691236517206;
    o.g5_params = {0.1, 1.0};
    EXPECT_THROW(validate_acsf_options(o), std::invalid_argument);
    o.n_g4 = o.n_g5;
    o.g4_params = o.g5_params;
    o.n_g5 = 0;
    o.g5_params.clear();
    EXPECT_THROW(validate_acsf_options(o), std::invalid_argument);
    o.n_g4 = 0;
    o.g4_params.clear();
    EXPECT_NO_THROW(validate_acsf_options(o));
}

// Two atoms in a large cube with one G4 and one G5.
struct Pair {
    // Three atoms of number 1 in a 20-unit cube: (5,5,5), (6,5,5) and (5,6.5,5).
    std::vector<std::int32_t> numbers{1, 1, 1};
    std::vector<double> positions{5, 5, 5, 6, 5, 5, 5, 6.5, 5};
    std::vector<double> cells{20, 0, 0, 0, 20, 0, 0, 0, 20};
    std::vector<std::int32_t> pbc{1, 1, 1};
    std::vector<std::int64_t> offsets{0, 3};
    // The returned view points into this object's vectors, so it is valid only while the Pair
    // lives and its vectors keep their size.
    StructureBatch batch() const {
        return StructureBatch{numbers.data(), positions.data(), cells.data(), pbc.data(),
                              offsets.data(), 1, 3};
    }
};

// The third atom's number 9 is not in species {1}, so the species lookup throws before any
// neighbour work.
TEST(AcsfKernel, UnknownSpeciesIsRefused) {
    // A neighbour list naming an atom whose number is not a species.
    Pair p;
    p.numbers = {1, 1, 9};
    AcsfOptions o;
    o.species = {1};
    o.r_cut = 4.0;
    EXPECT_THROW(acsf_atom_species(p.batch(), o), std::invalid_argument);
}

}  // namespace
}  // namespace korvane
