#include "calculators/atom_centred/acsf/acsf_driver.hpp"

#include <utility>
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
            StructureSearch search(*step.view, options.r_cut);
            // A structure with atoms that meets a cancel while it is set up is
            // not counted: it never reached its atoms.
            if (step.n_atoms > 0) throw_if_cancelled(&control);
            return StructureNeighbors{std::move(search), acsf_atom_species(*step.view, options)};
        },
        [&](const StructureNeighbors& work, NeighborList& row, const StructureStep& step,
            std::int64_t i) {
            work.search.row(i, true, row);
            compute_acsf_atom(options, tables, row, work.atom_species, cols, i,
                              result + (step.first_atom + i) * cols);
        },
        NoStructureEnd{});
}

}  // namespace korvane
