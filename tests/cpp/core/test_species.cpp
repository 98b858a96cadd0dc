/*
 * Tests the species helpers: building an index and a column map from a species list, checking a
 * batch's atomic numbers against that list, and turning each atom's number into its species
 * position. species_message wraps a one-structure batch around a vector of atomic numbers and
 * returns the invalid_argument message of check_batch_species, or an empty string when the batch
 * is accepted; the last test builds the same kind of batch by hand.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/species.hpp"

using namespace korvane;

namespace {

std::string species_message(std::vector<std::int32_t> numbers, std::vector<std::int32_t> species) {
    // Offsets {0, size} put every atom in structure 0; the batch only points at numbers, so the
    // vector must live until the check returns.
    std::int64_t offsets[2] = {0, static_cast<std::int64_t>(numbers.size())};
    StructureBatch b;
    b.numbers = numbers.data();
    b.offsets = offsets;
    b.n_structures = 1;
    b.n_atoms = static_cast<std::int64_t>(numbers.size());
    try {
        check_batch_species(b, species);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Species, IndexAndColumnMap) {
    const SpeciesIndex index = build_species_index({6, 1, 8});
    EXPECT_EQ(index.at(6), 0);
    EXPECT_EQ(index.at(1), 1);
    EXPECT_EQ(index.at(8), 2);
    // A repeated species is rejected by the index builder, while the column map below accepts {6,
    // 1, 6}, keeps the first column for 6 and ends with 2 entries.
    EXPECT_THROW(build_species_index({6, 1, 6}), std::invalid_argument);
    const SpeciesColumnMap map = build_species_column_map({6, 1, 6});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(6), 0u);
    EXPECT_EQ(map.at(1), 1u);
    // Zero and negative species are accepted here; only the batch check rejects nonpositive atomic
    // numbers.
    EXPECT_NO_THROW(build_species_index({0, -3}));
}

TEST(Species, BatchCheckMessages) {
    // The duplicate check comes first and fires even with no atoms to look at.
    EXPECT_EQ(species_message({}, {1, 1}), "species must not contain duplicates");
    EXPECT_EQ(species_message({1, -2, 7}, {1}), "atomic numbers must be positive");
    // Atoms are checked in order: here 7 comes before -2, so the unknown species is reported
    // instead of the sign.
    EXPECT_EQ(species_message({1, 7, -2}, {1}),
              "batch contains an atomic number outside calculator species");
    EXPECT_EQ(species_message({0}, {0, -3}), "atomic numbers must be positive");
    // An empty species list leaves every atom outside the species.
    EXPECT_EQ(species_message({3}, {}), "batch contains an atomic number outside calculator species");
    EXPECT_EQ(species_message({8, 1, 8}, {1, 8}), "");
}

TEST(Species, PositionsOfARangeFromEitherMap) {
    std::vector<std::int32_t> numbers = {8, 1, 6, 8, 1};
    std::int64_t offsets[2] = {0, 5};
    StructureBatch b;
    b.numbers = numbers.data();
    b.offsets = offsets;
    b.n_structures = 1;
    b.n_atoms = 5;
    // Positions follow the order {1, 6, 8}: 8 maps to 2, 1 to 0 and 6 to 1.
    EXPECT_EQ(species_positions<std::int64_t>(b, build_species_index({1, 6, 8})),
              (std::vector<std::int64_t>{2, 0, 1, 2, 0}));
    std::vector<std::int32_t> out = {7, 7, 7, 7, 7, 7, 7};
    // Only atoms 2 and 3 (numbers 6 and 8) are filled; with columns 8 to 0, 1 to 1 and 6 to 2 they
    // give {2, 0}, and out holds just those two afterwards.
    fill_species_positions(b, build_species_column_map({8, 1, 6}), 2, 4, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{2, 0}));
    try {
        (void)species_positions<std::int32_t>(b, build_species_index({1, 8}));
        FAIL() << "an unlisted atom was given a position";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "batch contains an atomic number outside calculator species");
    }
}
