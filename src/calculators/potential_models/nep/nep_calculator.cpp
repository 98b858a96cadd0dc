/*
 * Holds a loaded NEP model and its thread count; compute takes the calculator state's open lock
 * for the whole call and hands only batches with atoms to compute_nep_descriptors.
 */
#include "calculators/potential_models/nep/nep_calculator.hpp"

#include <stdexcept>

#include "calculators/potential_models/nep/nep_descriptors.hpp"
#include "calculators/potential_models/nep/nep_reader.hpp"

namespace korvane {

NepCalculator::NepCalculator(const NepOptions& options)
    : model_(load_nep_model(options.model_path)), num_threads_(options.num_threads) {
    if (num_threads_ < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
}

void NepCalculator::compute(const StructureBatch& batch, double* result,
                            ComputeControl* control) const {
    const auto lock = state_.lock_open("NEP calculator is closed", true);
    // Without atoms there is nothing to check or compute, whatever the control holds.
    if (batch.n_atoms > 0) compute_nep_descriptors(batch, *model_, num_threads_, result, control);
}

}  // namespace korvane
