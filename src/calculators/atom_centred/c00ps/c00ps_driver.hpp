#pragma once
// The C00PS-MLFF loop over the structures of a batch and the atoms of each.

#include "calculators/atom_centred/c00ps/c00ps_kernel.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// The core structure driver over the batch: a lone structure's atoms on all
// threads, several structures one per thread; each atom reads its own
// neighbour row from its structure's search. A structure is counted once its
// atoms were run, also when a cancellation cut them short.
// Throws CancelledError after the loop when cancellation was requested.
void run_c00ps_parallel(const StructureBatch& batch, const C00psCallData& call,
                        ComputeControl& control, double* result);

}  // namespace korvane
