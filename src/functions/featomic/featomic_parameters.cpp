/*
 * Checks the shared Featomic parameters and derives their sizes in checked arithmetic. Any size
 * that does not fit throws std::overflow_error with one shared message.
 */
#include "functions/featomic/featomic_parameters.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/checked.hpp"

namespace korvane {

const char* const kFeatomicSizeTooLarge = "Featomic descriptor size is too large";

namespace {
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

void validate_featomic_parameters(const FeatomicParameters& p) {
    // Each real value must be finite and above 0, so NaN and infinity fail. max_radial and
    // max_angular may be 0, exponent must be at least 1, and species is not checked here.
    const bool ok = finite_positive(p.cutoff) && finite_positive(p.density_width) &&
                    p.max_radial >= 0 && p.max_angular >= 0 && finite_positive(p.k_cutoff) &&
                    p.exponent >= 1 && finite_positive(p.radial_radius);
    if (!ok) throw std::invalid_argument("invalid Featomic descriptor parameters");
}

void check_featomic_offsets(const StructureBatch& batch) { check_batch_offsets(batch); }

std::int32_t featomic_radial_count(const FeatomicParameters& p) {
    // The addition is done in 64 bits first, so a max_radial at the int32 maximum is refused by
    // the cast instead of wrapping.
    const std::int64_t n = checked_add<std::overflow_error>(p.max_radial, 1, kFeatomicSizeTooLarge);
    return checked_cast<std::int32_t, std::overflow_error>(n, kFeatomicSizeTooLarge);
}

std::int64_t featomic_channel_count(const FeatomicParameters& p) {
    return checked_add<std::overflow_error>(p.max_angular, 1, kFeatomicSizeTooLarge);
}

std::int64_t featomic_species_count(const FeatomicParameters& p) {
    return checked_cast<std::int64_t, std::overflow_error>(p.species.size(), kFeatomicSizeTooLarge);
}

std::vector<std::int32_t> map_species_indices(const StructureBatch& batch,
                                              const SpeciesColumnMap& columns) {
    return species_positions<std::int32_t>(batch, columns);
}

}  // namespace korvane
