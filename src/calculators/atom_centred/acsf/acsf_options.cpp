#include "calculators/atom_centred/acsf/acsf_options.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace korvane {

// Exact in 128 bits: every operand is below 2^63 in magnitude and the species
// count below 2^61, so |radial| < 2^125 and no intermediate can wrap.
std::optional<std::int64_t> try_acsf_feature_count(const AcsfOptions& o) {
    using Wide = __int128;
    const auto s = static_cast<Wide>(o.species.size());
    const Wide radial = s * (Wide{1} + o.n_g2 + o.n_g3);
    const Wide pairs = s * (s + 1) / 2;  // s (s + 1) is even
    const Wide angular_per_pair = Wide{o.n_g4} + o.n_g5;
    const Wide limit = std::numeric_limits<std::int64_t>::max();
    Wide angular = 0;
    if (angular_per_pair != 0 && pairs != 0) {
        // pairs can reach 2^121. Beyond 2^126 in magnitude no radial part
        // (below 2^125) can bring the sum back into 64 bits; up to it the sum
        // stays below 2^127, so a negative radial part may still compensate.
        const Wide magnitude = angular_per_pair < 0 ? -angular_per_pair : angular_per_pair;
        if (pairs > (Wide{1} << 126) / magnitude) return std::nullopt;
        angular = angular_per_pair * pairs;
    }
    const Wide total = radial + angular;
    if (total > limit || total < -limit - 1) return std::nullopt;
    return static_cast<std::int64_t>(total);
}

namespace {

// Whether `entries` equals per x count without forming the product.
bool has_entries(std::size_t entries, std::int64_t per, std::int64_t count) {
    return entries % static_cast<std::size_t>(per) == 0 &&
           entries / static_cast<std::size_t>(per) == static_cast<std::uint64_t>(count);
}

bool all_finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Entries first, first + stride, ... must be positive.
bool positive_at(const std::vector<double>& values, std::size_t first, std::size_t stride) {
    for (std::size_t i = first; i < values.size(); i += stride)
        if (!(values[i] > 0.0)) return false;
    return true;
}

// In every (eta, zeta, lambda) triple with |lambda| > 1, zeta is an integer:
// the base (1 + lambda cos theta) / 2 is then negative at some angles, where
// pow gives NaN for a non-integer exponent.
bool zeta_integer_where_lambda_wide(const std::vector<double>& triples) {
    for (std::size_t i = 0; i + 2 < triples.size(); i += 3)
        if (std::fabs(triples[i + 2]) > 1.0 && std::floor(triples[i + 1]) != triples[i + 1]) return false;
    return true;
}

}  // namespace

std::int64_t acsf_feature_count(const AcsfOptions& options) {
    const std::optional<std::int64_t> count = try_acsf_feature_count(options);
    if (!count) throw std::overflow_error("ACSF feature count does not fit in 64 bits");
    return *count;
}

bool acsf_option_sizes_valid(const AcsfOptions& o) {
    const bool sizes_ok = std::isfinite(o.r_cut) && o.r_cut > 0.0 && o.n_g2 >= 0 &&
                          o.n_g3 >= 0 && o.n_g4 >= 0 && o.n_g5 >= 0 &&
                          has_entries(o.g2_params.size(), 2, o.n_g2) &&
                          has_entries(o.g3_params.size(), 1, o.n_g3) &&
                          has_entries(o.g4_params.size(), 3, o.n_g4) &&
                          has_entries(o.g5_params.size(), 3, o.n_g5) && o.num_threads >= 0;
    // The column count must also be representable: it sizes the result rows.
    return sizes_ok && try_acsf_feature_count(o).has_value();
}

void validate_acsf_options(const AcsfOptions& o) {
    if (!acsf_option_sizes_valid(o)) throw std::invalid_argument("invalid ACSF parameters");
    if (!all_finite(o.g2_params)) throw std::invalid_argument("ACSF parameters must be finite");
    if (!positive_at(o.g2_params, 0, 2))
        throw std::invalid_argument("ACSF G2 eta parameters must be positive");
    if (!all_finite(o.g4_params)) throw std::invalid_argument("ACSF parameters must be finite");
    if (!positive_at(o.g4_params, 0, 3) || !positive_at(o.g4_params, 1, 3))
        throw std::invalid_argument("ACSF G4 eta and zeta parameters must be positive");
    if (!zeta_integer_where_lambda_wide(o.g4_params))
        throw std::invalid_argument("ACSF G4 lambda must be within [-1, 1] for a non-integer zeta");
    if (!all_finite(o.g3_params)) throw std::invalid_argument("ACSF parameters must be finite");
    if (!all_finite(o.g5_params)) throw std::invalid_argument("ACSF parameters must be finite");
    if (!positive_at(o.g5_params, 0, 3) || !positive_at(o.g5_params, 1, 3))
        throw std::invalid_argument("ACSF G5 eta and zeta parameters must be positive");
    if (!zeta_integer_where_lambda_wide(o.g5_params))
        throw std::invalid_argument("ACSF G5 lambda must be within [-1, 1] for a non-integer zeta");
}

}  // namespace korvane
