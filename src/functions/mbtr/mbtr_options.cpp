#include "functions/mbtr/mbtr_options.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/checked.hpp"

namespace korvane {

namespace {

const std::string kCountMessage = "MBTR feature count does not fit in 64 bits";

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
    const __int128 count = static_cast<__int128>(mbtr_block_count(o)) * o.grid_n;
    if (count < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    if (count > std::numeric_limits<std::int64_t>::max()) throw std::overflow_error(kCountMessage);
    return static_cast<std::int64_t>(count);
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
