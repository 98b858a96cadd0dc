#pragma once
// Scratch for the threads of one parallel_units / parallel_for loop: one copy
// per thread of the team, made by that thread when it first asks for it.

#include <cstddef>
#include <optional>
#include <vector>

#include <omp.h>

#include "core/parallel.hpp"

namespace korvane {

// Built on the thread that starts the loop, with the loop's num_threads. A loop
// started from inside another parallel region runs inline on that thread, so
// one copy serves it; otherwise the team has at most resolve_thread_count
// threads and each thread takes the copy of its number. Each copy is made
// from the prototype by the thread that first asks for it, so what the copy
// allocates comes from that thread's heap and lies apart from the other
// threads' copies: two threads writing their scratch do not share a cache
// line. The copies themselves sit on separate cache lines too.
template <class T>
class PerThread {
public:
    PerThread(int num_threads, const T& prototype)
        : nested_(omp_in_parallel() != 0),
          prototype_(prototype),
          slots_(static_cast<std::size_t>(nested_ ? 1 : resolve_thread_count(num_threads))) {}

    // The calling thread's copy; call it only inside the loop's body.
    T& local() { return (*this)[nested_ ? 0 : static_cast<std::size_t>(omp_get_thread_num())]; }

    // Every copy, in thread order; use them only outside the loop (a copy
    // not made yet is made here, on the calling thread).
    std::size_t size() const { return slots_.size(); }
    T& operator[](std::size_t thread) {
        Slot& slot = slots_[thread];
        if (!slot.item) slot.item.emplace(prototype_);
        return *slot.item;
    }

private:
    struct alignas(64) Slot {
        std::optional<T> item;
    };
    bool nested_;
    T prototype_;
    std::vector<Slot> slots_;
};

// Scratch of the calling thread kept between units, loops and calls; whoever
// takes it reinitialises what it uses.
template <class T>
T& thread_scratch() {
    static thread_local T scratch;
    return scratch;
}

}  // namespace korvane
