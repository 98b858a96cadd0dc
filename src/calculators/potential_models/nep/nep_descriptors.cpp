#include "calculators/potential_models/nep/nep_descriptors.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "calculators/potential_models/nep/nep_kernel.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

namespace {

std::vector<std::int32_t> atom_types(const StructureBatch& batch, const NepModel& model) {
    std::vector<std::int32_t> types(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = model.type_of_atomic_number.find(batch.numbers[i]);
        if (found == model.type_of_atomic_number.end())
            throw std::invalid_argument(
                "structure contains an element not present in the NEP model: " +
                std::to_string(batch.numbers[i]));
        types[static_cast<std::size_t>(i)] = found->second;
    }
    return types;
}

// The neighbour list the atoms of one structure read, and where the
// structure's atoms start in it.
struct NepStructureWork {
    NeighborList own;        // the structure's own list, when it has one
    bool has_own = false;
    std::int64_t first = 0;  // list index of the structure's first atom
};

}  // namespace

void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model,
                             std::int32_t num_threads, double* result, ComputeControl* control) {
    const std::vector<std::int32_t> types = atom_types(batch, model);
    // The per-structure views index the arrays through the offsets; a NaN
    // position would silently lose its pairs.
    check_batch_offsets(batch);
    check_positions_finite(batch);
    zero_result(result, batch.n_atoms * model.feature_count, num_threads, control);
    const double cutoff =
        model.angular_cutoff > model.radial_cutoff ? model.angular_cutoff : model.radial_cutoff;
    // One thread: each structure searched on its own (its list freed after
    // it); otherwise one list for the whole batch, searched on the threads.
    const bool per_structure = num_threads == 1;
    NeighborList batch_list;
    if (!per_structure)
        batch_list = build_neighbor_list(batch, cutoff, control, num_threads, false, false);
    const auto width = static_cast<std::size_t>(model.feature_count);
    run_structures(
        batch, num_threads, control, StructureCount::kNothing, NepScratch(model),
        [&](const StructureStep& step, PerThread<NepScratch>&) {
            NepStructureWork work;
            if (per_structure && step.n_atoms > 0) {
                work.own = build_neighbor_list(*step.view, cutoff, control, 1, false, false);
                work.has_own = true;
            } else {
                work.first = step.first_atom;
            }
            return work;
        },
        [&](const NepStructureWork& work, NepScratch& scratch, const StructureStep& step,
            std::int64_t i) {
            const std::int32_t* local_types = types.data() + (step.first_atom - work.first);
            const NeighborList& list = work.has_own ? work.own : batch_list;
            compute_nep_atom(model, list, local_types, work.first + i,
                             result + static_cast<std::size_t>(step.first_atom + i) * width,
                             scratch);
        },
        NoStructureEnd{});
    throw_if_cancelled(control);
}

}  // namespace korvane
