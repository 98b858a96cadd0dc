#pragma once
// Allocators that leave the elements a resize adds uninitialised: arrays that
// are sized first and then written element by element on the threads would
// otherwise be zeroed once on one thread for nothing.

#include <memory>
#include <new>
#include <utility>

namespace korvane {

// The construction of such an allocator: default construction leaves the
// element uninitialised, any other is the usual one.
struct LeavesAddedElementsUninitialised {
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// std::allocator with that construction.
template <class T>
struct UninitialisedAllocator : std::allocator<T>, LeavesAddedElementsUninitialised {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    using LeavesAddedElementsUninitialised::construct;
};

}  // namespace korvane
