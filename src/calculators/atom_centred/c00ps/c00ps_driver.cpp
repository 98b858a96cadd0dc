/*
 * Runs the C00PS-MLFF kernel over every structure of a batch through the core structure driver.
 * Each structure gets one neighbour search at r_cut and the species index of its atoms. Each atom
 * then reads its neighbour row from that search and writes its own result row.
 */
#include "calculators/atom_centred/c00ps/c00ps_driver.hpp"

#include <cstdint>
#include <vector>

#include "core/neighbors.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

void run_c00ps_parallel(const StructureBatch& batch, const C00psCallData& call,
                        ComputeControl& control, double* result) {
    const C00PSMlffOptions& options = *call.options;
    const std::int64_t cols = call.layout->cols;
    run_structures(
        batch, options.num_threads, &control, StructureCount::kFinished, NeighborList{},
        [&](const StructureStep& step, PerThread<NeighborList>&) {
            return StructureNeighbors{structure_search(step, options.r_cut, &control),
                                      c00ps_atom_species(*step.view, call)};
        },
        [&](const StructureNeighbors& work, NeighborList& row, const StructureStep& step,
            std::int64_t i) {
            work.search.row(i, false, row, &control);
            // The row starts at the atom's position in the whole batch, (step.first_atom + i) *
            // cols, so the rows of different structures never overlap.
            compute_c00ps_atom(call, row, work.atom_species, i,
                               result + (step.first_atom + i) * cols, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
