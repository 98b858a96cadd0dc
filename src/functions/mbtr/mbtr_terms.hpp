#pragma once
// The pieces of one MBTR row: weights, broadened values, angles and the
// normalisation of a finished row.

#include <cmath>
#include <cstdint>
#include <vector>

#include "functions/mbtr/mbtr_options.hpp"

namespace korvane {

// Weight of a term from its distances (x, y, z); the pair terms pass y = z = 0.
//   exponential:    exp(-scale ((x + y) + z)), 0 below threshold;
//   inverse square: 1 / max(1e-30, x^3) up to r_cut, else 0;
//   smooth cutoff:  f(y) f(x) with f(u) = (q^(p+1) p + 1) - q^p (p + 1),
//                   q = clamp(u / r_cut, 0, 1), p = sharpness; 0 beyond r_cut;
//   anything else:  1.
double mbtr_weight(const MbtrOptions& options, double x, double y, double z);

// Adds w times the mean of the unit-area Gaussian of width grid_sigma centred
// on v over each grid bin (width e, centred on grid_min + i e) to the block's
// grid_n values. Nothing for w == 0 or v farther than 8 grid_sigma outside
// the grid.
void mbtr_add_gaussian(double* block, double v, double w, const MbtrOptions& options);

// Whether mbtr_add_gaussian adds anything for (v, w).
inline bool mbtr_gaussian_reaches_grid(double v, double w, const MbtrOptions& o) {
    if (w == 0.0) return false;
    const double reach = o.grid_sigma * 8.0;
    return !(v < o.grid_min - reach || v > o.grid_max + reach);
}

// The bins of mbtr_add_gaussian(v, w) from `first` on in steps of `step`: for
// each bin i it adds to, add(i, p) with the product p that it adds there, in
// increasing i. A bin it skips is skipped here too: upper and lower edges grow
// with i, so a bin past the first one with lower >= the skip bound has one too.
// Assumes mbtr_gaussian_reaches_grid(v, w).
//
// A bin's value is (erf(upper) - erf(lower)) 0.5 / e. For a Gaussian lying at
// least 3 s beyond the grid's outer bin edges both erfs are near +-1 in every
// bin and their difference cancels; there it is erfc(lower) - erfc(upper)
// below the grid and erfc(-upper) - erfc(-lower) above it, as it is for any
// Gaussian beyond the grid when the bins are narrower than 0.01 s (their
// differences are small from the edge on).
template <class Add>
void mbtr_gaussian_bins(double v, double w, const MbtrOptions& o, std::int64_t first,
                        std::int64_t step, Add&& add) {
    constexpr double kErfIsOne = 6.0;  // erf(x) rounds to exactly 1 from here on
    const double e = (o.grid_max - o.grid_min) / static_cast<double>(o.grid_n - 1);
    const double s = std::sqrt(2.0) * o.grid_sigma;
    const double area = std::sqrt(6.283185307179586) * o.grid_sigma;
    const double first_left = o.grid_min - e * 0.5;
    const double last_right = first_left + static_cast<double>(o.grid_n) * e;
    // Bins with both edges past `far` on one side are skipped. With erf they
    // add g w = +-0 (erf is exactly +-1 beyond 6), which leaves the value
    // unchanged when w is finite; in a tail, erfc there is below e^-30 (1e-13)
    // of the Gaussian's nearest bin.
    int tail = 0;  // 1: far below the grid, -1: far above it
    double far = kErfIsOne;
    if (v < first_left || v > last_right) {
        // How far v lies below the first bin or above the last, in units of s.
        const double gap = v < first_left ? (first_left - v) / s : (v - last_right) / s;
        if (gap >= (e >= 0.01 * s ? 3.0 : 0.0)) {
            tail = v < first_left ? 1 : -1;
            far = std::sqrt(gap * gap + 30.0);
        }
    }
    const bool skip_far_bins = std::isfinite(w);
    std::int64_t begin = first;
    if (skip_far_bins) {
        // Start two bins short of the first whose upper edge may pass -far s,
        // once the loop's own test finds the bin before the start below: the
        // edges grow with i, so every earlier bin would be skipped as well.
        const double below = std::floor(((v - far * s) - first_left) / e) - 2.0;
        if (below >= 0.0 && below < static_cast<double>(o.grid_n)) {
            const auto j = static_cast<std::int64_t>(below);
            const double left = first_left + static_cast<double>(j) * e;
            if (((left + e) - v) / s <= -far && j >= first)
                begin = first + ((j + 1 - first + step - 1) / step) * step;
        }
    }
    // One loop per form of the bin's difference, so the common one runs as
    // it always did.
    const auto bins = [&](auto&& difference) {
        for (std::int64_t i = begin; i < o.grid_n; i += step) {
            const double left = first_left + static_cast<double>(i) * e;
            const double upper = ((left + e) - v) / s, lower = (left - v) / s;
            if (skip_far_bins) {
                if (lower >= far) break;  // this bin and every later one
                if (upper <= -far) continue;
            }
            double g = difference(upper, lower) * 0.5 / e;
            if (!o.normalize_gaussians) g = g * area;
            add(i, g * w);
        }
    };
    if (tail > 0)
        bins([](double upper, double lower) { return std::erfc(lower) - std::erfc(upper); });
    else if (tail < 0)
        bins([](double upper, double lower) { return std::erfc(-upper) - std::erfc(-lower); });
    else
        bins([](double upper, double lower) { return std::erf(upper) - std::erf(lower); });
}

// The angle in degrees between the vectors u and v from a vertex, given the
// cosine of the angle from the sides. Near 0 and 180 degrees acos turns one ulp
// of the cosine into about 1e-6 degrees; there the angle is atan2(|u x v|, u . v).
double mbtr_angle_degrees(double cosine, const double* u, const double* v);

// Adds the angle at a vertex with sides b, c along the vectors u, v from it and
// opposite side d: in degrees, or its cosine for the cosine geometry. A
// degenerate vertex (b c = 0) has cosine 1.
void mbtr_add_angle(double* block, double b, double c, double d, const double* u,
                    const double* v, double w, const MbtrOptions& options);

// Normalises a finished row of C values in place. `atom_count` is the atom
// count of the row's structure; `species_counts` (atoms per species) and
// `volume` serve the cell-volume normalisation, which is skipped when the
// counts are empty (local rows).
void mbtr_normalize(double* row, std::int64_t C, const MbtrOptions& options,
                    std::int64_t atom_count, const std::vector<std::int64_t>& species_counts,
                    double volume);

}  // namespace korvane
