/*
 * Checks parallel_atoms, which walks every atom of a batch described only by offsets and calls
 * back with the atom index and the index of the structure holding it, on one thread and on
 * several. Finished structures are tallied on an optional ComputeControl. A throwing callback
 * surfaces the exception of the lowest failing atom, and a cancel raised inside the loop becomes a
 * CancelledError once the loop ends. The last test checks that PerThread gives each thread of a
 * team its own copy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "core/atom_loop.hpp"
#include "core/per_thread.hpp"

using namespace korvane;

namespace {

// Structures of 3, 0, 5, 0, 0, 1 atoms.
const std::vector<std::int64_t> kOffsets{0, 3, 3, 8, 8, 8, 9};
// Expected structure of atoms 0 to 8, read from kOffsets: atom 3 falls in [3, 8), the range of
// structure 2, and atom 8 falls in [8, 9), the range of structure 5.
const std::vector<std::int64_t> kStructureOfAtom{0, 0, 0, 2, 2, 2, 2, 2, 5};

// Sets only the offsets and the two counts: 6 structures (seven offsets less one) and 9 atoms, the
// last offset.
StructureBatch offsets_only() {
    StructureBatch batch;
    batch.offsets = kOffsets.data();
    batch.n_structures = static_cast<std::int64_t>(kOffsets.size()) - 1;
    batch.n_atoms = kOffsets.back();
    return batch;
}

}  // namespace

TEST(ParallelAtoms, EveryAtomOnceWithItsStructureAndStructuresCounted) {
    for (int threads : {1, 3, 0}) {
        ComputeControl control;
        control.reset(6);
        // Starting at -1 means an atom that is never visited cannot match kStructureOfAtom.
        std::vector<std::int64_t> seen(9, -1);
        std::vector<int> hits(9, 0);
        parallel_atoms(offsets_only(), threads, &control, [&](std::int64_t t, std::int64_t s) {
            seen[static_cast<std::size_t>(t)] = s;
            ++hits[static_cast<std::size_t>(t)];
        });
        EXPECT_EQ(seen, kStructureOfAtom);
        for (int h : hits) EXPECT_EQ(h, 1);
        // A full run counts all six structures, the three empty ones included.
        EXPECT_EQ(control.completed(), 6);
    }
}

TEST(ParallelAtoms, NoStructuresRunsNothing) {
    const std::int64_t offsets[1] = {0};
    StructureBatch batch;
    batch.offsets = offsets;
    batch.n_atoms = 4;  // accepted with no structures: no atom belongs to one
    int calls = 0;
    parallel_atoms(batch, 0, nullptr, [&](std::int64_t, std::int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// Atoms 4 and 8 both throw. On four threads atom 8 may fail first in time, yet the test expects
// the out_of_range of the lower index.
TEST(ParallelAtoms, LowestFailingAtomIsRethrownAndNothingMoreCounted) {
    for (int threads : {1, 4}) {
        ComputeControl control;
        try {
            parallel_atoms(offsets_only(), threads, &control, [&](std::int64_t t, std::int64_t) {
                if (t == 4) throw std::out_of_range("four");
                if (t == 8) throw std::overflow_error("eight");
            });
            FAIL();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "four");
        }
        EXPECT_EQ(control.completed(), 1);  // only structure 0 finished
    }
}

TEST(ParallelAtoms, CancelInsideTheLoopThrowsAfterIt) {
    for (int threads : {1, 4}) {
        ComputeControl control;
        EXPECT_THROW(parallel_atoms(offsets_only(), threads, &control,
                                    [&](std::int64_t t, std::int64_t) {
                                        if (t == 8) control.cancel();
                                    }),
                     CancelledError);
        // At most the three structures with atoms; the empty ones are not counted.
        EXPECT_LE(control.completed(), 3);
    }
}

TEST(PerThread, EachThreadOfTheTeamHasItsOwnCopy) {
    PerThread<int> owner(0, -1);  // the thread that first took the copy
    std::atomic<int> foreign{0};
    parallel_for(400, 0, nullptr, false, [&](std::int64_t) {
        int& mine = owner.local();
        // The first index a thread runs stores that thread's number in its copy, so any later
        // mismatch means two threads shared one copy.
        if (mine == -1) mine = omp_get_thread_num();
        if (mine != omp_get_thread_num()) foreign.fetch_add(1);
    });
    EXPECT_EQ(foreign.load(), 0);
    // Inside another region the loop runs inline: one copy serves it.
#pragma omp parallel num_threads(2)
    {
        // Declared inside the region, so each of the two outer threads counts into an object of
        // its own.
        PerThread<int> inner(0, 0);
        parallel_for(10, 0, nullptr, false, [&](std::int64_t) { ++inner.local(); });
        EXPECT_EQ(inner.local(), 10);
    }
}
