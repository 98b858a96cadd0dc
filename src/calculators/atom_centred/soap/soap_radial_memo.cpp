/*
 * Keeps radial rows in one flat array and finds them through an open-addressing index whose size
 * is a power of two, using linear probing. slot_rows_ maps a slot to a row number, so growing the
 * index moves only keys and row numbers, never row values. validate must run before find or
 * insert, because it sets row_length_ and max_rows_.
 */
#include "calculators/atom_centred/soap/soap_radial_memo.hpp"

#include <algorithm>

namespace korvane {

namespace {

// Scrambles every key bit into the low bits that the slot mask keeps, so keys that differ only in
// high bits still spread over the slots.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// A power of two, which the mask in slot_of relies on; every doubling keeps that.
constexpr std::size_t kFirstSlots = 64;

}  // namespace

void SoapRadialMemo::validate(std::uint64_t params_hash, const std::vector<std::uint64_t>& params,
                              std::size_t row_length) {
    // The cheap hash test runs first; comparing the full params then stops a hash collision from
    // reusing rows.
    if (params_hash == params_hash_ && row_length == row_length_ && params == params_) return;
    clear();
    params_hash_ = params_hash;
    params_ = params;
    row_length_ = row_length;
    // For example, a row length of 10 allows 2097152 / 10 = 209715 rows. A row length of 0 is
    // treated as 1.
    max_rows_ = std::max<std::size_t>(1, kValueBudget / std::max<std::size_t>(row_length, 1));
}

void SoapRadialMemo::clear() {
    std::fill(slot_rows_.begin(), slot_rows_.end(), std::int64_t{-1});
    rows_.clear();
    count_ = 0;
}

// Returns the key's slot or the first empty slot after it. The probe ends only because insert
// keeps at least half the slots empty.
std::size_t SoapRadialMemo::slot_of(std::uint64_t key) const {
    const std::size_t mask = slot_rows_.size() - 1;
    std::size_t s = static_cast<std::size_t>(mix(key)) & mask;
    while (slot_rows_[s] >= 0 && slot_keys_[s] != key) s = (s + 1) & mask;
    return s;
}

const double* SoapRadialMemo::find(std::uint64_t key) const {
    // Also guards a never-grown index, where size() - 1 would wrap around.
    if (count_ == 0) return nullptr;
    const std::size_t s = slot_of(key);
    if (slot_rows_[s] < 0) return nullptr;
    return rows_.data() + static_cast<std::size_t>(slot_rows_[s]) * row_length_;
}

void SoapRadialMemo::grow_index() {
    const std::size_t slots = slot_rows_.empty() ? kFirstSlots : 2 * slot_rows_.size();
    std::vector<std::uint64_t> old_keys(slots);
    std::vector<std::int64_t> old_rows(slots, -1);
    old_keys.swap(slot_keys_);
    old_rows.swap(slot_rows_);
    for (std::size_t s = 0; s < old_rows.size(); ++s) {
        if (old_rows[s] < 0) continue;
        const std::size_t t = slot_of(old_keys[s]);
        slot_keys_[t] = old_keys[s];
        slot_rows_[t] = old_rows[s];
    }
}

double* SoapRadialMemo::insert(std::uint64_t key) {
    if (count_ >= max_rows_) clear();
    // Load factor at most 1/2; the index stops growing once it covers max_rows_.
    if (2 * (count_ + 1) > slot_rows_.size()) grow_index();
    const std::size_t s = slot_of(key);
    slot_keys_[s] = key;
    slot_rows_[s] = static_cast<std::int64_t>(count_);
    ++count_;
    // The resize may move rows_, which is why earlier row pointers die here.
    rows_.resize(count_ * row_length_, 0.0);
    return rows_.data() + (count_ - 1) * row_length_;
}

}  // namespace korvane
