#pragma once
// The one parallel loop used by every kernel: units handed out in small
// chunks (or, on request, one static block per thread), cancellation polled
// before each unit, skipped units remembered locally, no exception leaving the
// region (the first failure by unit index is rethrown after it).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>

#include <omp.h>

#include "core/control.hpp"

namespace korvane {

// Below 1: as many threads as the OpenMP runtime offers. Every request is capped
// at the processors the runtime reports: a huge team makes the runtime itself
// crash or abort, and rows do not depend on the team size.
inline int resolve_thread_count(int num_threads) {
    const int processors = std::max(1, omp_get_num_procs());
    const int requested = num_threads > 0 ? num_threads : omp_get_max_threads();
    return std::clamp(requested, 1, processors);
}

// Units that finish early for a cancel but still count as done note it here, so
// that the loop's outcome raises CancelledError even when the flag is cleared
// (a reset from another thread) before the loop ends.
class CutShort {
public:
    void note() { seen_.store(true, std::memory_order_relaxed); }
    bool seen() const { return seen_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> seen_{false};
};

// Result of a loop whose errors have not been rethrown yet.
struct LoopOutcome {
    bool skipped = false;                 // a unit met the cancel flag
    std::int64_t failed_unit = std::numeric_limits<std::int64_t>::max();
    std::exception_ptr error;             // failure of the lowest failed unit

    // Rethrows the recorded failure, else CancelledError if a unit was skipped
    // or cut short, or the control (when given) is cancelled now: no partial
    // result survives a cancel that came while the last units ran.
    void rethrow(const CutShort& cut_short, const ComputeControl* control) const {
        if (error) std::rethrow_exception(error);
        if (skipped || cut_short.seen() || is_cancelled(control)) throw CancelledError();
    }
    void rethrow(const ComputeControl* control = nullptr) const { rethrow(CutShort{}, control); }
};

namespace detail {
template <class Body>
inline void run_unit(std::int64_t i, ComputeControl* control, bool count_progress, Body& body,
                     bool& skipped, std::int64_t& failed_unit, std::exception_ptr& error) {
    if (is_cancelled(control)) {
        skipped = true;
        return;
    }
    try {
        body(i);
        if (count_progress) count_completed(control);
    } catch (const CancelledError&) {
        skipped = true;
    } catch (...) {
        if (i < failed_unit) {
            failed_unit = i;
            error = std::current_exception();
        }
    }
}
}  // namespace detail

// How the units of a loop are shared among the threads.
enum class Schedule {
    // In chunks of about n / (16 x threads) units, taken by whichever thread is
    // free: a thread slowed by another job on its core holds back only its
    // current chunk. For units whose results do not depend on the thread that
    // runs them.
    kBalanced,
    // One contiguous block of units per thread, in thread order, the same for
    // a given team size: for per-thread partial sums combined in thread order.
    kBlocks,
};

// Runs body(i) for i in [0, n). One thread (or a call from inside another
// parallel region) runs the units inline on the calling thread. A CancelledError
// thrown by the body marks its unit as skipped; it is not counted.
template <class Body>
LoopOutcome parallel_units(std::int64_t n, int num_threads, ComputeControl* control,
                           bool count_progress, Body&& body,
                           Schedule schedule = Schedule::kBalanced) {
    LoopOutcome outcome;
    const int threads = resolve_thread_count(num_threads);
    if (threads == 1 || n <= 1 || omp_in_parallel()) {
        for (std::int64_t i = 0; i < n; ++i)
            detail::run_unit(i, control, count_progress, body, outcome.skipped,
                             outcome.failed_unit, outcome.error);
        return outcome;
    }
    const std::int64_t chunk = std::max<std::int64_t>(1, n / (16 * std::int64_t{threads}));
#pragma omp parallel num_threads(threads)
    {
        bool skipped = false;
        std::int64_t failed_unit = std::numeric_limits<std::int64_t>::max();
        std::exception_ptr error;
        if (schedule == Schedule::kBlocks) {
#pragma omp for schedule(static) nowait
            for (std::int64_t i = 0; i < n; ++i)
                detail::run_unit(i, control, count_progress, body, skipped, failed_unit, error);
        } else {
#pragma omp for schedule(dynamic, chunk) nowait
            for (std::int64_t i = 0; i < n; ++i)
                detail::run_unit(i, control, count_progress, body, skipped, failed_unit, error);
        }
#pragma omp critical(korvane_loop_outcome)
        {
            outcome.skipped = outcome.skipped || skipped;
            if (error && failed_unit < outcome.failed_unit) {
                outcome.failed_unit = failed_unit;
                outcome.error = error;
            }
        }
    }
    return outcome;
}

// parallel_units followed by the rethrow of its outcome against the control.
template <class Body>
void parallel_for(std::int64_t n, int num_threads, ComputeControl* control, bool count_progress,
                  Body&& body) {
    parallel_units(n, num_threads, control, count_progress, body).rethrow(control);
}

// Zeroes `count` doubles on up to num_threads threads (below 1: all that the
// runtime offers), 1 MiB per unit: a large result is mostly fresh pages, and
// clearing them on one thread would hold back the parallel kernels. The
// control is polled before each unit; a cancel skips the rest of the fill and
// throws CancelledError once the loop has ended.
inline void zero_result(double* data, std::int64_t count, int num_threads,
                        ComputeControl* control) {
    constexpr std::int64_t kChunk = std::int64_t{1} << 17;  // 1 MiB of doubles
    if (data == nullptr || count <= 0) return;
    const std::int64_t chunks = (count + kChunk - 1) / kChunk;
    parallel_units(chunks, chunks < 4 ? 1 : num_threads, control, false, [&](std::int64_t c) {
        const std::int64_t begin = c * kChunk;
        const std::int64_t n = std::min(kChunk, count - begin);
        std::memset(data + begin, 0, static_cast<std::size_t>(n) * sizeof(double));
    }).rethrow(control);
}

// The start of the work of an entry point that resets its control: the reset
// (when there is a control), then the zeroing of the result. Nothing slow comes
// before the reset, so a cancel that arrives while the result is cleared stops
// the call instead of being cleared by the reset.
inline void reset_then_zero(ComputeControl* control, std::int64_t total, double* data,
                            std::int64_t count, int num_threads) {
    if (control != nullptr) control->reset(total);
    zero_result(data, count, num_threads, control);
}

}  // namespace korvane
