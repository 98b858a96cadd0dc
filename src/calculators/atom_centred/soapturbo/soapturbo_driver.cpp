/*
 * Connects the SOAPTurbo kernel to the core structure driver through a worker prototype sized for
 * the call, a per-structure neighbour search at rcut_hard, and a per-atom step that fills the rows
 * of central atoms.
 */
#include "calculators/atom_centred/soapturbo/soapturbo_driver.hpp"

#include "core/structure_driver.hpp"

namespace korvane {

using SoapTurboWorker = RowWorker<SoapTurboWorkspace>;

void run_soapturbo_parallel(const StructureBatch& batch, int num_threads, ComputeControl& control,
                            const SoapTurboCallData& call, double* result, std::int64_t cols) {
    SoapTurboWorker prototype;
    // Sized here so the workspace fits the call's N, l_max and max_alpha before any structure
    // runs.
    prototype.kernel.size_for(call);
    const double cutoff = call.options->rcut_hard;
    run_structures(
        batch, num_threads, &control, StructureCount::kFinished, prototype,
        [&](const StructureStep& step, PerThread<SoapTurboWorker>&) {
            return batch_structure_search(step, cutoff, &control);
        },
        [&](const StructureSearch& search, SoapTurboWorker& worker, const StructureStep& step,
            std::int64_t i) {
            // Atom i is local to its structure, so species and the result row are offset by
            // first_atom; non-central atoms return and keep the rows compute cleared.
            const std::int32_t* species = call.atom_species.data() + step.first_atom;
            if (!is_soapturbo_centre(call, species[i])) return;
            search.row(i, true, worker.row, &control);
            compute_soapturbo_atom(worker.row, species, i, call,
                                   result + (step.first_atom + i) * cols, cols, worker.kernel,
                                   &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
