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

class ComputeControl {
public:
    std::atomic<bool> cancel_requested{false};
    std::atomic<std::int64_t> completed_count{0};
    std::atomic<std::int64_t> total_count{0};

    void reset(std::int64_t total) {
        cancel_requested.store(false, std::memory_order_relaxed);
        completed_count.store(0, std::memory_order_relaxed);
        total_count.store(total, std::memory_order_relaxed);
    }
    void cancel() { cancel_requested.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancel_requested.load(std::memory_order_relaxed); }
    std::int64_t completed() const { return completed_count.load(std::memory_order_relaxed); }
    std::int64_t total() const { return total_count.load(std::memory_order_relaxed); }
    void add_completed() { completed_count.fetch_add(1, std::memory_order_relaxed); }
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
