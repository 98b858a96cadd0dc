#pragma once
// Options of the C00PS-MLFF calculator and their validation.

#include <cstdint>
#include <vector>

namespace korvane {

struct C00PSMlffOptions {
    std::vector<std::int32_t> species;  // position = species index
    double r_cut = 6.0;
    std::int32_t n_radial = 8;  // zeros sought per degree
    std::int32_t l_max = 4;
    std::int32_t cutoff_function = 0;  // 0 cosine, 1 cubic, 2 flat core, 3 flat core with decay
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;   // its square root scales the radial block (super_vector)
    double angular_weight = 1.0;  // likewise for the angular blocks
    bool exclude_self_interaction = true;
    std::int32_t num_threads = 0;  // below 1: every thread the runtime offers
};

// Estimated work of building the radial basis: the sum over l = 0 .. l_max of
// (l + 8) (l + 120 n_radial), for l_max >= 0 and n_radial >= 1.
double c00ps_radial_basis_work(std::int32_t l_max, std::int32_t n_radial);

// Throws std::invalid_argument with the first failed check's message; l_max
// and n_radial whose basis work exceeds 1.5e8 (about a second) are refused.
void validate_c00ps_options(const C00PSMlffOptions& options);

}  // namespace korvane
