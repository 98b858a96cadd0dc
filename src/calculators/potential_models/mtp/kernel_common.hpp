#pragma once
// Helpers shared by the moment-tensor kernels.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/species.hpp"

namespace korvane::mtp_detail {

// The species position of every atom of the batch (all atoms are listed).
inline std::vector<std::int32_t> atom_species(const StructureBatch& batch,
                                              const SpeciesIndex& index) {
    return species_positions<std::int32_t>(batch, index);
}

}  // namespace korvane::mtp_detail
