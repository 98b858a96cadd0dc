#pragma once
// Maps from atomic numbers to positions in a species list.

#include <cstdint>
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

}  // namespace korvane
