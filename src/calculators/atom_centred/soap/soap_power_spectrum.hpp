#pragma once
// Rotation-invariant power spectrum of one coefficient set.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soap/soap_options.hpp"
#include "calculators/atom_centred/soap/soap_tables.hpp"

namespace korvane {

// Writes `feature_count` values into `row` in column order; `total_density`
// is scratch for compression 2. Throws std::logic_error when the layout does
// not produce exactly `feature_count` columns.
void soap_power_spectrum(const double* coefficients, double* row, std::vector<double>& total_density,
                         const SoapOptions& options, const SoapTables& tables,
                         std::int64_t feature_count);

}  // namespace korvane
