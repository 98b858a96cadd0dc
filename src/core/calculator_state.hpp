#pragma once
// Serialises the calls of one calculator and carries its closed flag.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvane {

class CalculatorState {
public:
    // Closing does not take the mutex: a running call finishes, later calls fail.
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Takes compute_mutex and refuses a closed calculator with
    // std::runtime_error(closed_message). Families differ in whether the flag is
    // tested before or after the mutex is taken.
    std::unique_lock<std::mutex> lock_open(const std::string& closed_message,
                                           bool test_before_lock) {
        if (test_before_lock && closed()) throw std::runtime_error(closed_message);
        std::unique_lock<std::mutex> lock(compute_mutex_);
        if (!test_before_lock && closed()) throw std::runtime_error(closed_message);
        return lock;
    }

private:
    std::mutex compute_mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace korvane
