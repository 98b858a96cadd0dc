#pragma once
// The parameter record shared by the Featomic functions, its check, and the
// species column of every atom of a batch.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/species.hpp"

namespace korvane {

struct FeatomicParameters {
    std::vector<std::int32_t> species;  // order of the species columns and blocks
    double cutoff = 6.0;
    double density_width = 0.3;
    std::int32_t max_radial = 6;
    std::int32_t max_angular = 4;
    double k_cutoff = 2.5;
    std::int32_t exponent = 1;
    double radial_radius = 6.0;
    std::int32_t num_threads = 0;  // below 1: all threads the runtime offers
};

// Throws std::invalid_argument("invalid Featomic descriptor parameters").
void validate_featomic_parameters(const FeatomicParameters& params);

// Refuses offsets that do not describe the batch arrays before anything is read
// through them (the Featomic functions run no other batch check).
void check_featomic_offsets(const StructureBatch& batch);

// max_radial + 1, the number of species and max_angular + 1, in checked 64-bit arithmetic;
// throws std::overflow_error when a size cannot be represented.
std::int32_t featomic_radial_count(const FeatomicParameters& params);
std::int64_t featomic_species_count(const FeatomicParameters& params);
std::int64_t featomic_channel_count(const FeatomicParameters& params);  // max_angular + 1
extern const char* const kFeatomicSizeTooLarge;

// The species column of every atom, in atom order; throws
// std::invalid_argument for an atomic number absent from the map.
std::vector<std::int32_t> map_species_indices(const StructureBatch& batch,
                                              const SpeciesColumnMap& columns);

}  // namespace korvane
