/*
 * Counts the atoms of each species into a zeroed result: one row per structure when per_system is
 * set, otherwise one row per atom with a 1 in its species column. Structures are shared across the
 * default thread team.
 */
#include "functions/featomic/atomic_composition.hpp"

#include "core/parallel.hpp"
#include "core/species.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

void compute_atomic_composition(const StructureBatch& batch,
                                const std::vector<std::int32_t>& species, bool per_system,
                                double* result, ComputeControl& control) {
    check_featomic_offsets(batch);
    check_batch_species(batch, species);
    control.reset(batch.n_structures);
    const SpeciesColumnMap columns = build_species_column_map(species);
    const auto width = static_cast<std::size_t>(species.size());
    const std::int64_t rows = per_system ? batch.n_structures : batch.n_atoms;
    // Zeroing comes first because the loop only adds 1.0. Each row belongs to a single structure's
    // iteration, so no two threads add to the same element.
    zero_result(result, rows * static_cast<std::int64_t>(width), 0, &control);

    // The default team: this function takes no thread count.
    parallel_for(batch.n_structures, 0, &control, true, [&](std::int64_t s) {
        for (std::int64_t j = batch.offsets[s]; j < batch.offsets[s + 1]; ++j) {
            const std::int64_t row = per_system ? s : j;
            const std::uint64_t column = columns.find(batch.numbers[j])->second;
            result[static_cast<std::size_t>(row) * width + column] += 1.0;
        }
    });
}

}  // namespace korvane
