#include "calculators/atom_centred/soap/soap_calculator.hpp"

#include <stdexcept>

#include "calculators/atom_centred/soap/soap_driver.hpp"
#include "calculators/atom_centred/soap/soap_expansion.hpp"
#include "calculators/atom_centred/soap/soap_tables.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"

namespace korvane {

SoapOptions SoapCalculator::call_options(std::int32_t num_threads) const {
    SoapOptions o = options_;
    if (num_threads > 0) o.num_threads = num_threads;
    return o;
}

std::int64_t SoapCalculator::result_rows(const SoapOptions& options, const StructureBatch& batch) {
    return options.inner_average || options.outer_average ? batch.n_structures : batch.n_atoms;
}

void SoapCalculator::compute(const StructureBatch& batch, const SoapOptions& o,
                             ComputeControl& control, double* result, std::int64_t rows,
                             std::int64_t cols) const {
    const auto lock = state_.lock_open("SOAP calculator is closed", false);
    validate_structure_batch(batch);
    check_batch_species(batch, o.species);
    // The record as the caller set it: a num_threads argument must not hide a
    // negative thread count. The call options differ from it only there.
    validate_soap_options(options_);
    const std::int64_t fc = soap_feature_count(o);
    if ((result == nullptr && rows * cols != 0) || rows != result_rows(o, batch) || cols != fc)
        throw std::logic_error("internal result shape mismatch");

    // Every structure writes all its rows, so only a batch without structures
    // has rows to clear.
    reset_then_zero(&control, batch.n_structures, result,
                    batch.n_structures == 0 ? rows * cols : 0, o.num_threads);
    const SoapTables tables = build_soap_tables(o);
    SoapCallData call;
    call.options = &o;
    call.tables = &tables;
    call.feature_count = fc;
    call.channels = soap_channel_count(o);
    call.averaged = o.inner_average || o.outer_average;
    call.neighbor_cutoff = soap_neighbor_cutoff(o);

    compute_soap_batch(batch, call, result, control);
}

}  // namespace korvane
