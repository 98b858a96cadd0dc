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

using NepWorker = RowWorker<NepScratch>;

}  // namespace

void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model,
                             std::int32_t num_threads, double* result, ComputeControl* control) {
    const std::vector<std::int32_t> types = atom_types(batch, model);
    // The per-structure views index the arrays through the offsets; a NaN
    // position would silently lose its pairs.
    check_batch_offsets(batch);
    check_positions_finite(batch);
    // An atom of a structure writes its whole row, so only a batch without
    // structures has rows to clear.
    if (batch.n_structures == 0)
        zero_result(result, batch.n_atoms * model.feature_count, num_threads, control);
    const double cutoff =
        model.angular_cutoff > model.radial_cutoff ? model.angular_cutoff : model.radial_cutoff;
    // Each structure's search is set up once and then asked atom by atom, on
    // the atom's thread. One thread checks each structure as it comes to it;
    // more check the whole batch first. A control cancelled before the call
    // skips every structure on both paths, so nothing of theirs is checked.
    const bool per_structure = num_threads == 1;
    if (!per_structure) {
        throw_if_cancelled(control);
        check_neighbor_search(batch, cutoff);
    }
    const auto width = static_cast<std::size_t>(model.feature_count);
    run_structures(
        batch, num_threads, control, StructureCount::kNothing, NepWorker{NepScratch(model), {}},
        [&](const StructureStep& step, PerThread<NepWorker>&) {
            if (per_structure && step.n_atoms > 0) return structure_search(step, cutoff, control);
            return batch_structure_search(step, cutoff, control);
        },
        [&](const StructureSearch& search, NepWorker& worker, const StructureStep& step,
            std::int64_t i) {
            search.row(i, false, worker.row, control);
            compute_nep_atom(model, worker.row, types.data() + step.first_atom, i,
                             result + static_cast<std::size_t>(step.first_atom + i) * width,
                             worker.kernel, control);
        },
        NoStructureEnd{});
    throw_if_cancelled(control);
}

}  // namespace korvane
