#pragma once
// Per-thread memo of radial rows keyed by the exact bit pattern of a distance
// (or squared distance). Rows are valid only for the parameters and the row
// length they were computed with; the memo is bounded and empties itself when
// full, so its memory stays fixed however many distinct keys a run meets.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

class SoapRadialMemo {
public:
    // Upper bound on the stored row values (16 MiB of float64).
    static constexpr std::size_t kValueBudget = std::size_t{1} << 21;

    // Keeps the rows only when hash, parameters and row length all match the
    // ones they were stored under; otherwise empties the memo and adopts these.
    void validate(std::uint64_t params_hash, const std::vector<std::uint64_t>& params,
                  std::size_t row_length);

    // The row stored under `key`, or null.
    const double* find(std::uint64_t key) const;
    // A new zeroed row for `key` (absent); empties the memo first when it is full.
    // The pointer stays valid until the next insert or validate.
    double* insert(std::uint64_t key);

    void clear();
    std::uint64_t params_hash() const { return params_hash_; }
    std::size_t row_length() const { return row_length_; }
    std::size_t size() const { return count_; }
    std::size_t max_rows() const { return max_rows_; }

private:
    std::size_t slot_of(std::uint64_t key) const;
    void grow_index();

    // row_index: open addressing, slot_rows_[s] < 0 marks an empty slot.
    std::vector<std::uint64_t> slot_keys_;
    std::vector<std::int64_t> slot_rows_;
    std::vector<double> rows_;  // row q at q * row_length_
    std::uint64_t params_hash_ = 0;
    std::vector<std::uint64_t> params_;
    std::size_t row_length_ = 0;
    std::size_t count_ = 0;
    std::size_t max_rows_ = 0;
};

}  // namespace korvane
