#pragma once
// The pieces of one MBTR row: weights, broadened values, angles and the
// normalisation of a finished row.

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

// Adds the angle at a vertex with sides b, c and opposite side d: in degrees,
// or its cosine for the cosine geometry. A degenerate vertex (b c = 0) has
// cosine 1.
void mbtr_add_angle(double* block, double b, double c, double d, double w,
                    const MbtrOptions& options);

// Normalises a finished row of C values in place. `atom_count` is the atom
// count of the row's structure; `species_counts` (atoms per species) and
// `volume` serve the cell-volume normalisation, which is skipped when the
// counts are empty (local rows).
void mbtr_normalize(double* row, std::int64_t C, const MbtrOptions& options,
                    std::int64_t atom_count, const std::vector<std::int64_t>& species_counts,
                    double volume);

}  // namespace korvane
