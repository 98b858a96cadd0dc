#include "calculators/atom_centred/acsf/acsf_calculator.hpp"

#include <stdexcept>

#include "calculators/atom_centred/acsf/acsf_driver.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"

namespace korvane {

void AcsfCalculator::compute(const StructureBatch& batch, ComputeControl& control,
                             double* result, std::int64_t cols) const {
    const auto lock = state_.lock_open("ACSF calculator is closed", false);
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    validate_acsf_options(options_);
    if (result == nullptr && batch.n_atoms > 0 && cols > 0)
        throw std::logic_error("internal result shape mismatch");
    control.reset(batch.n_structures);
    // An atom of a structure clears and writes its whole row, so only a batch
    // without structures has rows to clear.
    if (batch.n_structures == 0)
        zero_result(result, batch.n_atoms * cols, options_.num_threads, &control);
    const AcsfG4Tables tables = build_acsf_g4_tables(options_);
    run_acsf_parallel(batch, options_, control, result, cols, tables);
}

}  // namespace korvane
