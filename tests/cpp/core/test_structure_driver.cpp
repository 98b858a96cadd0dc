/*
 * Tests run_structures, which walks a batch structure by structure: a begin hook per structure
 * returns that structure's value, an atom hook runs per atom with a per-thread scratch value, and
 * an end hook runs once a structure's atoms are done. Sizes builds a batch from a list of
 * structure sizes, and Recorder logs which structure and thread ran each atom along with the steps
 * its begin hook saw. The tests cover how work is spread (whole structures across threads, or a
 * lone structure's atoms across threads), how cancels and thrown errors end the call, and how each
 * StructureCount rule decides what ComputeControl::completed reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <omp.h>

#include "core/structure_driver.hpp"

using namespace korvane;

namespace {

// A batch of the given structure sizes; only offsets and atom counts are read.
struct Sizes {
    // Starts with the leading 0, so offsets[s] to offsets[s + 1] is structure s and offsets.size()
    // is one more than the structure count.
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;

    explicit Sizes(std::vector<std::int64_t> sizes) {
        for (const std::int64_t n : sizes) offsets.push_back(offsets.back() + n);
        // The + 1 keeps each vector nonempty, so data() points at storage even for a batch of no
        // atoms or no structures; every atomic number is 1.
        numbers.assign(static_cast<std::size_t>(offsets.back()) + 1, 1);
        positions.assign(3 * numbers.size(), 0.0);
        cells.assign(9 * (sizes.size() + 1), 0.0);
        pbc.assign(3 * (sizes.size() + 1), 1);
    }
    // The structure count is offsets.size() - 1 because of the leading 0; the batch only points
    // into this Sizes, which must outlive it.
    StructureBatch batch() const {
        return StructureBatch{numbers.data(), positions.data(), cells.data(), pbc.data(),
                              offsets.data(), static_cast<std::int64_t>(offsets.size()) - 1,
                              offsets.back()};
    }
};

// Runs the driver recording, per batch atom, the structure and the thread that
// ran it; begin and end record the structure step they were given.
struct Recorder {
    // Indexed by batch atom and reset to -1 by run, so an atom no hook reached still reads -1.
    std::vector<std::int64_t> structure_of;
    std::vector<int> thread_of;
    std::vector<StructureStep> begins;      // view pointers are not kept valid
    std::vector<std::int64_t> view_offsets;  // offsets[0], offsets[1] of each begin's view
    std::vector<std::int64_t> ends;
    // Time each atom takes: long enough, and the idle threads take their
    // share of the atoms before the first thread is through them.
    std::chrono::microseconds atom_time{0};

    // Begin returns step.index, so the s the atom and end hooks receive is the structure's index.
    // begins, view_offsets and ends are appended under one named critical section because several
    // threads can run begin and end hooks at once; they are not cleared between runs.
    void run(const StructureBatch& batch, int threads, ComputeControl* control,
             StructureCount rule) {
        structure_of.assign(static_cast<std::size_t>(batch.n_atoms), -1);
        thread_of.assign(static_cast<std::size_t>(batch.n_atoms), -1);
        run_structures(
            batch, threads, control, rule, 0,
            [&](const StructureStep& step, PerThread<int>&) {
#pragma omp critical(test_structure_driver)
                {
                    begins.push_back(step);
                    // The view's offsets are read inside the begin hook, while the view can still
                    // be reached; the first test checks they run from 0 to n_atoms.
                    view_offsets.push_back(step.view->offsets[0]);
                    view_offsets.push_back(step.view->offsets[1]);
                }
                return step.index;
            },
            [&](std::int64_t s, int&, const StructureStep& step, std::int64_t i) {
                // step.first_atom + i turns the atom's index within its structure into its batch
                // index; each atom writes its own element, so no lock is needed.
                structure_of[static_cast<std::size_t>(step.first_atom + i)] = s;
                thread_of[static_cast<std::size_t>(step.first_atom + i)] = omp_get_thread_num();
                if (atom_time.count() > 0) std::this_thread::sleep_for(atom_time);
            },
            [&](std::int64_t s, const StructureStep&, PerThread<int>&) {
#pragma omp critical(test_structure_driver)
                ends.push_back(s);
            });
    }
};

}  // namespace

TEST(StructureDriver, BatchRunsEveryAtomOnceOnItsStructuresThread) {
    // Sizes 3, 0, 5, 2, 4 give offsets 0, 3, 3, 8, 10, 14; structure 1 owns no atoms, so no
    // element of structure_of is 1, yet it still gets a begin and an end.
    const Sizes sizes({3, 0, 5, 2, 4});
    for (int threads : {1, 3, 8}) {
        Recorder r;
        ComputeControl control;
        r.run(sizes.batch(), threads, &control, StructureCount::kFinished);
        EXPECT_EQ(r.structure_of,
                  (std::vector<std::int64_t>{0, 0, 0, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4}));
        // Every atom of a structure must report the thread of the structure's first atom; the
        // inner loop is empty for structure 1.
        for (std::size_t s = 0; s + 1 < sizes.offsets.size(); ++s)
            for (std::int64_t t = sizes.offsets[s]; t < sizes.offsets[s + 1]; ++t)
                EXPECT_EQ(r.thread_of[t], r.thread_of[sizes.offsets[s]]);
        EXPECT_EQ(r.begins.size(), 5u);
        // End hooks on several threads can finish in any order, so the indices are compared as a
        // set.
        EXPECT_EQ(std::set<std::int64_t>(r.ends.begin(), r.ends.end()),
                  (std::set<std::int64_t>{0, 1, 2, 3, 4}));
        // With several structures each runs whole on one thread: atoms_parallel false, threads 1,
        // a view whose offsets run from 0 to the structure's n_atoms, and first_atom equal to its
        // batch offset.
        for (std::size_t k = 0; k < r.begins.size(); ++k) {
            const StructureStep& step = r.begins[k];
            EXPECT_FALSE(step.atoms_parallel);
            EXPECT_EQ(step.threads, 1);
            EXPECT_EQ(r.view_offsets[2 * k], 0);
            EXPECT_EQ(r.view_offsets[2 * k + 1], step.n_atoms);
            EXPECT_EQ(step.first_atom, sizes.offsets[static_cast<std::size_t>(step.index)]);
        }
        // Under kFinished all five count, the empty one included.
        EXPECT_EQ(control.completed(), 5);
    }
}

TEST(StructureDriver, LoneStructureSharesItsAtomsAmongTheThreads) {
    const Sizes sizes({64});
    Recorder r;
    ComputeControl control;
    const StructureBatch batch = sizes.batch();
    r.atom_time = std::chrono::microseconds(2000);
    r.run(batch, 4, &control, StructureCount::kFinished);
    // A single structure with 4 threads is split over its atoms: atoms_parallel true, threads 4,
    // and the view is the caller's own batch object.
    ASSERT_EQ(r.begins.size(), 1u);
    EXPECT_TRUE(r.begins[0].atoms_parallel);
    EXPECT_EQ(r.begins[0].threads, 4);
    EXPECT_EQ(r.begins[0].view, &batch);  // the batch itself, not a copy
    EXPECT_EQ(r.structure_of, std::vector<std::int64_t>(64, 0));
    // More than one thread is demanded only when more than one processor exists, since on one core
    // every atom may land on the same thread.
    if (std::min(4, omp_get_num_procs()) > 1) {
        EXPECT_GT(std::set<int>(r.thread_of.begin(), r.thread_of.end()).size(), 1u);
    }
    EXPECT_EQ(r.ends, std::vector<std::int64_t>{0});
    EXPECT_EQ(control.completed(), 1);
}

TEST(StructureDriver, EachThreadHasItsOwnScratch) {
    const Sizes sizes({200});
    std::atomic<int> shared{0};
    // The scratch start value is an empty vector; each thread gets its own copy, passed to the
    // atom hook, and the end hook receives all copies through PerThread. A null control and
    // kNothing are accepted.
    run_structures(
        sizes.batch(), 4, nullptr, StructureCount::kNothing, std::vector<int>(),
        [](const StructureStep&, PerThread<std::vector<int>>&) { return 0; },
        [&](int, std::vector<int>& own, const StructureStep&, std::int64_t i) {
            own.push_back(static_cast<int>(i));
            // The atomic counter shows 200 atom calls in total across all threads.
            shared.fetch_add(1);
        },
        [](int, const StructureStep&, PerThread<std::vector<int>>& all) {
            // Every atom in exactly one copy, each copy in ascending order.
            std::vector<int> joined;
            for (std::size_t t = 0; t < all.size(); ++t) {
                EXPECT_TRUE(std::is_sorted(all[t].begin(), all[t].end()));
                joined.insert(joined.end(), all[t].begin(), all[t].end());
            }
            std::sort(joined.begin(), joined.end());
            std::vector<int> expected(200);
            for (int i = 0; i < 200; ++i) expected[static_cast<std::size_t>(i)] = i;
            EXPECT_EQ(joined, expected);
        });
    EXPECT_EQ(shared.load(), 200);
}

TEST(StructureDriver, CancelledBeforehandSkipsEverythingAndCountsNothing) {
    // A control cancelled before the call stops it ahead of every begin hook, for one structure or
    // several and under each of three rules, and leaves completed at 0.
    for (const auto& sizes : {Sizes({4}), Sizes({2, 3, 1})}) {
        for (StructureCount rule : {StructureCount::kFinished, StructureCount::kStarted,
                                    StructureCount::kFinishedUncancelledLone}) {
            Recorder r;
            ComputeControl control;
            control.cancel();
            EXPECT_THROW(r.run(sizes.batch(), 3, &control, rule), CancelledError);
            EXPECT_TRUE(r.begins.empty());
            EXPECT_EQ(control.completed(), 0);
        }
    }
}

// A cancel during the atoms of a structure: the rule decides whether it counts,
// and the call raises CancelledError even when the flag is cleared before the end.
TEST(StructureDriver, CancelDuringTheAtomsCountsByTheRule) {
    struct Case {
        std::vector<std::int64_t> sizes;
        StructureCount rule;
        std::int64_t counted;
    };
    // One thread, cancel raised during atom 2 of structure 0: atoms 0 to 2 run and nothing after,
    // so ran is 3 and structure 1 never starts. kFinished and kStarted count the cut-short lone
    // structure, kFinishedUncancelledLone does not, kNothing never counts; with two structures
    // kFinishedUncancelledLone counts the cut-short structure 0, and kStarted counts only it,
    // since structure 1 never began.
    for (const Case& c : {Case{{6}, StructureCount::kFinished, 1},
                          Case{{6}, StructureCount::kStarted, 1},
                          Case{{6}, StructureCount::kFinishedUncancelledLone, 0},
                          Case{{6}, StructureCount::kNothing, 0},
                          Case{{6, 6}, StructureCount::kFinishedUncancelledLone, 1},
                          Case{{6, 6}, StructureCount::kStarted, 1}}) {
        const Sizes sizes(c.sizes);
        ComputeControl control;
        int ends = 0;
        std::int64_t ran = 0;
        EXPECT_THROW(
            run_structures(
                sizes.batch(), 1, &control, c.rule, 0,
                [](const StructureStep&, PerThread<int>&) { return 0; },
                [&](int, int&, const StructureStep&, std::int64_t i) {
                    ++ran;
                    // The hook itself finishes; atom 3 never runs, so the flag is checked before
                    // each further atom.
                    if (i == 2) control.cancel();
                },
                [&](int, const StructureStep&, PerThread<int>&) { ++ends; }),
            CancelledError);
        EXPECT_EQ(ran, 3);
        EXPECT_EQ(ends, 0);  // a structure cut short is not finished
        EXPECT_EQ(control.completed(), c.counted);
    }
}

TEST(StructureDriver, SetUpFailuresAndTheStartedRule) {
    const Sizes sizes({2, 2, 2});
    for (StructureCount rule : {StructureCount::kFinished, StructureCount::kStarted}) {
        ComputeControl control;
        try {
            // With 2 threads, begin throws for structures 1 and 2; whichever fails first in time,
            // the call rethrows the exception of the lowest structure index. kFinished counts only
            // structure 0, whose begin succeeded; kStarted counts all 3, so a structure whose
            // begin threw still counts as started.
            run_structures(
                sizes.batch(), 2, &control, rule, 0,
                [](const StructureStep& step, PerThread<int>&) {
                    if (step.index == 1) throw std::runtime_error("structure 1");
                    if (step.index == 2) throw std::invalid_argument("structure 2");
                    return 0;
                },
                [](int, int&, const StructureStep&, std::int64_t) {}, NoStructureEnd{});
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "structure 1");  // the lowest failing structure
        }
        EXPECT_EQ(control.completed(), rule == StructureCount::kStarted ? 3 : 1);
    }
    // A search cancelled in the set-up: not counted under the finished rule.
    ComputeControl control;
    // Only the begin hook throws CancelledError, the flag itself is never set; structure 1 is left
    // uncounted and completed still reaches 2, so the remaining structures run before the
    // exception is rethrown.
    EXPECT_THROW(run_structures(
                     sizes.batch(), 1, &control, StructureCount::kFinished, 0,
                     [](const StructureStep& step, PerThread<int>&) {
                         if (step.index == 1) throw CancelledError();
                         return 0;
                     },
                     [](int, int&, const StructureStep&, std::int64_t) {}, NoStructureEnd{}),
                 CancelledError);
    EXPECT_EQ(control.completed(), 2);
}

TEST(StructureDriver, EmptyBatchAndEmptyStructures) {
    const Sizes none({});
    Recorder r;
    ComputeControl control;
    // No structures: no begin, no end, nothing counted.
    r.run(none.batch(), 4, &control, StructureCount::kFinished);
    EXPECT_TRUE(r.begins.empty());
    EXPECT_EQ(control.completed(), 0);
    const Sizes empty({0});
    // The same Recorder and control are reused, so ends being {0} also shows the empty batch added
    // no end, and the count going from 0 to 1 is the lone empty structure counted under kStarted.
    r.run(empty.batch(), 4, &control, StructureCount::kStarted);
    EXPECT_EQ(r.ends, std::vector<std::int64_t>{0});
    EXPECT_EQ(control.completed(), 1);
}

// Structures of 3, 0, 5, 0, 0, 1 atoms: the empty ones show when each rule
// counts a structure with nothing to run.
const std::vector<std::int64_t> kMixedSizes{3, 0, 5, 0, 0, 1};

// Without a cancel every completed rule counts every structure; empty ones
// either as they come or after the whole batch.
TEST(StructureDriver, CompletedRulesCountEveryStructureOfASuccessfulBatch) {
    const Sizes sizes(kMixedSizes);
    // Threads 0 is passed as well, and the batch still runs to the end with all six structures
    // counted.
    for (int threads : {1, 3, 0}) {
        for (StructureCount rule :
             {StructureCount::kCompleted, StructureCount::kCompletedUncancelled,
              StructureCount::kCompletedEmptiesLast}) {
            ComputeControl control;
            std::int64_t seen_at_last_atom = -1;
            run_structures(
                sizes.batch(), threads, &control, rule, 0,
                [](const StructureStep&, PerThread<int>&) { return 0; },
                [&](int, int&, const StructureStep& step, std::int64_t) {
                    // Structure 5 has one atom, so this reads the count at the single moment that
                    // atom runs.
                    if (step.index == 5) seen_at_last_atom = control.completed();
                },
                NoStructureEnd{});
            EXPECT_EQ(control.completed(), 6);
            if (threads == 1) {
                // In order on one thread: structures 0 to 4 are done by then.
                const std::int64_t before = rule == StructureCount::kCompletedEmptiesLast ? 2 : 5;
                EXPECT_EQ(seen_at_last_atom, before);
            }
        }
    }
}

// A cancel in the middle of structure 2: it and everything after it is left
// uncounted, whatever the rule, and its end hook does not run.
TEST(StructureDriver, CompletedRulesLeaveAStructureCutShortUncounted) {
    struct Case {
        StructureCount rule;
        std::int64_t counted;
    };
    const Sizes sizes(kMixedSizes);
    // One thread, cancel at atom 1 of structure 2. kCompleted and kCompletedUncancelled count 0
    // and the empty 1; kCompletedEmptiesLast counts only 0, because its empties wait for the end
    // of a batch that is never reached; kFinished counts 3, taking the cut-short structure 2 too,
    // as it did for the lone structure above.
    for (const Case& c : {Case{StructureCount::kCompleted, 2},
                          Case{StructureCount::kCompletedUncancelled, 2},
                          Case{StructureCount::kCompletedEmptiesLast, 1},
                          Case{StructureCount::kFinished, 3}}) {
        ComputeControl control;
        std::vector<std::int64_t> ends;
        EXPECT_THROW(run_structures(
                         sizes.batch(), 1, &control, c.rule, 0,
                         [](const StructureStep&, PerThread<int>&) { return 0; },
                         [&](int, int&, const StructureStep& step, std::int64_t i) {
                             if (step.index == 2 && i == 1) control.cancel();
                         },
                         [&](int, const StructureStep& step, PerThread<int>&) {
                             ends.push_back(step.index);
                         }),
                     CancelledError);
        // End hooks ran for structures 0 and 1 but not for the interrupted 2.
        EXPECT_EQ(ends, (std::vector<std::int64_t>{0, 1}));
        EXPECT_EQ(control.completed(), c.counted);
    }
}

// A cancel during the last atom of a structure: every atom ran, so the plain
// rule counts it; the uncancelled rule does not. Both raise CancelledError.
TEST(StructureDriver, ACancelPendingAtTheEndSeparatesTheCompletedRules) {
    struct Case {
        std::vector<std::int64_t> sizes;
        StructureCount rule;
        std::int64_t counted;
    };
    // Cancel on atom 5, the last of structure 0, so every atom of it ran and its end hook fires,
    // yet the call still throws. kCompleted and kCompletedEmptiesLast count it;
    // kCompletedUncancelled drops it because the flag is set when it ends. In {6, 6} structure 1
    // never begins, so at most 1 counts.
    for (const Case& c : {Case{{6}, StructureCount::kCompleted, 1},
                          Case{{6}, StructureCount::kCompletedUncancelled, 0},
                          Case{{6}, StructureCount::kCompletedEmptiesLast, 1},
                          Case{{6, 6}, StructureCount::kCompleted, 1},
                          Case{{6, 6}, StructureCount::kCompletedUncancelled, 0}}) {
        const Sizes sizes(c.sizes);
        ComputeControl control;
        int ends = 0;
        EXPECT_THROW(run_structures(
                         sizes.batch(), 1, &control, c.rule, 0,
                         [](const StructureStep&, PerThread<int>&) { return 0; },
                         [&](int, int&, const StructureStep& step, std::int64_t i) {
                             if (step.index == 0 && i == 5) control.cancel();
                         },
                         [&](int, const StructureStep&, PerThread<int>&) { ++ends; }),
                     CancelledError);
        EXPECT_EQ(ends, 1);  // structure 0 ran all its atoms
        EXPECT_EQ(control.completed(), c.counted);
    }
}

TEST(StructureDriver, AFailingAtomLeavesTheEmptiesLastRuleCountingOnlyFinishedStructures) {
    const Sizes sizes(kMixedSizes);
    for (int threads : {1, 4}) {
        ComputeControl control;
        try {
            // Offsets are 0, 3, 3, 8, 8, 8, 9, so atom 4 lies in structure 2 and atom 8 is
            // structure 5's only atom; the out_of_range of the lower structure is rethrown. Only
            // structure 0 counts: the batch fails, so kCompletedEmptiesLast never counts the
            // empties 1, 3 and 4.
            run_structures(
                sizes.batch(), threads, &control, StructureCount::kCompletedEmptiesLast, 0,
                [](const StructureStep&, PerThread<int>&) { return 0; },
                [](int, int&, const StructureStep& step, std::int64_t i) {
                    if (step.first_atom + i == 4) throw std::out_of_range("four");
                    if (step.first_atom + i == 8) throw std::overflow_error("eight");
                },
                NoStructureEnd{});
            FAIL();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "four");  // the lowest failing structure
        }
        EXPECT_EQ(control.completed(), 1);  // structure 0 only; no empty one
    }
}

// Atoms adding into one sum: a lone structure keeps them in order on the
// calling thread, while its set-up is still given every thread.
TEST(StructureDriver, LoneStructureAtomsInOrder) {
    const Sizes sizes({64});
    ComputeControl control;
    std::vector<std::int64_t> order;
    std::vector<int> threads_seen;
    StructureStep seen;
    // DriverRules pairs a count rule with a LoneAtoms mode; under kInOrder the 64 atoms run in
    // index order on thread 0, while the begin hook still sees threads 4 with atoms_parallel
    // false.
    run_structures(
        sizes.batch(), 4, &control, DriverRules(StructureCount::kCompleted, LoneAtoms::kInOrder),
        0,
        [&](const StructureStep& step, PerThread<int>&) {
            seen = step;
            return 0;
        },
        [&](int, int&, const StructureStep&, std::int64_t i) {
            // Every atom runs on the calling thread, so these push_backs need no critical section.
            order.push_back(i);
            threads_seen.push_back(omp_get_thread_num());
        },
        NoStructureEnd{});
    std::vector<std::int64_t> expected(64);
    for (std::int64_t i = 0; i < 64; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(std::set<int>(threads_seen.begin(), threads_seen.end()), std::set<int>{0});
    EXPECT_FALSE(seen.atoms_parallel);
    EXPECT_EQ(seen.threads, 4);
    EXPECT_EQ(control.completed(), 1);
}

TEST(StructureDriver, LoneStructureAtomsInThreadBlocks) {
    const Sizes sizes({203});
    ComputeControl control;
    std::vector<int> thread_of(203, -1);
    StructureStep seen;
    // 203 is not a multiple of 4, so the blocks cannot all be the same size; the -1 fill catches
    // any atom left unrun.
    run_structures(
        sizes.batch(), 4, &control,
        DriverRules(StructureCount::kCompleted, LoneAtoms::kThreadBlocks), 0,
        [&](const StructureStep& step, PerThread<int>&) {
            seen = step;
            return 0;
        },
        [&](int, int&, const StructureStep&, std::int64_t i) {
            thread_of[static_cast<std::size_t>(i)] = omp_get_thread_num();
        },
        NoStructureEnd{});
    EXPECT_TRUE(seen.atoms_parallel);
    EXPECT_EQ(std::count(thread_of.begin(), thread_of.end(), -1), 0);
    // Each thread's atoms are one contiguous block, the blocks in thread order.
    EXPECT_TRUE(std::is_sorted(thread_of.begin(), thread_of.end()));
    // Several threads are demanded only when the machine has more than one processor.
    if (std::min(4, omp_get_num_procs()) > 1) {
        EXPECT_GT(std::set<int>(thread_of.begin(), thread_of.end()).size(), 1u);
    }
    EXPECT_EQ(control.completed(), 1);
}

// A lone structure may leave its atoms to its end hook, which then has every
// thread; in a batch of several the atoms run as usual, one by one.
TEST(StructureDriver, LoneStructureAtomsInTheEndHook) {
    for (const std::vector<std::int64_t>& sizes : {std::vector<std::int64_t>{40},
                                                   std::vector<std::int64_t>{5, 0, 7}}) {
        const Sizes batch(sizes);
        // {40} is a lone structure; {5, 0, 7} has three, with 12 atoms in all.
        const bool lone = sizes.size() == 1;
        ComputeControl control;
        std::atomic<int> atoms{0};
        std::vector<StructureStep> ends;
        std::vector<int> end_threads;
        // Under kInTheEnd the lone structure's atom hook never runs; its end hook gets all 40
        // atoms with atoms_in_end set, threads 4, and runs on thread 0 outside any parallel
        // region. In the three-structure batch the atom hook runs 12 times (5 + 0 + 7) with
        // atoms_in_end false.
        run_structures(
            batch.batch(), 4, &control,
            DriverRules(StructureCount::kCompleted, LoneAtoms::kInTheEnd), 0,
            [](const StructureStep&, PerThread<int>&) { return 0; },
            [&](int, int&, const StructureStep& step, std::int64_t) {
                EXPECT_FALSE(step.atoms_in_end);
                ++atoms;
            },
            [&](int, const StructureStep& step, PerThread<int>&) {
#pragma omp critical(test_structure_driver)
                {
                    ends.push_back(step);
                    // -1 marks a call made inside a parallel region; otherwise the thread number
                    // is stored.
                    end_threads.push_back(omp_in_parallel() ? -1 : omp_get_thread_num());
                }
            });
        EXPECT_EQ(atoms.load(), lone ? 0 : 12);
        ASSERT_EQ(ends.size(), sizes.size());
        if (lone) {
            EXPECT_TRUE(ends[0].atoms_in_end);
            EXPECT_FALSE(ends[0].atoms_parallel);
            EXPECT_EQ(ends[0].threads, 4);
            EXPECT_EQ(ends[0].n_atoms, 40);
            EXPECT_EQ(end_threads[0], 0);  // the calling thread, outside any region
        }
        // Each structure counts, the empty one included.
        EXPECT_EQ(control.completed(), static_cast<std::int64_t>(sizes.size()));
    }
}

// The end hook of a lone structure that meets a cancel or fails leaves it
// uncounted and makes the call raise.
TEST(StructureDriver, AnEndHookThatThrowsLeavesTheLoneStructureUncounted) {
    const Sizes sizes({16});
    ComputeControl control;
    // The end hook sets the flag and then throws CancelledError through throw_if_cancelled; under
    // kCompleted the lone structure stays uncounted.
    EXPECT_THROW(run_structures(
                     sizes.batch(), 4, &control,
                     DriverRules(StructureCount::kCompleted, LoneAtoms::kInTheEnd), 0,
                     [](const StructureStep&, PerThread<int>&) { return 0; },
                     [](int, int&, const StructureStep&, std::int64_t) {},
                     [&](int, const StructureStep&, PerThread<int>&) {
                         control.cancel();
                         throw_if_cancelled(&control);
                     }),
                 CancelledError);
    EXPECT_EQ(control.completed(), 0);
    ComputeControl fresh;
    // Here the end hook throws runtime_error, which reaches the caller as is, and kStarted counts
    // the structure because its begin ran.
    EXPECT_THROW(run_structures(
                     sizes.batch(), 4, &fresh,
                     DriverRules(StructureCount::kStarted, LoneAtoms::kInTheEnd), 0,
                     [](const StructureStep&, PerThread<int>&) { return 0; },
                     [](int, int&, const StructureStep&, std::int64_t) {},
                     [](int, const StructureStep&, PerThread<int>&) {
                         throw std::runtime_error("end");
                     }),
                 std::runtime_error);
    EXPECT_EQ(fresh.completed(), 1);  // the started rule counts it all the same
}

TEST(StructureDriver, EmptiesLastRuleOnALoneEmptyStructureAndNoStructures) {
    const Sizes empty({0});
    ComputeControl control;
    Recorder r;
    // A lone empty structure under kCompletedEmptiesLast is counted once the batch ends.
    r.run(empty.batch(), 4, &control, StructureCount::kCompletedEmptiesLast);
    EXPECT_EQ(control.completed(), 1);
    // No structures: nothing runs even when atoms are claimed.
    const std::int64_t offsets[1] = {0};
    StructureBatch none;
    // offsets holds only the leading 0, so no structure spans any of the 4 claimed atoms; 0
    // threads and a null control are passed.
    none.offsets = offsets;
    none.n_atoms = 4;
    int calls = 0;
    run_structures(
        none, 0, nullptr, StructureCount::kCompletedEmptiesLast, 0,
        [](const StructureStep&, PerThread<int>&) { return 0; },
        [&](int, int&, const StructureStep&, std::int64_t) { ++calls; }, NoStructureEnd{});
    EXPECT_EQ(calls, 0);
}
