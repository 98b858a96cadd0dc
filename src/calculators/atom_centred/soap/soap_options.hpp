#pragma once
// Options of the SOAP calculator, the feature count and the option checks.

#include <cstdint>
#include <vector>

namespace korvane {

struct SoapOptions {
    std::vector<std::int32_t> species;
    double r_cut = 6.0;
    std::int32_t n_max = 8;
    std::int32_t l_max = 6;
    double sigma = 1.0;
    std::int32_t radial_basis = 0;  // 0 GTO, 1 tabulated polynomial
    std::vector<double> alphas;     // entry l*n_max + n
    std::vector<double> betas;      // entry (l*n_max + n')*n_max + n
    std::vector<double> radial_grid;
    std::vector<double> radial_weights;
    std::vector<double> radial_values;  // entry g + n*n_grid
    std::int32_t weighting_function = 0;  // 1 polynomial, 2 power law, 3 exponential
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;  // kept for the caller; no computation reads it
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    std::int32_t compression = 0;  // 0 all pairs, 1 species-blind, 2 vs total, 3 same species
    bool inner_average = true;
    bool outer_average = false;
    std::int32_t num_threads = 0;
};

// Number of output columns, without validation, in checked int64 arithmetic:
// a count that does not fit sets `overflow` and returns 0.
std::int64_t soap_feature_count(const SoapOptions& options, bool& overflow);
// Same, throwing std::overflow_error when the count does not fit in int64.
std::int64_t soap_feature_count(const SoapOptions& options);

// Throws std::invalid_argument with the message of the first failing check.
void validate_soap_options(const SoapOptions& options);
// validate_soap_options without the exception.
bool soap_options_valid(const SoapOptions& options) noexcept;

}  // namespace korvane
