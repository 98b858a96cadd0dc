#pragma once
// The core parallel loop over the atoms of a batch, with progress counted in
// structures.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/parallel.hpp"

namespace korvane {

// Runs body(t, s) for every atom t of the batch, s being its structure, one
// unit per atom. A structure counts as completed when its last atom is done;
// empty structures count once every atom is. Failures and cancellation are
// rethrown after the loop (the lowest failing atom first). The batch must have
// passed a check of its offsets.
template <class Body>
void parallel_atoms(const StructureBatch& batch, int num_threads, ComputeControl* control,
                    Body&& body) {
    const std::int64_t n_structures = batch.n_structures;
    if (n_structures <= 0) return;
    const std::int64_t* offsets = batch.offsets;
    std::unique_ptr<std::atomic<std::int64_t>[]> remaining(
        new std::atomic<std::int64_t>[static_cast<std::size_t>(n_structures)]);
    for (std::int64_t s = 0; s < n_structures; ++s)
        remaining[s].store(offsets[s + 1] - offsets[s], std::memory_order_relaxed);
    const std::int64_t first = offsets[0];
    parallel_units(offsets[n_structures] - first, num_threads, control, false,
                   [&](std::int64_t unit) {
                       const std::int64_t t = first + unit;
                       // The last structure starting at or before t: the one holding it.
                       const std::int64_t s =
                           (std::upper_bound(offsets, offsets + n_structures + 1, t) - offsets) - 1;
                       body(t, s);
                       if (remaining[s].fetch_sub(1, std::memory_order_relaxed) == 1)
                           count_completed(control);
                   })
        .rethrow(control);
    for (std::int64_t s = 0; s < n_structures; ++s)
        if (offsets[s + 1] == offsets[s]) count_completed(control);
}

}  // namespace korvane
