#pragma once
// A cancel poll for the inner loops over one atom's neighbours and pairs: an
// atom of a tiny cell can have millions of neighbours, so its loops run for
// seconds or minutes between two polls of the atom loop. Reading the flag
// once every kCancelPollSteps steps keeps the cost of the poll below that of
// any loop body.

#include <cstdint>

#include "core/control.hpp"

namespace korvane {

inline constexpr std::uint32_t kCancelPollSteps = 1024;

class CancelPoll {
public:
    explicit CancelPoll(const ComputeControl* control) : control_(control) {}

    // Throws CancelledError at every kCancelPollSteps-th step when the control
    // is cancelled. Inside an atom, a structure or a unit of parallel_units the
    // throw is recorded as a skipped unit.
    void step() { steps(1); }
    // As step(), for a loop body that itself costs about `n` steps.
    void steps(std::uint32_t n) {
        count_ += n;
        if (count_ < kCancelPollSteps) return;
        count_ = 0;
        throw_if_cancelled(control_);
    }

private:
    const ComputeControl* control_;
    std::uint32_t count_ = 0;
};

}  // namespace korvane
