#pragma once
// The EAD descriptor of every atom of a batch: for each (eta, rs) and degree
// k, the squared Cartesian density moments of degree up to k, scaled by
// k! / cutoff^(2k).

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/ead/ead_options.hpp"

namespace korvane {

// Checks the batch and the parameters, refuses an already cancelled control,
// resets it to count structures, and writes every column of every row
// (n_atoms x columns, column (k E + e) R + r). The structures run in
// parallel, each with its own neighbour search; a batch of one structure is
// searched on every thread and computed one atom per unit. A structure is
// counted when its atoms are done. Throws std::invalid_argument for bad input
// and CancelledError, also for a cancel met inside a structure.
void compute_ead_descriptor(const StructureBatch& batch, const EadOptions& options, double* out,
                            ComputeControl* control);

}  // namespace korvane
