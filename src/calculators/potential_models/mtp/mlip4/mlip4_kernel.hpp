#pragma once
// The MLIP-4 descriptor of every atom of a batch: radial basis and radial
// functions per neighbour pair, basic moments, then the model's output nodes.

#include <cstdint>

#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/species.hpp"

namespace korvane {

// Writes the rows of every atom of the batch's structures, each from its own
// neighbour row (cutoff maxdist of the radial basis); the batch has passed the
// search's checks. Every atom's species must be in `species_index` (and
// covered by the RadialBasisVdwDamped parameters): the caller checks before.
// Counts every structure it starts; throws CancelledError when cancelled, and
// any failure of the parallel part (such as an allocation failure) after it.
void run_mlip4_mtp(int num_threads, ComputeControl& control, const StructureBatch& batch,
                   double* result, const CompiledMtp4ModelImpl& model,
                   const SpeciesIndex& species_index, std::int64_t feature_count);

}  // namespace korvane
