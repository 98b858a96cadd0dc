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
        NoScratch{},
        [&](const StructureStep& step, PerThread<NoScratch>&) {
            return StructureNeighbors{
                build_neighbor_list(*step.view, options.r_cut, &control, step.threads, false, true),
                acsf_atom_species(*step.view, options)};
        },
        [&](const StructureNeighbors& work, NoScratch&, const StructureStep& step, std::int64_t i) {
            compute_acsf_atom(options, tables, work.neighbors, work.atom_species, cols,
                              step.view->offsets[0] + i, result + (step.first_atom + i) * cols);
        },
        NoStructureEnd{});
}

}  // namespace korvane
