#pragma once
// Per-thread store of the reciprocal-space radial integrals of LODE.

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace korvane {

// The (L + 1) x N radial integrals R_nl(|k|) at l x N + n for each exact |k|,
// valid for one (max_radial, max_angular, radial_radius). Emptied above a fixed
// number of stored values, so that a long run over slowly changing cells does
// not grow it without bound; emptied entries are recomputed identically.
class LodeRadialCache {
public:
    static constexpr std::size_t kDefaultMaxValues = std::size_t{1} << 22;  // 32 MiB

    explicit LodeRadialCache(std::size_t max_values = kDefaultMaxValues)
        : max_values_(max_values) {}

    // Before each structure: empties the store when the key changes or the
    // store holds more than the bound.
    void prepare(std::int32_t max_radial, std::int32_t max_angular, double radius);

    // The entry of |k|, or null. Pointers stay valid until the next insert or prepare.
    const double* find(double k) const;

    // Stores a complete entry; nothing partial is kept when this throws.
    void insert(double k, const std::vector<double>& entry);

    std::size_t stored_values() const { return values_.size(); }
    std::size_t entries() const { return index_.size(); }

private:
    static std::uint64_t key_of(double k);
    void clear();

    std::size_t max_values_;
    std::unordered_map<std::uint64_t, std::size_t> index_;  // bits of |k| -> offset
    std::vector<double> values_;
    std::int32_t max_radial_ = -1;
    std::int32_t max_angular_ = -1;
    double radius_ = 0.0;
};

}  // namespace korvane
