#include "calculators/atom_centred/c00ps/c00ps_options.hpp"

#include <cmath>
#include <stdexcept>

#include "core/species.hpp"

namespace korvane {

void validate_c00ps_options(const C00PSMlffOptions& o) {
    if (o.species.empty()) throw std::invalid_argument("C00PS-MLFF species must not be empty");
    if (!std::isfinite(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial < 1 || o.l_max < 0)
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
