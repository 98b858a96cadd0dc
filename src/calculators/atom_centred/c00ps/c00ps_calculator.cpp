/*
 * Builds the C00PS-MLFF calculator and runs it on a batch. The constructor validates a copy of the
 * options before the radial basis and the column layout are derived from them. compute checks the
 * output pointer, the batch and the column count, then hands per-call data to the structure
 * driver.
 */
#include "calculators/atom_centred/c00ps/c00ps_calculator.hpp"

#include <stdexcept>
#include <utility>

#include "calculators/atom_centred/c00ps/c00ps_driver.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"

namespace korvane {

namespace {

// Validation runs inside the member initialisers, so basis_ and layout_, declared after options_,
// are only built from options that passed it.
C00PSMlffOptions validated(C00PSMlffOptions options) {
    validate_c00ps_options(options);
    return options;
}

}  // namespace

C00PSMlffCalculator::C00PSMlffCalculator(C00PSMlffOptions options)
    : options_(validated(std::move(options))),
      basis_(build_c00ps_radial_basis(options_)),
      layout_(make_c00ps_layout(options_, basis_.counts)) {}

void C00PSMlffCalculator::compute(const StructureBatch& batch, ComputeControl& control,
                                  double* result, std::int64_t cols) const {
    const auto lock = state_.lock_open("C00PS-MLFF calculator is closed", false);
    if (result == nullptr) throw std::invalid_argument("C00PS-MLFF output must not be null");
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    if (cols != layout_.cols) throw std::logic_error("internal result shape mismatch");
    control.reset(batch.n_structures);
    // An atom of a structure clears and writes its whole row, so only a batch
    // without structures has rows to clear.
    if (batch.n_structures == 0)
        zero_result(result, batch.n_atoms * cols, options_.num_threads, &control);
    // The call data points into this object's options, basis and layout, and it is rebuilt on
    // every call.
    const C00psCallData call = make_c00ps_call_data(options_, basis_, layout_);
    run_c00ps_parallel(batch, call, control, result);
}

}  // namespace korvane
