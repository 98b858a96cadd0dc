#include "calculators/atom_centred/acsf/acsf_driver.hpp"

#include <array>
#include <stdexcept>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/structure_loop.hpp"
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
    const AcsfG4Tables tables = build_acsf_g4_tables(options_);
    if (batch.n_structures == 1) {
        const NeighborList neighbors = build_neighbor_list(
            batch, options_.r_cut, &control, options_.num_threads, false, true);
        compute_acsf_structure(batch, options_, neighbors, result, cols, &control, true, tables);
        throw_if_cancelled(&control);
        control.add_completed();
        return;
    }
    run_acsf_parallel(batch, options_, control, result, cols, tables);
}

void run_acsf_parallel(const StructureBatch& batch, const AcsfOptions& options,
                       ComputeControl& control, double* result, std::int64_t cols,
                       const AcsfG4Tables& tables) {
    for_each_structure_view(
        batch, options.num_threads, control, [&](std::int64_t s, const StructureBatch& view) {
            const NeighborList neighbors =
                build_neighbor_list(view, options.r_cut, &control, 1, false, true);
            return compute_acsf_structure(view, options, neighbors,
                                          result + batch.offsets[s] * cols, cols, &control, false,
                                          tables);
        });
}

}  // namespace korvane
