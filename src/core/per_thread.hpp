#pragma once
// Scratch for the threads of one parallel_units / parallel_for loop: one copy
// per thread of the team, made once before the loop.

#include <cstddef>
#include <vector>

#include <omp.h>

#include "core/parallel.hpp"

namespace korvane {

// Built on the thread that starts the loop, with the loop's num_threads. A loop
// started from inside another parallel region runs inline on that thread, so
// one copy serves it; otherwise the team has at most resolve_thread_count
// threads and each thread takes the copy of its number.
template <class T>
class PerThread {
public:
    PerThread(int num_threads, const T& prototype)
        : nested_(omp_in_parallel() != 0),
          items_(static_cast<std::size_t>(nested_ ? 1 : resolve_thread_count(num_threads)),
                 prototype) {}

    // The calling thread's copy; call it only inside the loop's body.
    T& local() { return items_[nested_ ? 0 : static_cast<std::size_t>(omp_get_thread_num())]; }

    // Every copy, in thread order; use them only outside the loop.
    std::size_t size() const { return items_.size(); }
    T& operator[](std::size_t thread) { return items_[thread]; }

private:
    bool nested_;
    std::vector<T> items_;
};

// Scratch of the calling thread kept between units, loops and calls; whoever
// takes it reinitialises what it uses.
template <class T>
T& thread_scratch() {
    static thread_local T scratch;
    return scratch;
}

}  // namespace korvane
