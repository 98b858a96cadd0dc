#include "calculators/potential_models/nep/nep_descriptors.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "calculators/potential_models/nep/nep_kernel.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"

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

// One structure at a time, each with its own neighbour list.
void compute_serial(const StructureBatch& batch, const NepModel& model,
                    const std::vector<std::int32_t>& types, double cutoff, double* result,
                    ComputeControl* control) {
    const auto width = static_cast<std::size_t>(model.feature_count);
    NepScratch scratch(model);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(control);
        const std::int64_t begin = batch.offsets[s];
        const std::int64_t count = batch.offsets[s + 1] - begin;
        if (count == 0) continue;
        std::array<std::int64_t, 2> local_offsets{};
        const StructureBatch view = single_structure_view(batch, s, local_offsets);
        const NeighborList list = build_neighbor_list(view, cutoff, control, 1, false, false);
        const std::int32_t* local_types = types.data() + begin;
        for (std::int64_t a = 0; a < count; ++a)
            compute_nep_atom(model, list, local_types, a,
                             result + static_cast<std::size_t>(begin + a) * width, scratch);
    }
}

// All atoms of the batch over one neighbour list, one scratch per worker.
void compute_parallel(const StructureBatch& batch, const NepModel& model,
                      const std::vector<std::int32_t>& types, double cutoff,
                      std::int32_t num_threads, double* result, ComputeControl* control) {
    const NeighborList list = build_neighbor_list(batch, cutoff, control, num_threads, false, false);
    const auto width = static_cast<std::size_t>(model.feature_count);
    const int threads = resolve_thread_count(num_threads);
    std::vector<std::unique_ptr<NepScratch>> scratches(static_cast<std::size_t>(threads));
    const LoopOutcome outcome =
        parallel_units(batch.n_atoms, threads, control, false, [&](std::int64_t i) {
            // Inline runs (one thread, or inside an outer region) use a single slot.
            const int worker = omp_in_parallel() ? omp_get_thread_num() : 0;
            std::unique_ptr<NepScratch>& scratch =
                scratches[static_cast<std::size_t>(worker < threads ? worker : 0)];
            if (!scratch) scratch = std::make_unique<NepScratch>(model);
            compute_nep_atom(model, list, types.data(), i, result + static_cast<std::size_t>(i) * width,
                             *scratch);
        });
    outcome.rethrow();
}

}  // namespace

void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model,
                             std::int32_t num_threads, double* result, ComputeControl* control) {
    const std::vector<std::int32_t> types = atom_types(batch, model);
    // The per-structure views index the arrays through the offsets; a NaN
    // position would silently lose its pairs.
    check_batch_offsets(batch);
    check_positions_finite(batch);
    const double cutoff =
        model.angular_cutoff > model.radial_cutoff ? model.angular_cutoff : model.radial_cutoff;
    if (num_threads == 1)
        compute_serial(batch, model, types, cutoff, result, control);
    else
        compute_parallel(batch, model, types, cutoff, num_threads, result, control);
    throw_if_cancelled(control);
}

}  // namespace korvane
