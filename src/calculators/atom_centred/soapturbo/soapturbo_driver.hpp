#pragma once
// The SOAPTurbo loop over the structures of a batch and the atoms of each.

#include <cstdint>

#include "calculators/atom_centred/soapturbo/soapturbo_kernel.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// The core structure driver, each structure's neighbour search set up in its
// step and asked atom by atom: the atoms of a lone structure on the threads,
// else the structures, the cancel flag polled before every structure and
// atom; throws CancelledError after the loops when a structure or atom was
// skipped or cancellation was requested. The batch must have passed
// check_neighbor_search at rcut_hard.
void run_soapturbo_parallel(const StructureBatch& batch, int num_threads, ComputeControl& control,
                            const SoapTurboCallData& call, double* result, std::int64_t cols);

}  // namespace korvane
