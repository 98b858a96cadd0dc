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

// Rows of structure 0 of `view` (one when averaged, else one per atom) from
// `rows` on. parallel: atoms on the options' thread count with per-call
// workspaces, CancelledError thrown here; otherwise the calling thread with
// its persistent workspace, cancellation only skipping atoms: the result is
// then true, and the caller must raise CancelledError after its loop.
bool compute_soap_structure(const StructureBatch& view, const SoapCallData& call,
                            const NeighborList& list, double* rows, ComputeControl& control,
                            bool parallel);

// Structures in parallel, each one serial; throws CancelledError after the loop
// when cancellation was requested.
void compute_soap_batch(const StructureBatch& batch, const SoapCallData& call, double* result,
                        ComputeControl& control);

}  // namespace korvane
