#pragma once
// The loop over the centre atoms of a batch shared by the Featomic functions.

#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/parallel.hpp"

namespace korvane {

// Runs body(i) for every atom i of the batch. Several structures share the
// threads among themselves, each structure's atoms then running in order on its
// thread; a batch of one structure shares its atoms. The cancel flag is read
// before every atom; a structure counts once all its atoms are done, and one
// that skipped an atom is not counted and makes the loop raise CancelledError.
// Scratch of the body is best kept in a PerThread built with `num_threads`.
template <class Body>
void featomic_atom_loop(const StructureBatch& batch, int num_threads, ComputeControl& control,
                        Body&& body) {
    parallel_for(batch.n_structures, num_threads, &control, true, [&](std::int64_t s) {
        const std::int64_t begin = batch.offsets[s];
        parallel_for(batch.offsets[s + 1] - begin, num_threads, &control, false,
                     [&](std::int64_t a) { body(begin + a); });
    });
}

}  // namespace korvane
