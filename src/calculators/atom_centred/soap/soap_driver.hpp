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
// the core structure driver, each structure's neighbour search set up once and
// asked atom by atom: a lone structure's atoms shared among the threads,
// several structures each computed on one thread. Every structure writes all
// its rows unless the call throws. Throws CancelledError after the loops when
// cancellation was requested.
void compute_soap_batch(const StructureBatch& batch, const SoapCallData& call, double* result,
                        ComputeControl& control);

}  // namespace korvane
