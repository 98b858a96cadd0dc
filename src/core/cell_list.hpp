#pragma once
// Bins of periodic image points, at least one cutoff wide. A grid with not
// many more bins than points is a table by linear bin number; a sparser one
// stores only its occupied bins (a hash from the linear bin number), so memory
// follows the number of points, not the volume of the box.

#include <array>
#include <cstdint>
#include <vector>

#include "core/checked.hpp"
#include "core/control.hpp"
#include "core/reused_storage.hpp"

namespace korvane {

struct ImagePoint {
    std::int32_t atom;                 // batch index
    std::array<std::int32_t, 3> shift;
    std::array<double, 3> position;
};

using ImagePoints = ReusedArray<ImagePoint>;

// True for an image of the home cell.
inline bool has_zero_shift(const ImagePoint& p) {
    return p.shift[0] == 0 && p.shift[1] == 0 && p.shift[2] == 0;
}

// The constructors that bin points, and place(), poll the control when there
// is one and throw CancelledError: a tiny cell has millions of image points.
class CellList {
public:
    CellList(const ImagePoints& points, double cutoff, const ComputeControl* control = nullptr);
    // With the box of a larger point set given (its raw minimum and maximum per
    // axis): the bins are those that set would have, holding only `points`.
    CellList(const ImagePoints& points, double cutoff,
             const std::array<double, 3>& lower, const std::array<double, 3>& upper);
    // Only the bins of that box, still empty: place() then fills them, so that
    // the points' bin numbers can be found where the points are made.
    CellList(double cutoff, const std::array<double, 3>& lower, const std::array<double, 3>& upper);

    // Linear bin number of a position, clamped into the grid.
    std::int64_t bin_key(const std::array<double, 3>& r) const {
        return linear_bin(bin_along(0, r[0]), bin_along(1, r[1]), bin_along(2, r[2]));
    }
    // Fills an empty grid with n points whose bin_key values are `keys`, in
    // their order.
    void place(std::size_t n, const std::int64_t* keys, const ComputeControl* control = nullptr);

    // Bin coordinate of a position along one axis, clamped into the grid.
    std::int32_t bin_along(int axis, double coordinate) const {
        const double q = (coordinate - box_min[axis]) / bin_size[axis];
        if (!fits_integer<std::int32_t>(q)) return 0;
        std::int32_t b = static_cast<std::int32_t>(q);
        if (b > bin_count[axis] - 1) b = bin_count[axis] - 1;
        if (b < 0) b = 0;
        return b;
    }
    // Points of bin (bx, by, bz) as a range of point_indices; empty when unoccupied.
    void bin_range(std::int32_t bx, std::int32_t by, std::int32_t bz, std::int32_t& begin,
                   std::int32_t& end) const {
        const std::int32_t b = dense_ ? static_cast<std::int32_t>(linear_bin(bx, by, bz))
                                      : find_bin(linear_bin(bx, by, bz));
        if (b < 0) {
            begin = end = 0;
            return;
        }
        begin = bin_offsets[static_cast<std::size_t>(b)];
        end = bin_offsets[static_cast<std::size_t>(b) + 1];
    }

    std::array<double, 3> box_min{}, box_max{}, bin_size{};
    std::array<std::int32_t, 3> bin_count{1, 1, 1};
    ReusedArray<std::int32_t> bin_offsets;    // (occupied) bins + 1 entries
    ReusedArray<std::int32_t> point_indices;  // grouped by bin, ascending inside a bin

private:
    std::int64_t linear_bin(std::int32_t bx, std::int32_t by, std::int32_t bz) const {
        return bx + static_cast<std::int64_t>(bin_count[0]) *
                        (by + static_cast<std::int64_t>(bin_count[1]) * bz);
    }
    std::int32_t find_bin(std::int64_t key) const;
    void set_grid(double cutoff);
    void build(const ImagePoints& points, double cutoff, const ComputeControl* control);

    bool dense_ = false;  // bin_offsets is indexed by linear bin number
    // Open addressing: slot_keys_[h] == -1 marks an empty slot.
    ReusedArray<std::int64_t> slot_keys_;
    ReusedArray<std::int32_t> slot_bins_;
    std::uint64_t slot_mask_ = 0;
};

// Keeps, in their order, the points with a zero shift and those strictly
// within `cutoff` of at least one of the n atoms at `positions` (3 per atom):
// sqrt((dx * dx + dy * dy) + dz * dz) < cutoff with d = point - atom, the
// test of a brute-force scan over every atom, so the kept set is the same bit
// for bit. The atoms are binned a little wider than the cutoff, and a point
// looks only at the 27 bins around it. num_threads 1 runs serially; any other
// value in parallel (0 or negative: all threads). Throws CancelledError when
// the control is cancelled.
void keep_images_near_atoms(ImagePoints& points, const double* positions,
                            std::int64_t n, double cutoff, int num_threads,
                            ComputeControl* control);

}  // namespace korvane
