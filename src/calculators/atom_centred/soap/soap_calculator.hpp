#pragma once
// SoapCalculator: its own copy of the options, the closed flag, and compute.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soap/soap_options.hpp"
#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"

namespace korvane {

class SoapCalculator {
public:
    explicit SoapCalculator(const SoapOptions& options) : options_(options) {}

    const SoapOptions& options() const { return options_; }
    // Throws std::overflow_error when the count does not fit in int64.
    std::int64_t feature_count() const { return soap_feature_count(options_); }
    std::vector<std::int32_t> species() const { return options_.species; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // The options a call runs with: a positive num_threads argument replaces
    // the options' thread count; 0 or a negative one keeps it.
    SoapOptions call_options(std::int32_t num_threads) const;

    // Rows of the result for `batch`: one per structure when the options
    // average, one per atom otherwise.
    static std::int64_t result_rows(const SoapOptions& options, const StructureBatch& batch);

    // Checks, tables, neighbour search and kernel for `call_options`, which
    // come from call_options(); the checks validate the calculator's own record.
    // `result` holds `rows` x `cols` values as sized from the call options
    // (null when the record is invalid, in which case validation throws first).
    void compute(const StructureBatch& batch, const SoapOptions& call_options,
                 ComputeControl& control, double* result, std::int64_t rows,
                 std::int64_t cols) const;

private:
    SoapOptions options_;
    mutable CalculatorState state_;  // compute_mutex and closed flag
};

}  // namespace korvane
