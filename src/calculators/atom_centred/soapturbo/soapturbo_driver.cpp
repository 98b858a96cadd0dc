#include "calculators/atom_centred/soapturbo/soapturbo_driver.hpp"

#include "core/structure_driver.hpp"

namespace korvane {

void run_soapturbo_parallel(const StructureBatch& batch, int num_threads, ComputeControl& control,
                            const SoapTurboCallData& call, double* result, std::int64_t cols) {
    SoapTurboWorkspace prototype;
    prototype.size_for(call);
    run_structures(
        batch, num_threads, &control, StructureCount::kFinished, prototype,
        [](const StructureStep&, PerThread<SoapTurboWorkspace>&) { return 0; },
        [&](int, SoapTurboWorkspace& ws, const StructureStep& step, std::int64_t i) {
            compute_soapturbo_atom(step.first_atom + i, call, result, cols, ws);
        },
        NoStructureEnd{});
}

}  // namespace korvane
