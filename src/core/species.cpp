/*
 * Turns a species list into hash maps from atomic number to list position, either strict (repeats
 * throw) or lenient, and checks a batch against the strict map, rejecting any atom whose number is
 * non-positive or unlisted.
 */
#include "core/species.hpp"

#include <stdexcept>

namespace korvane {

SpeciesIndex build_species_index(const std::vector<std::int32_t>& species) {
    SpeciesIndex index;
    index.reserve(species.size());
    for (std::size_t i = 0; i < species.size(); ++i)
        if (!index.emplace(species[i], static_cast<std::int32_t>(i)).second)
            throw std::invalid_argument("species must not contain duplicates");
    return index;
}

SpeciesColumnMap build_species_column_map(const std::vector<std::int32_t>& species) {
    SpeciesColumnMap map;
    map.reserve(species.size());
    // emplace leaves an existing key untouched, so for species {6, 1, 6} number 6 keeps column 0.
    for (std::size_t i = 0; i < species.size(); ++i)
        map.emplace(species[i], static_cast<std::uint64_t>(i));
    return map;
}

void check_batch_species(const StructureBatch& batch, const std::vector<std::int32_t>& species) {
    const SpeciesIndex index = build_species_index(species);
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        if (batch.numbers[i] <= 0) throw std::invalid_argument("atomic numbers must be positive");
        if (index.find(batch.numbers[i]) == index.end())
            throw std::invalid_argument(kAtomOutsideSpecies);
    }
}

}  // namespace korvane
