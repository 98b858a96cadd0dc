#pragma once
// The ACSF loop over the structures of a batch and the atoms of each.

#include <cstdint>

#include "calculators/atom_centred/acsf/acsf_kernel.hpp"
#include "calculators/atom_centred/acsf/acsf_options.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// The core structure driver over the batch: a lone structure's atoms on all
// threads, several structures one per thread; each atom reads its own
// neighbour row from its structure's search. Throws CancelledError after the
// loops when cancellation was requested.
void run_acsf_parallel(const StructureBatch& batch, const AcsfOptions& options,
                       ComputeControl& control, double* result, std::int64_t cols,
                       const AcsfG4Tables& tables);

}  // namespace korvane
