#include "calculators/atom_centred/c00ps/c00ps_options.hpp"

#include <cmath>
#include <stdexcept>

#include "core/species.hpp"

namespace korvane {

namespace {

// About a second of radial-basis construction, in the units of
// c00ps_radial_basis_work.
constexpr double kRadialBasisWorkLimit = 1.5e8;

}  // namespace

double c00ps_radial_basis_work(std::int32_t l_max, std::int32_t n_radial) {
    // Degree l evaluates j_l, a recurrence of about l steps, for its zero scan,
    // the bisection of every zero and the norm quadrature; its cost is modelled
    // as (l + 8) (l + 120 n_radial), constants fitted to measured build times.
    // Summed over l in closed form: exact integers near the limit, finite for
    // every int32 pair.
    const double L = static_cast<double>(l_max);
    const double s0 = L + 1.0;
    const double s1 = L * (L + 1.0) / 2.0;
    const double s2 = L * (L + 1.0) * (2.0 * L + 1.0) / 6.0;
    return 120.0 * static_cast<double>(n_radial) * (s1 + 8.0 * s0) + (s2 + 8.0 * s1);
}

void validate_c00ps_options(const C00PSMlffOptions& o) {
    if (o.species.empty()) throw std::invalid_argument("C00PS-MLFF species must not be empty");
    if (!std::isfinite(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial < 1 || o.l_max < 0 ||
        c00ps_radial_basis_work(o.l_max, o.n_radial) > kRadialBasisWorkLimit)
        throw std::invalid_argument("invalid C00PS-MLFF radial or angular parameters");
    // Taken as unsigned, so negative values fail too.
    if (static_cast<std::uint32_t>(o.cutoff_function) > 3u)
        throw std::invalid_argument("invalid C00PS-MLFF cutoff function");
    if (o.radial_weight < 0.0 || o.angular_weight < 0.0 || !std::isfinite(o.radial_weight) ||
        !std::isfinite(o.angular_weight))
        throw std::invalid_argument("C00PS-MLFF weights must be finite and non-negative");
    for (std::int32_t z : o.species)
        if (z <= 0) throw std::invalid_argument("C00PS-MLFF species must be positive");
    (void)build_species_index(o.species);
    if (!o.include_radial && !o.include_angular)
        throw std::invalid_argument("at least one C00PS-MLFF descriptor block must be enabled");
}

}  // namespace korvane
