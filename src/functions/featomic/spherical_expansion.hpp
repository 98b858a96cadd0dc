#pragma once
// The spherical expansion of every atom's neighbour density on the GTO radial
// basis times real spherical harmonics, and the spectra derived from it.

#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

enum class FeatomicSphericalKind : std::int32_t {
    spherical_expansion = 0,
    radial_spectrum = 2,
    power_spectrum = 3,
    lode = 4,
};

// Every value other than 2, 3 and 4 is the spherical expansion.
FeatomicSphericalKind featomic_spherical_kind(std::int32_t kind);

// Columns per atom, in checked 64-bit arithmetic (std::overflow_error).
std::int64_t featomic_feature_count(const FeatomicParameters& params, FeatomicSphericalKind kind);

// Smooth cutoff: 1 up to cutoff - w, a cosine step to 0 at the cutoff, w = min(cutoff, 0.5).
double featomic_cutoff_switch(double r, double cutoff);

// `result` holds n_atoms rows of featomic_feature_count(params, kind) columns.
void compute_spherical_expansion(const StructureBatch& batch, const FeatomicParameters& params,
                                 FeatomicSphericalKind kind, double* result,
                                 ComputeControl& control);

}  // namespace korvane
