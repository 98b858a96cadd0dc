#pragma once
// Parameters of the EAD descriptor and the sizes they imply.

#include <cstdint>
#include <vector>

namespace korvane {

struct EadOptions {
    std::int32_t max_degree = 3;  // largest moment degree L
    double cutoff = 6.0;
    std::vector<double> eta;  // Gaussian exponents, E of them
    std::vector<double> rs;   // Gaussian centres, R of them
};

struct EadSizes {
    std::int64_t columns = 0;  // R E (L + 1); negative for L below -1
    std::int64_t moments = 0;  // (L + 1)(L + 2)(L + 3) / 6, 0 for L below 0
    std::int64_t scratch = 0;  // moments x E x R values per atom
};

// Evaluated exactly; a negative column count saturates at the int64 minimum
// (the result array refuses it). Throws std::overflow_error when a count
// does not fit in 64 bits.
EadSizes ead_sizes(const EadOptions& options);

// Throws std::invalid_argument("invalid EAD parameters") for a negative
// max_degree, a cutoff not above 0 (NaN included) or an empty eta or rs; then
// for a max_degree above 150 (k! times the moment sums overflows), a cutoff whose
// power 2 max_degree underflows to 0, or an eta or rs value that is not
// finite, each of which gives non-finite columns.
void validate_ead_options(const EadOptions& options);

}  // namespace korvane
