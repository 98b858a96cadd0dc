#pragma once
// Moment vector of an MLIP-2 potential per atom: Chebyshev radial functions
// times monomials of the unit bond vector summed into basic moments, products
// of moments, and the mapped moments behind a leading 1.0.

#include <cstdint>

#include "calculators/potential_models/mtp/mtp_options.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/species.hpp"

namespace korvane {

// out[k] = s * Q_k(r) for k < n: Q_0 = (r - max)^2, Q_1 = a (r - max)^2 and
// Q_k = 2a Q_(k-1) - Q_(k-2), a = (2r - (min + max)) / (max - min).
void chebyshev_radial_basis(double r, double min, double max, std::int32_t n, double scale,
                            double* out);

// The highest moment order a + b + c over the basic rows, at least 0.
std::int64_t mlip2_highest_level(const OfficialMtpModel& model);

// Writes the rows of every atom of the batch's structures (feature_count =
// mapping entries + 1), each from its own neighbour row (cutoff max_dist of
// the model); the batch has passed the search's checks. Counts every structure
// it starts and throws CancelledError after the loop when the control was
// cancelled.
void run_mlip2_mtp(int num_threads, ComputeControl& control, const StructureBatch& batch,
                   double* result, std::int64_t feature_count, const OfficialMtpModel& model,
                   std::int64_t highest_level, const SpeciesIndex& species_index);

}  // namespace korvane
