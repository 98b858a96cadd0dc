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

#include "core/batch.hpp"
#include "core/control.hpp"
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
};

// The structure a hook works on.
struct StructureStep {
    std::int64_t index = 0;        // structure number in the batch
    const StructureBatch* view = nullptr;  // a batch holding this structure as structure 0
    std::int64_t first_atom = 0;   // batch index of its first atom
    std::int64_t n_atoms = 0;
    int threads = 1;               // threads its set-up may use (its neighbour search)
    bool atoms_parallel = false;   // its atoms are shared among the threads
};

namespace detail {

inline bool counts_after_failure(StructureCount rule) { return rule == StructureCount::kStarted; }

}  // namespace detail

// For every structure: state = begin(step, scratch), then atom(state,
// scratch.local(), step, i) for its atoms i = 0 .. n_atoms - 1 (atom
// view->offsets[0] + i of the view, first_atom + i of the batch), then,
// when no atom was skipped, end(state, step, scratch). begin and end of a lone
// structure run on the calling thread and may use every thread's copy of the
// scratch (in thread order); in a batch of several they run on the structure's
// thread, whose copy is scratch.local(). A lone structure's set-up gets
// num_threads, a structure of a batch one thread. Throws, after the loops, the
// first failure by structure (or atom) index, else CancelledError when a unit
// was skipped or cut short or the flag is set.
template <class Scratch, class Begin, class Atom, class End>
void run_structures(const StructureBatch& batch, int num_threads, ComputeControl* control,
                    StructureCount rule, const Scratch& prototype, Begin&& begin, Atom&& atom,
                    End&& end) {
    PerThread<Scratch> scratch(num_threads, prototype);
    const bool counting = rule != StructureCount::kNothing;
    if (batch.n_structures == 1) {
        throw_if_cancelled(control);
        StructureStep step{0, &batch, batch.offsets[0], batch.offsets[1] - batch.offsets[0],
                           num_threads, true};
        LoopOutcome outcome;
        try {
            auto state = begin(step, scratch);
            throw_if_cancelled(control);
            outcome = parallel_units(
                step.n_atoms, num_threads, control, false,
                [&](std::int64_t i) { atom(state, scratch.local(), step, i); });
            if (!outcome.error && !outcome.skipped) end(state, step, scratch);
        } catch (...) {
            if (detail::counts_after_failure(rule)) count_completed(control);
            throw;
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
            StructureStep step{s, &view, batch.offsets[s], local_offsets[1], 1, false};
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
            if (cut) cut_short.note();
            if (counting) count_completed(control);
        });
    outcome.rethrow(cut_short, control);
}

// The hook that does nothing after a structure.
struct NoStructureEnd {
    template <class State, class Scratch>
    void operator()(State&, const StructureStep&, PerThread<Scratch>&) const {}
};

// The scratch of calculators whose atoms keep their own.
struct NoScratch {};

}  // namespace korvane
