#pragma once
// The MBTR of every structure (or, with `local`, of every atom) of a batch.

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/mbtr/mbtr_options.hpp"

namespace korvane {

// Checks the batch, the species and the grid, refuses an already cancelled
// control, resets it to count structures, and fills the rows (rows x
// mbtr_feature_count; rows = n_atoms when local, else n_structures), each
// zeroed first. The structures run in parallel, each with its own neighbour
// search; a batch of one structure is searched on every thread and, for atom
// rows, computed one atom per unit. A structure is counted when its rows are
// done. Throws std::invalid_argument for bad input and CancelledError, also
// for a cancel met inside a structure.
void compute_mbtr_descriptor(const StructureBatch& batch, const MbtrOptions& options, double* out,
                             ComputeControl* control);

}  // namespace korvane
