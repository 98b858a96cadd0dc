#pragma once
// Atoms of each species per structure, or the species of each atom.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// `result` holds (per_system ? n_structures : n_atoms) rows of species.size()
// columns; every element is written.
void compute_atomic_composition(const StructureBatch& batch,
                                const std::vector<std::int32_t>& species, bool per_system,
                                double* result, ComputeControl& control);

}  // namespace korvane
