#pragma once
// Maps from atomic numbers to positions in a species list.

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/batch.hpp"

namespace korvane {

using SpeciesIndex = std::unordered_map<std::int32_t, std::int32_t>;
using SpeciesColumnMap = std::unordered_map<std::int32_t, std::uint64_t>;

// Throws std::invalid_argument("species must not contain duplicates").
SpeciesIndex build_species_index(const std::vector<std::int32_t>& species);
// The first position of a repeated number wins.
SpeciesColumnMap build_species_column_map(const std::vector<std::int32_t>& species);
// The list has no repeats and every atom of the batch is positive and listed.
void check_batch_species(const StructureBatch& batch, const std::vector<std::int32_t>& species);

inline constexpr char kAtomOutsideSpecies[] =
    "batch contains an atomic number outside calculator species";

// out[i - first] = the species position of atom i for i in [first, end), from a
// species index or column map. An unlisted atom (none after check_batch_species)
// throws std::invalid_argument(kAtomOutsideSpecies).
template <class Position, class Map>
void fill_species_positions(const StructureBatch& batch, const Map& index, std::int64_t first,
                            std::int64_t end, std::vector<Position>& out) {
    out.resize(static_cast<std::size_t>(end - first));
    for (std::int64_t i = first; i < end; ++i) {
        const auto it = index.find(batch.numbers[i]);
        if (it == index.end()) throw std::invalid_argument(kAtomOutsideSpecies);
        out[static_cast<std::size_t>(i - first)] = static_cast<Position>(it->second);
    }
}

// The species position of every atom of the batch.
template <class Position, class Map>
std::vector<Position> species_positions(const StructureBatch& batch, const Map& index) {
    std::vector<Position> out;
    fill_species_positions(batch, index, 0, batch.n_atoms, out);
    return out;
}

}  // namespace korvane
