#pragma once
// The driver of the per-atom calculators: a batch of one structure runs that
// structure's atoms on the threads; a batch of several runs the structures on
// the threads, each structure's atoms in order on its thread. The driver polls
// the cancel flag before every structure and every atom, remembers atoms
// skipped for a cancel (CutShort), gives every thread its own scratch
// (PerThread) and counts the structures by the calculator's rule.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"

namespace korvane {

// What counts as a finished unit of progress.
enum class StructureCount {
    // Nothing is counted.
    kNothing,
    // A structure counts when its atom loop has ended, also when a cancel made
    // it skip atoms; one whose set-up failed (a cancelled search) does not.
    kFinished,
    // As kFinished for a batch of several; a lone structure counts only when
    // no cancel is pending once it is done.
    kFinishedUncancelledLone,
    // A structure counts once it has started, also when its atoms were cut
    // short or its work failed.
    kStarted,
    // A structure counts when every one of its atoms ran; one that skipped an
    // atom for a cancel, or whose work failed, does not.
    kCompleted,
    // As kCompleted, and only when no cancel is pending once its atoms are
    // done; one that meets a pending cancel there makes the call raise
    // CancelledError.
    kCompletedUncancelled,
    // As kCompleted for a structure with atoms; structures without atoms count
    // together once the whole batch has succeeded.
    kCompletedEmptiesLast,
};

// How the atoms of a lone structure run.
enum class LoneAtoms {
    // Shared among the threads in small chunks.
    kOnTheThreads,
    // Shared among the threads in one contiguous block per thread: the atoms
    // add into per-thread partial sums that end combines in thread order, so
    // each thread's atoms must not depend on timing.
    kThreadBlocks,
    // In order on the calling thread: the atoms add into one sum whose order
    // is fixed. Its set-up still gets every thread.
    kInOrder,
    // Not one by one: the structure's end hook does its atoms' work and may
    // use every thread (for a sum it spreads over the threads in its own way).
    // Its set-up gets every thread too. A failure or CancelledError thrown by
    // the end hook leaves the structure uncounted.
    kInTheEnd,
};

// The rules of one run: the count, and how a lone structure's atoms run.
struct DriverRules {
    StructureCount count;
    LoneAtoms lone_atoms;
    // Implicit: a count rule alone keeps the lone structure's atoms on the threads.
    DriverRules(StructureCount count_rule, LoneAtoms lone = LoneAtoms::kOnTheThreads)
        : count(count_rule), lone_atoms(lone) {}
};

// The structure a hook works on.
struct StructureStep {
    std::int64_t index = 0;        // structure number in the batch
    const StructureBatch* view = nullptr;  // a batch holding this structure as structure 0
    std::int64_t first_atom = 0;   // batch index of its first atom
    std::int64_t n_atoms = 0;
    int threads = 1;               // threads its set-up may use (its neighbour search)
    bool atoms_parallel = false;   // its atoms are shared among the threads
    bool atoms_in_end = false;     // its end hook does its atoms' work (atom is not called)
};

namespace detail {

inline bool counts_after_failure(StructureCount rule) { return rule == StructureCount::kStarted; }

// Whether a structure counts only when all its atoms ran.
inline bool counts_completed(StructureCount rule) {
    return rule == StructureCount::kCompleted || rule == StructureCount::kCompletedUncancelled ||
           rule == StructureCount::kCompletedEmptiesLast;
}

inline void count_empty_structures(const StructureBatch& batch, ComputeControl* control) {
    for (std::int64_t s = 0; s < batch.n_structures; ++s)
        if (batch.offsets[s + 1] == batch.offsets[s]) count_completed(control);
}

}  // namespace detail

// For every structure: state = begin(step, scratch), then atom(state,
// scratch.local(), step, i) for its atoms i = 0 .. n_atoms - 1 (atom
// view->offsets[0] + i of the view, first_atom + i of the batch), then,
// when no atom was skipped, end(state, step, scratch). begin and end of a lone
// structure run on the calling thread and may use every thread's copy of the
// scratch (in thread order); in a batch of several they run on the structure's
// thread, whose copy is scratch.local(). A lone structure's set-up gets
// num_threads, a structure of a batch one thread; a lone structure's atoms run
// on the threads unless the rules keep them in order or leave them to its end
// hook. Throws, after the loops, the first failure by structure (or atom)
// index, else CancelledError when a unit was skipped or cut short or the flag
// is set.
template <class Scratch, class Begin, class Atom, class End>
void run_structures(const StructureBatch& batch, int num_threads, ComputeControl* control,
                    DriverRules rules, const Scratch& prototype, Begin&& begin, Atom&& atom,
                    End&& end) {
    const StructureCount rule = rules.count;
    PerThread<Scratch> scratch(num_threads, prototype);
    const bool counting = rule != StructureCount::kNothing;
    const bool completed_rule = detail::counts_completed(rule);
    if (batch.n_structures == 1) {
        throw_if_cancelled(control);
        const bool shared = rules.lone_atoms == LoneAtoms::kOnTheThreads ||
                            rules.lone_atoms == LoneAtoms::kThreadBlocks;
        const bool in_end = rules.lone_atoms == LoneAtoms::kInTheEnd;
        const Schedule schedule = rules.lone_atoms == LoneAtoms::kThreadBlocks
                                      ? Schedule::kBlocks
                                      : Schedule::kBalanced;
        StructureStep step{0, &batch, batch.offsets[0], batch.offsets[1] - batch.offsets[0],
                           num_threads, shared, in_end};
        LoopOutcome outcome;
        try {
            auto state = begin(step, scratch);
            throw_if_cancelled(control);
            if (!in_end)
                outcome = parallel_units(
                    step.n_atoms, shared ? num_threads : 1, control, false,
                    [&](std::int64_t i) { atom(state, scratch.local(), step, i); }, schedule);
            if (!outcome.error && !outcome.skipped) end(state, step, scratch);
        } catch (...) {
            if (detail::counts_after_failure(rule)) count_completed(control);
            throw;
        }
        if (completed_rule) {
            const bool ran_all = !outcome.error && !outcome.skipped;
            const bool pending = ran_all && rule == StructureCount::kCompletedUncancelled &&
                                 is_cancelled(control);
            if (ran_all && !pending &&
                (rule != StructureCount::kCompletedEmptiesLast || step.n_atoms > 0))
                count_completed(control);
            if (pending) throw CancelledError();
            outcome.rethrow(control);
            if (rule == StructureCount::kCompletedEmptiesLast)
                detail::count_empty_structures(batch, control);
            return;
        }
        const bool counted =
            rule == StructureCount::kStarted ||
            (counting && !outcome.error &&
             (rule != StructureCount::kFinishedUncancelledLone || !is_cancelled(control)));
        if (counted) count_completed(control);
        outcome.rethrow(control);
        return;
    }
    CutShort cut_short;
    const LoopOutcome outcome =
        parallel_units(batch.n_structures, num_threads, control, false, [&](std::int64_t s) {
            std::array<std::int64_t, 2> local_offsets{};
            const StructureBatch view = single_structure_view(batch, s, local_offsets);
            StructureStep step{s, &view, batch.offsets[s], local_offsets[1], 1, false, false};
            bool cut = false;
            try {
                auto state = begin(step, scratch);
                Scratch& local = scratch.local();
                for (std::int64_t i = 0; i < step.n_atoms; ++i) {
                    if (is_cancelled(control)) {
                        cut = true;
                        break;
                    }
                    atom(state, local, step, i);
                }
                if (!cut) end(state, step, scratch);
            } catch (...) {
                if (detail::counts_after_failure(rule)) count_completed(control);
                throw;
            }
            if (!cut && rule == StructureCount::kCompletedUncancelled && is_cancelled(control))
                cut = true;
            if (cut) cut_short.note();
            const bool counted =
                counting && !(completed_rule && cut) &&
                !(rule == StructureCount::kCompletedEmptiesLast && step.n_atoms == 0);
            if (counted) count_completed(control);
        });
    outcome.rethrow(cut_short, control);
    if (rule == StructureCount::kCompletedEmptiesLast)
        detail::count_empty_structures(batch, control);
}

// The hook that does nothing after a structure.
struct NoStructureEnd {
    template <class State, class Scratch>
    void operator()(State&, const StructureStep&, PerThread<Scratch>&) const {}
};

// The scratch of calculators whose atoms keep their own.
struct NoScratch {};

// What the atoms of one structure share in a calculator whose set-up is a
// neighbour search: the search each atom asks for its row, and the species
// position of every atom.
struct StructureNeighbors {
    StructureSearch search;
    std::vector<std::int64_t> atom_species;
};

// The scratch of a worker whose atoms read their own neighbour rows: the
// kernel's, and the row of the atom it works on.
template <class Kernel>
struct RowWorker {
    Kernel kernel;
    NeighborList row;
};

// The search of a step's structure, checked as build_neighbor_list checks it.
// Like that search it polls the control and throws CancelledError when it is
// cancelled and the structure has atoms, so a structure that meets a cancel
// while it is set up is not counted as one whose atoms ran.
inline StructureSearch structure_search(const StructureStep& step, double cutoff,
                                        ComputeControl* control) {
    StructureSearch search(*step.view, cutoff, step.threads, control);
    if (step.n_atoms > 0) throw_if_cancelled(control);
    return search;
}

// The search of a step's structure in a batch that check_neighbor_search has
// passed, set up without checks.
inline StructureSearch batch_structure_search(const StructureStep& step, double cutoff,
                                              ComputeControl* control) {
    return StructureSearch(*step.view, cutoff, control, step.threads, false);
}

}  // namespace korvane
