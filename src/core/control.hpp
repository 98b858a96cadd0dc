#pragma once
// Progress-and-cancellation token shared by a caller and a running computation.

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace korvane {

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// A cancel is recorded as a count that nothing lowers; a reset only notes how
// many cancels it has seen. The control is pending while cancels were issued
// after its last reset.
//
// A call works on its own handle of the caller's control (the constructor
// from a control): progress goes to the caller's control, and once the call
// has reset it, the call is cancelled by every cancel issued after its own
// reset, whatever later resets by other calls on the same control clear.
class ComputeControl {
public:
    ComputeControl() = default;
    explicit ComputeControl(ComputeControl& caller)
        : owner_(caller.owner_),
          cleared_(caller.owner_->cleared_.load(std::memory_order_relaxed)) {}
    ComputeControl(const ComputeControl&) = delete;
    ComputeControl& operator=(const ComputeControl&) = delete;

    // Clears the cancels issued so far, sets `completed` to 0 and `total`;
    // returns the count of cancels issued up to then, all of which it clears.
    std::int64_t reset(std::int64_t total) {
        if (owner_ != this) {
            const std::int64_t seen = owner_->reset(total);
            cleared_.store(seen, std::memory_order_relaxed);
            return seen;
        }
        const std::int64_t seen = cancels_.load(std::memory_order_relaxed);
        // Two resets at once: the control keeps the later count.
        std::int64_t cleared = cleared_.load(std::memory_order_relaxed);
        while (cleared < seen &&
               !cleared_.compare_exchange_weak(cleared, seen, std::memory_order_relaxed)) {
        }
        completed_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
        return seen;
    }
    void cancel() { owner_->cancels_.fetch_add(1, std::memory_order_relaxed); }
    bool cancelled() const {
        return owner_->cancels_.load(std::memory_order_relaxed) >
               cleared_.load(std::memory_order_relaxed);
    }
    std::int64_t completed() const { return owner_->completed_.load(std::memory_order_relaxed); }
    std::int64_t total() const { return owner_->total_.load(std::memory_order_relaxed); }
    void add_completed() { owner_->completed_.fetch_add(1, std::memory_order_relaxed); }

private:
    ComputeControl* owner_ = this;           // the control whose counters these are
    std::atomic<std::int64_t> cancels_{0};   // cancels issued (owner only)
    std::atomic<std::int64_t> cleared_{0};   // cancels cleared by the last reset seen here
    std::atomic<std::int64_t> completed_{0};
    std::atomic<std::int64_t> total_{0};
};

// An absent token is never cancelled and counts nothing.
inline bool is_cancelled(const ComputeControl* control) {
    return control != nullptr && control->cancelled();
}
inline void count_completed(ComputeControl* control) {
    if (control != nullptr) control->add_completed();
}
inline void throw_if_cancelled(const ComputeControl* control) {
    if (is_cancelled(control)) throw CancelledError();
}

}  // namespace korvane
