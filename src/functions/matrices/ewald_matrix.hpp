#pragma once
// The Ewald sum matrix of a periodic structure: the pairwise electrostatic
// energy of the atomic numbers as point charges in the infinite crystal, split
// into a real-space sum over lattice images, a reciprocal-space sum and the
// self and neutralising-background corrections.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

struct ReciprocalVector {
    double g[3];
    double weight;  // exp(-G^2 / 4 alpha^2) / G^2
};

// Every non-zero reciprocal-lattice vector with |G| <= g_cut, in the order of
// the loops over h, k, l (h outermost). The range of each index is bounded by
// g_cut |a_k| / 2 pi, complete for any cell however oblique. Throws
// std::invalid_argument("invalid matrix descriptor parameters") when the range
// does not fit a 32-bit index. The control, when given, is polled once per h;
// a cancel throws CancelledError.
std::vector<ReciprocalVector> ewald_reciprocal_vectors(const Cell& cell, const Cell& inverse,
                                                       double g_cut, double alpha,
                                                       const ComputeControl* control = nullptr);

// n x n row-major; off the diagonal the pair energy Z_r Z_c phi(r_r - r_c), on
// it the energy of one atom with its own images and background. The splitting
// parameter is `a` when positive, else derived from the atom count, `w` and the
// volume; r_cut and g_cut are derived from `accuracy` unless both are positive.
// The centres and rows of the structure are shared among the threads of the
// default team (inline when called from a parallel region); `control` is polled
// per centre and per row (and per megabyte while the reciprocal-space sums are
// zeroed), and a cancel met there throws CancelledError.
std::unique_ptr<double[]> ewald_sum_matrix(const StructureBatch& batch, std::int64_t structure,
                                     double accuracy, double w, double r_cut, double g_cut,
                                     double a, ComputeControl* control = nullptr);

}  // namespace korvane
