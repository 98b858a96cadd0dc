#include "calculators/atom_centred/c00ps/c00ps_driver.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/neighbors.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

namespace {

// What the atoms of one structure share: its search and each atom's species.
struct C00psStructure {
    StructureSearch search;
    std::vector<std::int64_t> atom_species;
};

// A worker's neighbour row of the atom it computes.
struct C00psWorker {
    NeighborList row;
};

}  // namespace

void run_c00ps_parallel(const StructureBatch& batch, const C00psCallData& call,
                        ComputeControl& control, double* result) {
    const C00PSMlffOptions& options = *call.options;
    const std::int64_t cols = call.layout->cols;
    run_structures(
        batch, options.num_threads, &control, StructureCount::kFinished, C00psWorker{},
        [&](const StructureStep& step, PerThread<C00psWorker>&) {
            StructureSearch search(*step.view, options.r_cut);
            // A structure with atoms that meets a cancel while it is set up is
            // not counted: it never reached its atoms.
            if (step.n_atoms > 0) throw_if_cancelled(&control);
            return C00psStructure{std::move(search), c00ps_atom_species(*step.view, call)};
        },
        [&](const C00psStructure& work, C00psWorker& worker, const StructureStep& step,
            std::int64_t i) {
            work.search.row(i, false, worker.row);
            compute_c00ps_atom(call, worker.row, work.atom_species, i,
                               result + (step.first_atom + i) * cols, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
