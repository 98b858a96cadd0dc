#pragma once
// compute_pyxtal on a batch: checks, then one row per atom.

#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/pyxtal/pyxtal_params.hpp"

namespace korvane {

// `result` holds n_atoms x pyxtal_feature_count(p) values; it may be null only
// when the parameters are refused (the checks then throw before any write).
// Rows of atoms outside every structure stay zero.
void compute_pyxtal_batch(const StructureBatch& batch, const PyXtalParams& p, double* result,
                          ComputeControl& control);

}  // namespace korvane
