#pragma once
// Options of the many-body tensor representation, its column layout and its
// species index.

#include <cstdint>
#include <vector>

#include "core/species.hpp"

namespace korvane {

// Geometry codes; any other value is accepted: no global term, local angle
// terms in degrees.
struct MbtrGeometry {
    enum : std::int32_t { atomic_number = 0, distance = 1, inverse_distance = 2, angle = 3,
                          cosine = 4 };
};

// Weighting codes; any other value weighs 1.
struct MbtrWeighting {
    enum : std::int32_t { unity = 0, exponential = 1, inverse_square = 2, smooth_cutoff = 3 };
};

// Normalisation codes; any other value normalises nothing.
struct MbtrNormalization {
    enum : std::int32_t { none = 0, l2 = 1, atom_count = 2, cell_volume = 3 };
};

struct MbtrOptions {
    std::vector<std::int32_t> species;  // position = species index
    std::int32_t geometry = MbtrGeometry::distance;
    std::int32_t weighting = MbtrWeighting::exponential;
    std::int32_t normalization = MbtrNormalization::none;
    double grid_min = 0.0;   // centre of the first grid point
    double grid_max = 6.0;   // centre of the last grid point
    double grid_sigma = 0.1;
    std::int32_t grid_n = 50;
    bool normalize_gaussians = true;  // false: times sqrt(2 pi) grid_sigma
    double scale = 0.5;               // decay of the exponential weighting
    double threshold = 0.001;         // smallest exponential weight kept
    double r_cut = 6.0;
    double sharpness = 2.0;  // exponent of the smooth cutoff
    bool local = false;      // one row per atom instead of one per structure
};

// Histogram blocks of one row. With S species and T = S (S + 1) / 2:
//   geometry 0:           S (global and local);
//   geometry 1, 2:        T global, S + 1 local (block 0 unused);
//   any other geometry:   S T global, (S + 1)(3S + 2) / 2 local.
// Throws std::overflow_error when the count does not fit in 64 bits.
std::int64_t mbtr_block_count(const MbtrOptions& options);

// Block of the unordered pair (i, j), i <= j, among the pairs of `kinds`
// kinds: i kinds + j - i (i + 1) / 2.
inline std::int64_t mbtr_pair_block(std::int64_t i, std::int64_t j, std::int64_t kinds) {
    return i * kinds + j - i * (i + 1) / 2;
}

// Columns of one row: blocks x grid_n. A negative grid_n gives a negative
// count (saturated at the int64 minimum), which the result array refuses;
// throws std::overflow_error when a positive count does not fit in 64 bits.
std::int64_t mbtr_feature_count(const MbtrOptions& options);

// Cutoff of the neighbour search: r_cut when positive, else grid_max for the
// unity weighting; widened to where the exponential weight reaches the
// threshold (half that distance for angles); grid_max when still not positive.
double mbtr_search_cutoff(const MbtrOptions& options);

// Throws std::invalid_argument("invalid MBTR grid") for a grid of fewer than
// two points, bounds, spacing or width that are not finite, grid_min not
// below grid_max, a width not above 0 or, without normalised Gaussians, one
// whose area factor overflows; and, when the geometry weighs its terms,
// for a weighting parameter that would give non-finite weights: the
// exponential weighting's scale NaN or -inf, or negative enough that
// exp(-scale s) overflows for a term within the search cutoff (s up to the
// cutoff for pairs, 4 times it for angles), the smooth cutoff's sharpness
// not finite or negative, r_cut NaN or -inf as the cutoff of weightings 2
// and 3.
void check_mbtr_options(const MbtrOptions& options);

// Throws std::invalid_argument for an empty list ("species must not be
// empty") and for an entry not above 0 or repeated ("species must contain
// unique positive atomic numbers").
SpeciesIndex build_mbtr_species_index(const std::vector<std::int32_t>& species);

}  // namespace korvane
