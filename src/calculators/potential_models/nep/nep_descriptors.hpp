#pragma once
// The NEP descriptor of every atom of a batch.

#include <cstdint>

#include "calculators/potential_models/nep/nep_model.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// Writes n_atoms rows of feature_count values at `result` (row-major).
// num_threads 1 searches each structure's neighbours on its own, on the
// calling thread; any other value searches the whole batch once, on the
// threads (0: all threads the runtime offers). The atoms of a lone structure,
// else the structures, are then shared among the threads.
// Throws std::invalid_argument for an element the model lacks or a batch whose
// offsets do not describe its arrays, the neighbour-search errors, and
// CancelledError once the control is cancelled.
void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model,
                             std::int32_t num_threads, double* result, ComputeControl* control);

}  // namespace korvane
