/*
 * Runs the module-level batch check in a fixed order (shape, offset coverage, per-structure cells,
 * per-atom numbers and positions), throwing at the first failure.
 */
#include "core/global_batch.hpp"

#include <cmath>
#include <stdexcept>

namespace korvane {

void validate_global_batch(const StructureBatch& b) {
    // When check_batch_arrays returns false, the remaining tests are skipped without throwing.
    if (!check_batch_arrays(b)) return;
    // Coverage first, so the per-structure tests below never index past the arrays.
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms)
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    for (std::int64_t s = 0; s < b.n_structures; ++s) check_structure_cell(b, s);
    for (std::int64_t i = 0; i < b.n_atoms; ++i) {
        if (b.numbers[i] <= 0) throw std::invalid_argument("atomic numbers must be positive");
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(b.positions[3 * i + k]))
                throw std::invalid_argument("positions must be finite");
    }
}

}  // namespace korvane
