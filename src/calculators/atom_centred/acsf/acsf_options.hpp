#pragma once
// Options of the ACSF calculator, its feature count and their validation.

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

struct AcsfOptions {
    std::vector<std::int32_t> species;  // position = species index
    double r_cut = 6.0;
    std::vector<double> g2_params;  // (eta, Rs) per G2
    std::vector<double> g3_params;  // kappa per G3
    std::vector<double> g4_params;  // (eta, zeta, lambda) per G4
    std::vector<double> g5_params;  // (eta, zeta, lambda) per G5
    std::int64_t n_g2 = 0;
    std::int64_t n_g3 = 0;
    std::int64_t n_g4 = 0;
    std::int64_t n_g5 = 0;
    std::int32_t num_threads = 0;
};

// S (1 + n_g2 + n_g3) + (n_g4 + n_g5) S (S + 1) / 2, evaluated exactly; empty
// when the value does not fit in 64 bits. Counts are not validated, so the
// value may be negative.
std::optional<std::int64_t> try_acsf_feature_count(const AcsfOptions& options);

// The same; throws std::overflow_error when it does not fit in 64 bits.
std::int64_t acsf_feature_count(const AcsfOptions& options);

// Whether r_cut, the counts, the parameter list lengths and num_threads pass
// the first check of validate_acsf_options (feature count representable
// included); a result may be sized from the options only then.
bool acsf_option_sizes_valid(const AcsfOptions& options);

// Throws std::invalid_argument with the first failed check's message.
void validate_acsf_options(const AcsfOptions& options);

}  // namespace korvane
