#pragma once
// The NEP descriptor of every atom of a batch.

#include <cstdint>

#include "calculators/potential_models/nep/nep_model.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// Writes n_atoms rows of feature_count values at `result` (row-major).
// num_threads 1 runs structure by structure on the calling thread; any other
// value runs over all atoms in parallel (0: all threads the runtime offers).
// Throws std::invalid_argument for an element the model lacks or a batch whose
// offsets do not describe its arrays, the neighbour-search errors, and
// CancelledError once the control is cancelled.
void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model,
                             std::int32_t num_threads, double* result, ComputeControl* control);

}  // namespace korvane
