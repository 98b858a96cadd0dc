#include "calculators/atom_centred/acsf/acsf_driver.hpp"

#include <utility>
#include <vector>

#include "core/neighbors.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

namespace {

// What the atoms of one structure share: its search and each atom's species.
struct AcsfStructure {
    StructureSearch search;
    std::vector<std::int64_t> atom_species;
};

// A worker's neighbour row of the atom it computes.
struct AcsfWorker {
    NeighborList row;
};

}  // namespace

void run_acsf_parallel(const StructureBatch& batch, const AcsfOptions& options,
                       ComputeControl& control, double* result, std::int64_t cols,
                       const AcsfG4Tables& tables) {
    run_structures(
        batch, options.num_threads, &control, StructureCount::kFinishedUncancelledLone,
        AcsfWorker{},
        [&](const StructureStep& step, PerThread<AcsfWorker>&) {
            StructureSearch search(*step.view, options.r_cut);
            // A structure with atoms that meets a cancel while it is set up is
            // not counted: it never reached its atoms.
            if (step.n_atoms > 0) throw_if_cancelled(&control);
            return AcsfStructure{std::move(search), acsf_atom_species(*step.view, options)};
        },
        [&](const AcsfStructure& work, AcsfWorker& worker, const StructureStep& step,
            std::int64_t i) {
            work.search.row(i, true, worker.row);
            compute_acsf_atom(options, tables, worker.row, work.atom_species, cols, i,
                              result + (step.first_atom + i) * cols);
        },
        NoStructureEnd{});
}

}  // namespace korvane
