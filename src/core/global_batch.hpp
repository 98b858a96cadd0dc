#pragma once
// The stricter batch check of the module-level descriptor functions (matrices,
// MBTR, EAD, SO(3)/SO(4)). A batch that passes may be read everywhere without
// further bounds checks. Refusing a control that is already cancelled is
// `throw_if_cancelled` of core/control.hpp.

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

// Throws std::invalid_argument at the first failing test: the batch shape, the
// offsets' coverage, then per structure (monotonic offsets, periodic flags,
// invertible cell), then per atom (positive atomic number, finite position).
void validate_global_batch(const StructureBatch& batch);

}  // namespace korvane
