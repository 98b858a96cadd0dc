/*
 * Derives the per-pair lookup tables of a loaded NEP model. Each pair cutoff is the mean of the
 * two per-type cutoffs. The radial and angular coefficients move from file order, where the pair
 * index varies fastest, to pair-major order, so one pair's [n][k] block is contiguous.
 * build_nep_pair_tables must run after the per-type cutoffs and raw coefficients are filled, and
 * it overwrites all four derived vectors.
 */
#include "calculators/potential_models/nep/nep_model.hpp"

#include <cstddef>

namespace korvane {

namespace {

// raw[(n * (b + 1) + k) * T * T + p]  ->  out[(p * (n_max + 1) + n) * (b + 1) + k]
std::vector<double> regroup_per_pair(const std::vector<double>& raw, std::size_t pairs,
                                     std::size_t n_count, std::size_t k_count) {
    std::vector<double> out(raw.size());
    for (std::size_t p = 0; p < pairs; ++p)
        for (std::size_t n = 0; n < n_count; ++n)
            for (std::size_t k = 0; k < k_count; ++k)
                out[(p * n_count + n) * k_count + k] = raw[(n * k_count + k) * pairs + p];
    return out;
}

std::vector<double> pair_means(const std::vector<double>& per_type) {
    const std::size_t t = per_type.size();
    std::vector<double> out(t * t);
    for (std::size_t t1 = 0; t1 < t; ++t1)
        for (std::size_t t2 = 0; t2 < t; ++t2)
            out[t1 * t + t2] = (per_type[t2] + per_type[t1]) * 0.5;
    return out;
}

}  // namespace

void build_nep_pair_tables(NepModel& model) {
    const auto t = static_cast<std::size_t>(model.type_count);
    model.pair_radial_cutoffs = pair_means(model.type_radial_cutoffs);
    model.pair_angular_cutoffs = pair_means(model.type_angular_cutoffs);
    model.radial_coefficients =
        regroup_per_pair(model.raw_radial_coefficients, t * t,
                         static_cast<std::size_t>(model.n_max_radial) + 1,
                         static_cast<std::size_t>(model.basis_size_radial) + 1);
    model.angular_coefficients =
        regroup_per_pair(model.raw_angular_coefficients, t * t,
                         static_cast<std::size_t>(model.n_max_angular) + 1,
                         static_cast<std::size_t>(model.basis_size_angular) + 1);
}

}  // namespace korvane
