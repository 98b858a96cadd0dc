#pragma once
// Moment-tensor descriptor defined by the options alone: per radial channel,
// Cartesian moment tensors of rank 0..max_rank, reduced to the traces of the
// even ranks and the full contractions of every pair of channels.

#include <cstdint>

#include "calculators/potential_models/mtp/mtp_options.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/species.hpp"

namespace korvane {

// t = species x radial_funcs_count x radial_basis_size (64-bit, checked).
std::int64_t native_channel_count(const MtpOptions& options);

// (R + 1) * (t + 1) * t / 2 + t * (R / 2 + 1), from the options as they stand;
// a count that does not fit 64 bits throws std::invalid_argument.
std::int64_t native_feature_count(const MtpOptions& options);

// Throws std::invalid_argument("invalid MTP parameters") unless the radial
// interval, sizes, rank (0..5) and thread count are usable.
void check_native_options(const MtpOptions& options);

// Writes the rows of every atom of the batch's structures, each from its own
// neighbour row (cutoff max_dist); the batch has passed the search's checks.
// Counts every structure it starts and throws CancelledError after the loop
// when the control was cancelled.
void run_native_mtp(int num_threads, ComputeControl& control, const StructureBatch& batch,
                    double* result, std::int64_t feature_count, const MtpOptions& options,
                    std::int64_t channels, const SpeciesIndex& species_index);

}  // namespace korvane
