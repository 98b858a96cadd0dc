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
        batch, options.num_threads, &control, StructureCount::kFinished, NoScratch{},
        [&](const StructureStep& step, PerThread<NoScratch>&) {
            return StructureNeighbors{build_neighbor_list(*step.view, options.r_cut, &control,
                                                          step.threads, false, false),
                                      c00ps_atom_species(*step.view, call)};
        },
        [&](const StructureNeighbors& work, NoScratch&, const StructureStep& step, std::int64_t i) {
            compute_c00ps_atom(call, work.neighbors, work.atom_species, step.view->offsets[0] + i,
                               result + (step.first_atom + i) * cols, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
