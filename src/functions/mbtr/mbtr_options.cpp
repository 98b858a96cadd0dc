#include "functions/mbtr/mbtr_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/checked.hpp"

namespace korvane {

namespace {

const std::string kCountMessage = "MBTR feature count does not fit in 64 bits";

// Whether exp(-scale s) stays finite for every term within the search radius
// rc: s is a distance up to rc for pairs and, for angles, the sum of two
// distances up to rc and their separation, at most 4 rc. A negative scale
// grows the weight with distance; an unusable radius is refused later by the
// neighbour search, with its own message.
bool exponential_weights_finite(const MbtrOptions& o) {
    if (!(o.scale < 0.0)) return true;
    const bool pairs = o.geometry == MbtrGeometry::distance ||
                       o.geometry == MbtrGeometry::inverse_distance;
    const bool angles = o.geometry == MbtrGeometry::angle || o.geometry == MbtrGeometry::cosine;
    if (!pairs && !angles && !o.local) return true;  // no global term to weigh
    const double rc = mbtr_search_cutoff(o);
    if (!std::isfinite(rc) || rc <= 0.0) return true;
    return std::isfinite(std::exp(-o.scale * (pairs ? rc : rc * 4.0)));
}

}  // namespace

std::int64_t mbtr_block_count(const MbtrOptions& o) {
    const auto s = checked_cast<std::int64_t, std::overflow_error>(o.species.size(), kCountMessage);
    const std::int64_t s1 = checked_add<std::overflow_error>(s, 1, kCountMessage);
    const std::int64_t pairs = checked_mul<std::overflow_error>(s, s1, kCountMessage) / 2;
    switch (o.geometry) {
        case MbtrGeometry::atomic_number:
            return s;
        case MbtrGeometry::distance:
        case MbtrGeometry::inverse_distance:
            return o.local ? s1 : pairs;
        default:
            break;
    }
    if (!o.local) return checked_mul<std::overflow_error>(s, pairs, kCountMessage);
    // (S + 1)(3S + 2) is even: one of its factors is.
    const std::int64_t three_s2 = checked_add<std::overflow_error>(
        checked_mul<std::overflow_error>(s, 3, kCountMessage), 2, kCountMessage);
    return checked_mul<std::overflow_error>(s1, three_s2, kCountMessage) / 2;
}

std::int64_t mbtr_feature_count(const MbtrOptions& o) {
    const std::int64_t blocks = mbtr_block_count(o);
    const std::optional<std::int64_t> count = try_mul(blocks, o.grid_n);
    if (count) return *count;
    // Out of range: a negative product is clamped, a positive one refused.
    if ((blocks < 0) != (o.grid_n < 0)) return std::numeric_limits<std::int64_t>::min();
    throw std::overflow_error(kCountMessage);
}

double mbtr_search_cutoff(const MbtrOptions& o) {
    double rc = 0.0;
    if (o.r_cut > 0.0)
        rc = o.r_cut;
    else if (o.weighting == MbtrWeighting::unity)
        rc = o.grid_max;
    if (o.weighting == MbtrWeighting::exponential && o.scale > 0.0) {
        const bool angles = o.geometry == MbtrGeometry::angle || o.geometry == MbtrGeometry::cosine;
        const double reach = -std::log(o.threshold) * (angles ? 0.5 : 1.0) / o.scale;
        rc = std::max(rc, reach);  // a NaN reach keeps rc
    }
    if (!(rc > 0.0)) rc = o.grid_max;
    return rc;
}

void check_mbtr_options(const MbtrOptions& o) {
    const bool grid_ok = o.grid_n >= 2 && std::isfinite(o.grid_min) &&
                         std::isfinite(o.grid_max) && o.grid_min < o.grid_max &&
                         std::isfinite(o.grid_max - o.grid_min) && std::isfinite(o.grid_sigma) &&
                         o.grid_sigma > 0.0 &&
                         (o.normalize_gaussians ||
                          std::isfinite(std::sqrt(6.283185307179586) * o.grid_sigma));
    if (!grid_ok) throw std::invalid_argument("invalid MBTR grid");
    if (o.geometry == MbtrGeometry::atomic_number) return;  // weight 1 throughout
    bool weights_ok = true;
    switch (o.weighting) {
        case MbtrWeighting::exponential:
            weights_ok = o.scale >= -std::numeric_limits<double>::max() &&  // not NaN, not -inf
                         exponential_weights_finite(o);
            break;
        case MbtrWeighting::inverse_square:
            weights_ok = o.r_cut >= -std::numeric_limits<double>::max();  // not NaN, not -inf
            break;
        case MbtrWeighting::smooth_cutoff:
            weights_ok = o.r_cut >= -std::numeric_limits<double>::max() &&
                         std::isfinite(o.sharpness) && o.sharpness >= 0.0;
            break;
        default:
            break;
    }
    if (!weights_ok) throw std::invalid_argument("invalid MBTR grid");
}

SpeciesIndex build_mbtr_species_index(const std::vector<std::int32_t>& species) {
    if (species.empty()) throw std::invalid_argument("species must not be empty");
    SpeciesIndex index;
    index.reserve(species.size());
    for (std::size_t i = 0; i < species.size(); ++i)
        if (species[i] <= 0 || !index.emplace(species[i], static_cast<std::int32_t>(i)).second)
            throw std::invalid_argument("species must contain unique positive atomic numbers");
    return index;
}

}  // namespace korvane
