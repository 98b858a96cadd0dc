#include "calculators/atom_centred/c00ps/c00ps_driver.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/structure_loop.hpp"
#include "core/species.hpp"

namespace korvane {

namespace {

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
    if (batch.n_atoms > 0 && cols > 0)
        std::memset(result, 0,
                    static_cast<std::size_t>(batch.n_atoms) * static_cast<std::size_t>(cols) *
                        sizeof(double));
    const C00psCallData call = make_c00ps_call_data(options_, basis_, layout_);
    if (batch.n_structures == 1) {
        // One structure: the search and the atoms share the threads.
        const NeighborList neighbors = build_neighbor_list(batch, options_.r_cut, &control,
                                                           options_.num_threads, false, false);
        throw_if_cancelled(&control);
        const bool cut_short = compute_c00ps_structure(batch, call, neighbors, result, &control,
                                                       options_.num_threads);
        control.add_completed();
        if (cut_short) throw CancelledError();
        throw_if_cancelled(&control);
        return;
    }
    run_c00ps_parallel(batch, call, control, result);
}

void run_c00ps_parallel(const StructureBatch& batch, const C00psCallData& call,
                        ComputeControl& control, double* result) {
    const C00PSMlffOptions& options = *call.options;
    const std::int64_t cols = call.layout->cols;
    for_each_structure_view(
        batch, options.num_threads, control, [&](std::int64_t s, const StructureBatch& view) {
            const NeighborList neighbors =
                build_neighbor_list(view, options.r_cut, &control, 1, false, false);
            return compute_c00ps_structure(view, call, neighbors, result + batch.offsets[s] * cols,
                                           &control, 1);
        });
}

}  // namespace korvane
