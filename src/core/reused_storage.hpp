#pragma once
// Storage for the large arrays of a neighbour search, kept by the thread that
// frees it for that thread's next search. A structure searched again (the next
// call, or the next structure of about the same size) then writes into pages
// that are already mapped: faulting in fresh pages costs as much as the search
// itself on a large structure, and threads of one process fault them in one
// after another.

#include <cstddef>
#include <vector>

#include "core/uninitialised_allocator.hpp"

namespace korvane {

namespace detail {

// Blocks below kSmallestKept bytes go straight to the heap, which reuses them
// well; larger ones are rounded up to one of eight sizes per power of two, so
// that a block freed by one search fits the same request of the next.
constexpr std::size_t kSmallestKept = std::size_t{1} << 18;  // 256 KiB
// At most this many bytes wait in one thread's cache; the oldest go first.
constexpr std::size_t kKeptPerThread = std::size_t{1} << 26;  // 64 MiB

// The bytes actually allocated for a request of `bytes`.
std::size_t reused_block_bytes(std::size_t bytes);
void* allocate_reused(std::size_t bytes);
void free_reused(void* block, std::size_t bytes) noexcept;

}  // namespace detail

// An allocator drawing from (and returning to) the calling thread's cache of
// large blocks. Like the pair arrays' allocator it leaves the elements that a
// resize adds uninitialised, since the search writes every one of them.
template <class T>
struct ReusedAllocator : LeavesAddedElementsUninitialised {
    using value_type = T;

    ReusedAllocator() = default;
    template <class U>
    ReusedAllocator(const ReusedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_reused(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { detail::free_reused(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const ReusedAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const ReusedAllocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using ReusedArray = std::vector<T, ReusedAllocator<T>>;

}  // namespace korvane
