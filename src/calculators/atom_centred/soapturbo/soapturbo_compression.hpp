#pragma once
// The linear map from the full SOAPTurbo power spectrum of one atom to its
// output columns: identity, the "trivial" selection or a recipe 0_0 .. 2_2.

#include <cstdint>
#include <string>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"
#include "core/constants.hpp"

namespace korvane {

struct SoapTurboMapEntry {
    std::int64_t source;  // index into the full spectrum
    double weight;
};

// Spectrum entries (i, j, l), i <= j < N, l <= l_max, are numbered with i
// outer and l innermost. The list of column g is entries[column_starts[g]] up
// to entries[column_starts[g + 1] - 1], in the order in which the builder
// appended them; the column adds spectrum[source] * weight over it.
struct SoapTurboCompressionMap {
    std::int64_t feature_count = 0;
    std::vector<std::int64_t> column_starts;  // feature_count + 1
    std::vector<SoapTurboMapEntry> entries;
};

constexpr double kSoapTurboInvSqrt2 = 1.0 / kSqrt2;  // 0.7071067811865475

// From validated options and their normalised compression.
SoapTurboCompressionMap build_soapturbo_compression_map(const SoapTurboOptions& options,
                                                        const std::string& normalized);

// row[g] = sum of spectrum[source] * weight over column g, from 0.0.
void apply_soapturbo_compression(const SoapTurboCompressionMap& map, const double* spectrum,
                                 double* row);

}  // namespace korvane
