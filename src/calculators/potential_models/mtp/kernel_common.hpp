#pragma once
// Helpers shared by the moment-tensor kernels.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"
#include "core/species.hpp"
#include "core/structure_driver.hpp"

namespace korvane::mtp_detail {

// The species position of every atom of the batch (all atoms are listed).
inline std::vector<std::int32_t> atom_species(const StructureBatch& batch,
                                              const SpeciesIndex& index) {
    return species_positions<std::int32_t>(batch, index);
}

// The search whose rows the atoms of one structure read, set up without
// checks: the calculator has made the batch's search checks before the loop.
inline StructureSearch structure_search(const StructureStep& step, double cutoff,
                                        ComputeControl& control) {
    return StructureSearch(*step.view, cutoff, &control, step.threads, false);
}

}  // namespace korvane::mtp_detail
