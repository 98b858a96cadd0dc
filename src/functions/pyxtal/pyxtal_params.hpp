#pragma once
// Parameters of compute_pyxtal (SO(3) power spectrum for kind 0, SO(4)
// bispectrum otherwise), their checks and the sizes derived from them.

#include <cstdint>
#include <vector>

namespace korvane {

struct PyXtalParams {
    std::int32_t kind = 0;
    std::int32_t n_max = 3;
    std::int32_t l_max = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;
    std::vector<double> neighbor_radii;
    std::int32_t twojmax = 3;
    std::int32_t diagonal = 3;
};

inline constexpr const char* kInvalidPyXtalParameters = "invalid PyXtal descriptor parameters";

// Largest doubled angular index of the SO(4) kinds, in 64 bits.
std::int64_t pyxtal_jmax(const PyXtalParams& p);

// Sizes of one call, all formed in checked arithmetic without enumerating
// anything. Each table and scratch array fits a 32-bit index.
struct PyXtalSizes {
    std::int64_t feature_count = 0;
    std::int32_t jmax = 0;  // SO(4) kinds
};

// Throws std::invalid_argument(kInvalidPyXtalParameters) for non-finite or
// out-of-range fields, |weight_scale| above 1e90 (every kind), Bessel
// arguments and degrees l_max >= 93 that would overflow (kind 0) and sizes
// that do not fit.
PyXtalSizes check_pyxtal_parameters(const PyXtalParams& p, std::int64_t n_atoms);

// The same test without throwing: the sizes, or false.
bool pyxtal_sizes(const PyXtalParams& p, std::int64_t n_atoms, PyXtalSizes& out);

// Number of result columns; throws like check_pyxtal_parameters.
std::int64_t pyxtal_feature_count(const PyXtalParams& p);

// The checks on the per-atom lists, in their order of messages; last, for the
// kinds that read neighbor_weights (all but 0 and 1), a weight beyond the
// bound of weight_scale throws std::invalid_argument(kInvalidPyXtalParameters).
void check_pyxtal_neighbor_lists(const PyXtalParams& p, std::int64_t n_atoms);

}  // namespace korvane
