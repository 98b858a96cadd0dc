/*
 * Runs the ACSF kernel over every structure of a batch through the core structure driver. Each
 * structure gets one neighbour search at r_cut and the species index of its atoms, both built
 * once. Each atom then reads its own neighbour row from that search and writes its own result row.
 */
#include "calculators/atom_centred/acsf/acsf_driver.hpp"

#include <vector>

#include "core/neighbors.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

void run_acsf_parallel(const StructureBatch& batch, const AcsfOptions& options,
                       ComputeControl& control, double* result, std::int64_t cols,
                       const AcsfG4Tables& tables) {
    run_structures(
        batch, options.num_threads, &control, StructureCount::kFinishedUncancelledLone,
        NeighborList{},
        [&](const StructureStep& step, PerThread<NeighborList>&) {
            return StructureNeighbors{structure_search(step, options.r_cut, &control),
                                      acsf_atom_species(*step.view, options)};
        },
        [&](const StructureNeighbors& work, NeighborList& row, const StructureStep& step,
            std::int64_t i) {
            work.search.row(i, true, row, &control);
            // The row starts at the atom's position in the whole batch, (step.first_atom + i) *
            // cols, so structures never overlap; for example cols 10, first_atom 5 and i 2 write
            // from element 70.
            compute_acsf_atom(options, tables, row, work.atom_species, cols, i,
                              result + (step.first_atom + i) * cols, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
