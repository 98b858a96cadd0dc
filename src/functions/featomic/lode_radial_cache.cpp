/*
 * Stores radial-integral entries under the exact bits of |k|. insert appends each entry to one
 * flat vector and records its start offset, find turns that offset into a pointer, and prepare,
 * called before each structure, empties both maps when the basis key changes or the stored values
 * exceed the bound.
 */
#include "functions/featomic/lode_radial_cache.hpp"

#include <cstring>

namespace korvane {

void LodeRadialCache::prepare(std::int32_t max_radial, std::int32_t max_angular, double radius) {
    // Negating == means a NaN radius never matches, so it always rebuilds.
    if (max_radial != max_radial_ || max_angular != max_angular_ || !(radius == radius_)) {
        // Each step below can throw, and reset first, the key matches no later call until the
        // whole rebuild has finished.
        max_radial_ = -1;  // a failure below leaves a key that matches nothing
        clear();
        index_.max_load_factor(1.0f);
        index_.rehash(512);
        max_radial_ = max_radial;
        max_angular_ = max_angular;
        radius_ = radius;
    } else if (values_.size() > max_values_) {
        clear();
    }
}

const double* LodeRadialCache::find(double k) const {
    const auto it = index_.find(key_of(k));
    return it == index_.end() ? nullptr : values_.data() + it->second;
}

void LodeRadialCache::insert(double k, const std::vector<double>& entry) {
    const std::size_t at = values_.size();
    values_.insert(values_.end(), entry.begin(), entry.end());
    try {
        index_.emplace(key_of(k), at);
    } catch (...) {
        // Undoing the append leaves values_ holding only entries that the index reaches.
        values_.resize(at);
        throw;
    }
}

std::uint64_t LodeRadialCache::key_of(double k) {
    if (k == 0.0) k = 0.0;  // -0.0 as +0.0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &k, sizeof bits);
    return bits;
}

void LodeRadialCache::clear() {
    index_.clear();
    values_.clear();
    values_.shrink_to_fit();
}

}  // namespace korvane
