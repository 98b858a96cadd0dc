#pragma once
// The SOAP kernel over the atoms of one structure and over the structures of
// a batch, with the three averaging modes.

#include <cstdint>

#include "calculators/atom_centred/soap/soap_options.hpp"
#include "calculators/atom_centred/soap/soap_tables.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"

namespace korvane {

// Read-only data shared by every thread of one call.
struct SoapCallData {
    const SoapOptions* options = nullptr;
    const SoapTables* tables = nullptr;
    std::int64_t feature_count = 0;
    int channels = 0;
    bool averaged = false;  // one row per structure
    double neighbor_cutoff = 0.0;
};

// sqrt(-2 ln 0.001) sigma + r_cut: the Gaussian of a neighbour just outside
// r_cut still reaches into the sphere at a thousandth of its peak.
double soap_neighbor_cutoff(const SoapOptions& options);

// The rows of every structure (one when averaged, else one per atom) through
// the core structure driver: a lone structure searched on all threads and its
// atoms shared among them, several structures each searched and computed on
// one thread; throws CancelledError after the loops when cancellation was
// requested.
void compute_soap_batch(const StructureBatch& batch, const SoapCallData& call, double* result,
                        ComputeControl& control);

}  // namespace korvane
