/*
 * Groups periodic image points into bins at least one cutoff wide, and uses such a grid to drop
 * image points far from every atom. A constructor fixes the box from the points' own extremes or
 * from a given box. set_grid then chooses bin counts and sizes, build computes each point's linear
 * bin, and place counts, prefixes and scatters the indices into bin_offsets and point_indices.
 * keep_images_near_atoms bins the atoms, tests chunks of points in parallel against nearby bins,
 * then compacts the result.
 */
#include "core/cell_list.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/cancel_poll.hpp"
#include "core/checked.hpp"
#include "core/parallel.hpp"

namespace korvane {

namespace {

// Mixes high bits into low ones, so that neighbouring linear bin numbers, which differ only in low
// bits, spread over the table once masked with slot_mask_.
std::uint64_t hash_key(std::int64_t key) {
    auto x = static_cast<std::uint64_t>(key);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// The sum is kept in this grouping so that each decision matches, bit for bit, the brute-force
// test stated for keep_images_near_atoms.
bool strictly_within(const ImagePoint& p, const double* r, double cutoff) {
    const double dx = p.position[0] - r[0];
    const double dy = p.position[1] - r[1];
    const double dz = p.position[2] - r[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
}

}  // namespace

CellList::CellList(const ImagePoints& points, double cutoff, const ComputeControl* control) {
    // An empty set leaves the bin sizes at zero and builds no hash table, so every bin_range call
    // reports an empty bin.
    if (points.empty()) {
        bin_offsets.assign(1, 0);
        return;
    }
    box_min = points[0].position;
    box_max = points[0].position;
    for (const ImagePoint& p : points)
        for (int k = 0; k < 3; ++k) {
            if (p.position[k] < box_min[k]) box_min[k] = p.position[k];
            if (p.position[k] > box_max[k]) box_max[k] = p.position[k];
        }
    build(points, cutoff, control);
}

CellList::CellList(const ImagePoints& points, double cutoff,
                   const std::array<double, 3>& lower, const std::array<double, 3>& upper) {
    box_min = lower;
    box_max = upper;
    build(points, cutoff, nullptr);
}

CellList::CellList(double cutoff, const std::array<double, 3>& lower,
                   const std::array<double, 3>& upper) {
    box_min = lower;
    box_max = upper;
    set_grid(cutoff);
}

void CellList::build(const ImagePoints& points, double cutoff, const ComputeControl* control) {
    set_grid(cutoff);
    ReusedArray<std::int64_t> keys(points.size());
    CancelPoll poll(control);
    for (std::size_t i = 0; i < points.size(); ++i) {
        poll.step();
        keys[i] = bin_key(points[i].position);
    }
    place(points.size(), keys.data(), control);
}

void CellList::set_grid(double cutoff) {
    for (int k = 0; k < 3; ++k) {
        // The padding gives even a single point a positive extent; a q below 1 then falls back to
        // one bin.
        box_min[k] -= 1e-10;
        box_max[k] += 1e-10;
        const double extent = box_max[k] - box_min[k];
        const double q = extent / cutoff;
        // The floor of extent / cutoff keeps bins no narrower than the cutoff, and a zero or NaN
        // cutoff fails fits_integer and gives one bin. Example: extent 10 and cutoff 3 give 3 bins
        // of 3.33.
        bin_count[k] = fits_integer<std::int32_t>(q) && q >= 1.0 ? static_cast<std::int32_t>(q) : 1;
    }
    // Linear bin numbers must fit int64: narrow the widest axis when they would not
    // (wider bins only make the search look at more points).
    const double limit = 4.0e18;
    // The product is taken in double so it cannot overflow itself; 4e18 stays under the int64
    // maximum of about 9.2e18.
    while (static_cast<double>(bin_count[0]) * bin_count[1] * bin_count[2] > limit) {
        int widest = 0;
        for (int k = 1; k < 3; ++k)
            if (bin_count[k] > bin_count[widest]) widest = k;
        bin_count[widest] = bin_count[widest] / 2 > 0 ? bin_count[widest] / 2 : 1;
    }
    for (int k = 0; k < 3; ++k) {
        const double extent = box_max[k] - box_min[k];
        const double size = extent / bin_count[k];
        bin_size[k] = size > cutoff ? size : cutoff;
    }
}

void CellList::place(std::size_t n, const std::int64_t* keys, const ComputeControl* control) {
    // A grid with not many more bins than points is a plain table numbered by
    // linear bin; a sparser one numbers its occupied bins in order of first
    // occupation, through the hash.
    const double bins = static_cast<double>(bin_count[0]) * bin_count[1] * bin_count[2];
    // point_bin holds int32, hence the second bound. Example: 100 points allow up to 464 bins as a
    // table, while 500 bins go through the hash.
    dense_ = bins <= 4.0 * static_cast<double>(n) + 64.0 &&
             bins < static_cast<double>(std::numeric_limits<std::int32_t>::max());
    ReusedArray<std::int32_t> point_bin(n);
    std::vector<std::int32_t> counts;
    CancelPoll poll(control);
    if (dense_) {
        counts.assign(static_cast<std::size_t>(bins), 0);
        for (std::size_t i = 0; i < n; ++i) {
            poll.step();
            point_bin[i] = static_cast<std::int32_t>(keys[i]);
            ++counts[static_cast<std::size_t>(point_bin[i])];
        }
    } else {
        // A power of two of at least 2n (and at least 16) keeps the table at most half full, so
        // the mask can stand in for a modulo and every probe chain meets an empty slot. Example: n
        // = 20 gives 64 slots.
        std::uint64_t capacity = 16;
        while (capacity < 2 * n) capacity *= 2;
        slot_keys_.assign(capacity, -1);
        slot_bins_.assign(capacity, 0);
        slot_mask_ = capacity - 1;
        for (std::size_t i = 0; i < n; ++i) {
            poll.step();
            const std::int64_t key = keys[i];
            std::uint64_t h = hash_key(key) & slot_mask_;
            while (slot_keys_[h] != -1 && slot_keys_[h] != key) h = (h + 1) & slot_mask_;
            if (slot_keys_[h] == -1) {
                slot_keys_[h] = key;
                slot_bins_[h] = static_cast<std::int32_t>(counts.size());
                counts.push_back(0);
            }
            point_bin[i] = slot_bins_[h];
            ++counts[static_cast<std::size_t>(point_bin[i])];
        }
    }
    // Prefix, then place: a bin's points in their order.
    bin_offsets.assign(counts.size() + 1, 0);
    // Example: counts {2, 0, 3} give bin_offsets {0, 2, 2, 5}.
    for (std::size_t b = 0; b < counts.size(); ++b) bin_offsets[b + 1] = bin_offsets[b] + counts[b];
    // Each cursor starts at its bin's first slot and advances as points arrive in index order,
    // which keeps indices ascending inside a bin.
    ReusedArray<std::int32_t> cursor(bin_offsets.begin(), bin_offsets.end() - 1);
    point_indices.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        poll.step();
        point_indices[static_cast<std::size_t>(cursor[static_cast<std::size_t>(point_bin[i])]++)] =
            static_cast<std::int32_t>(i);
    }
}

// A table that was never filled, as in a dense or unplaced grid, finds nothing. Otherwise the
// search ends at the first empty slot of the chain.
std::int32_t CellList::find_bin(std::int64_t key) const {
    if (slot_keys_.empty()) return -1;
    std::uint64_t h = hash_key(key) & slot_mask_;
    while (slot_keys_[h] != -1) {
        if (slot_keys_[h] == key) return slot_bins_[h];
        h = (h + 1) & slot_mask_;
    }
    return -1;
}

void keep_images_near_atoms(ImagePoints& points, const double* positions,
                            std::int64_t n, double cutoff, int num_threads,
                            ComputeControl* control) {
    // An atom with a non-finite coordinate keeps no point (every difference
    // with it squares to infinity or NaN), so it is left out of the bins.
    ImagePoints atoms;
    atoms.reserve(static_cast<std::size_t>(n));
    std::array<double, 3> lo{}, hi{};
    // Only finite atoms set lo and hi; the first one kept initialises them through the
    // atoms.empty() tests.
    for (std::int64_t i = 0; i < n; ++i) {
        const double* r = positions + 3 * i;
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) continue;
        for (int k = 0; k < 3; ++k) {
            if (atoms.empty() || r[k] < lo[k]) lo[k] = r[k];
            if (atoms.empty() || r[k] > hi[k]) hi[k] = r[k];
        }
        atoms.push_back(ImagePoint{static_cast<std::int32_t>(i), {0, 0, 0}, {r[0], r[1], r[2]}});
    }
    // Bins wider than the cutoff by 2^-10 of it: a point and an atom that pass
    // the test differ by less than 1 - 2^-11 bins along every axis, and with at
    // most about 2^26 bins per axis the bin coordinates are rounded by less
    // than 2^-24 of a bin, so their bins are never more than one apart.
    double width = cutoff * (1.0 + 0x1p-10);
    // Raising the width to 2^-26 of the widest spread caps the grid at about 2^26 bins per axis.
    // Example: atoms spread over 1e9 with cutoff 1 give bins about 14.9 wide.
    for (int k = 0; k < 3; ++k) width = std::max(width, (hi[k] - lo[k]) * 0x1p-26);
    // A non-finite width (from an infinite or NaN cutoff, or an overflowing spread) turns binning
    // off, and each point is then compared with every atom.
    const bool binned = std::isfinite(width);
    std::optional<CellList> grid;
    if (!atoms.empty() && binned) grid.emplace(atoms, width);

    auto near_some_atom = [&](const ImagePoint& p) {
        if (atoms.empty()) return false;
        if (!binned) {
            for (const ImagePoint& a : atoms)
                if (strictly_within(p, positions + 3 * a.atom, cutoff)) return true;
            return false;
        }
        std::array<std::int32_t, 3> from{}, to{};
        for (int k = 0; k < 3; ++k) {
            // Unlike bin_along, q is not clamped, so points beyond the grid can be refused below.
            const double q = (p.position[k] - grid->box_min[k]) / grid->bin_size[k];
            // More than one bin outside the atoms' bins (or NaN): no atom in reach.
            if (!(q >= -1.0 && q < grid->bin_count[k] + 1.0)) return false;
            const auto c = static_cast<std::int32_t>(std::floor(q));
            // A point up to one bin outside the grid still sees the edge bins.
            from[k] = std::max(c - 1, 0);
            to[k] = std::min(c + 1, grid->bin_count[k] - 1);
        }
        for (std::int32_t z = from[2]; z <= to[2]; ++z)
            for (std::int32_t y = from[1]; y <= to[1]; ++y)
                for (std::int32_t x = from[0]; x <= to[0]; ++x) {
                    std::int32_t first = 0, last = 0;
                    grid->bin_range(x, y, z, first, last);
                    for (std::int32_t e = first; e < last; ++e) {
                        const ImagePoint& a =
                            atoms[static_cast<std::size_t>(grid->point_indices[static_cast<std::size_t>(e)])];
                        if (strictly_within(p, positions + 3 * a.atom, cutoff)) return true;
                    }
                }
        return false;
    };

    // Example: 2500 points form 3 chunks, so at most 3 threads take part.
    constexpr std::int64_t kChunk = 1024;
    const auto count = static_cast<std::int64_t>(points.size());
    const std::int64_t chunks = (count + kChunk - 1) / kChunk;
    // The team is capped at the chunk count and is never below 1.
    const int team = num_threads == 1 ? 1
                                      : static_cast<int>(std::max<std::int64_t>(
                                            1, std::min<std::int64_t>(
                                                   resolve_thread_count(num_threads), chunks)));
    ReusedArray<unsigned char> keep(static_cast<std::size_t>(count), 0);
    parallel_units(chunks, team, control, false, [&](std::int64_t c) {
        const std::int64_t end = std::min(count, (c + 1) * kChunk);
        for (std::int64_t i = c * kChunk; i < end; ++i) {
            const ImagePoint& p = points[static_cast<std::size_t>(i)];
            // Home-cell images are kept whatever their distance, with no search.
            keep[static_cast<std::size_t>(i)] = has_zero_shift(p) || near_some_atom(p);
        }
    }).rethrow(control);

    // Compaction happens in place: kept never passes i, so each point is read before its slot is
    // overwritten, and the order is kept.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (keep[i]) points[kept++] = points[i];
    points.resize(kept);
}

}  // namespace korvane
