#pragma once
// The loop over the structures of a batch used by the per-atom calculators:
// structures in parallel, each one on its worker as a one-structure view.

#include <array>
#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/parallel.hpp"

namespace korvane {

// Runs body(s, view) for every structure s. A structure counts when its body
// returns, also after a cancel that made it skip atoms: the body then returns
// true, and the loop raises CancelledError whatever the flag says by its end.
// A body that throws CancelledError (its neighbour search was cancelled) is
// not counted.
template <class Body>
void for_each_structure_view(const StructureBatch& batch, int num_threads, ComputeControl& control,
                             Body&& body) {
    CutShort cut_short;
    const LoopOutcome outcome =
        parallel_units(batch.n_structures, num_threads, &control, true, [&](std::int64_t s) {
            std::array<std::int64_t, 2> local_offsets{};
            const StructureBatch view = single_structure_view(batch, s, local_offsets);
            if (body(s, view)) cut_short.note();
        });
    outcome.rethrow(cut_short, &control);
}

}  // namespace korvane
