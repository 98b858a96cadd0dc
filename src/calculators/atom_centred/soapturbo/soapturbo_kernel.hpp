#pragma once
// The SOAPTurbo kernel: per central atom, the density coefficients of its
// neighbourhood, the full power spectrum, the compressed row and its
// normalisation.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_angular.hpp"
#include "calculators/atom_centred/soapturbo/soapturbo_compression.hpp"
#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"
#include "calculators/atom_centred/soapturbo/soapturbo_radial.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"

namespace korvane {

// Everything the kernel reads, prepared once per call and shared read-only.
struct SoapTurboCallData {
    const SoapTurboOptions* options = nullptr;
    const SoapTurboCompressionMap* map = nullptr;
    std::vector<std::int32_t> atom_species;          // species index per batch atom
    std::vector<char> central;                       // per species
    std::vector<std::int64_t> radial_offsets;        // S + 1; the last is N
    std::vector<SoapTurboRadialBasis> bases;         // per species
    std::vector<std::vector<double>> centre_gaussian;  // per species, empty when unused
    std::vector<double> angular_norms;               // per (l, m)
    std::int64_t full_count = 0;                     // L N (N + 1) / 2
    std::int32_t max_alpha = 0;
};

// Per-thread scratch, sized for one call's data and reused across structures.
struct SoapTurboWorkspace {
    std::vector<double> coefficients;  // N x n_lm complex, (re, im) interleaved
    std::vector<double> spectrum;      // full_count
    std::vector<double> radial;        // max_alpha
    std::vector<double> angular;       // n_lm complex
    SoapTurboRadialScratch radial_scratch;
    SoapTurboAngularScratch angular_scratch;
    void size_for(const SoapTurboCallData& call);
};

// Adds the contribution of one neighbour of species u (or of the central atom
// itself when `centre`) to the coefficient buffer.
void accumulate_soapturbo_neighbor(const SoapTurboCallData& call, std::size_t u, double r,
                                   double dx, double dy, double dz, bool centre,
                                   SoapTurboWorkspace& ws);

// Full power spectrum of the coefficient buffer: i <= j < N outer, l inner.
void soapturbo_power_spectrum(const SoapTurboCallData& call, const double* coefficients,
                              double* spectrum);

// Whether the atom of species index s has a row.
inline bool is_soapturbo_centre(const SoapTurboCallData& call, std::int32_t s) {
    return call.central[static_cast<std::size_t>(s)] != 0;
}

// Writes the `cols` columns of `row` for a central atom, `centre` of `list`
// (a list whose atoms are those of `atom_species`, species indices);
// `ws` must be sized for the call. The neighbours poll the control (an atom
// of a tiny cell has millions) and throw CancelledError.
void compute_soapturbo_atom(const NeighborList& list, const std::int32_t* atom_species,
                            std::int64_t centre, const SoapTurboCallData& call, double* row,
                            std::int64_t cols, SoapTurboWorkspace& ws,
                            const ComputeControl* control = nullptr);

}  // namespace korvane
