#pragma once
// The values last computed for a few keys, shared by every thread. A value is
// computed outside the lock, so two threads may both compute it; a compute
// that throws keeps nothing.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane {

template <class Key, class Value>
class RecentValues {
public:
    explicit RecentValues(std::size_t capacity) : capacity_(capacity) {}

    template <class Compute>
    Value get(const Key& key, Compute&& compute) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& kept : kept_)
                if (kept.first == key) return kept.second;
        }
        Value value = compute();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() >= capacity_) kept_.erase(kept_.begin());
        kept_.emplace_back(key, value);
        return value;
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::vector<std::pair<Key, Value>> kept_;
};

}  // namespace korvane
