#pragma once
// The EAD descriptor of every atom of a batch: for each (eta, rs) and degree
// k, the squared Cartesian density moments of degree up to k, scaled by
// k! / cutoff^(2k).

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/ead/ead_options.hpp"

namespace korvane {

// Checks the batch and the parameters, zeroes `out` (n_atoms x columns,
// column (k E + e) R + r), refuses an already cancelled control, resets it to
// count structures, and fills the rows in parallel, one atom per unit (a
// structure is counted when its last atom is done). Throws
// std::invalid_argument for bad input and CancelledError, also for a cancel
// met during the loop.
void compute_ead_descriptor(const StructureBatch& batch, const EadOptions& options, double* out,
                            ComputeControl* control);

}  // namespace korvane
