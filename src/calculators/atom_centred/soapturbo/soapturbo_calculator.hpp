#pragma once
// SoapTurboCalculator: its own copy of the options, the closed flag, and
// compute (checks, tables, then the structure loop of soapturbo_driver.hpp,
// which searches each structure's neighbours).

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_kernel.hpp"
#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"
#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"

namespace korvane {

class SoapTurboCalculator {
public:
    explicit SoapTurboCalculator(SoapTurboOptions options) : options_(std::move(options)) {}

    const SoapTurboOptions& options() const { return options_; }
    // Not validated; throws std::overflow_error only when the count does not fit in 64 bits.
    std::int64_t feature_count() const { return soapturbo_feature_count(options_); }
    std::vector<std::int32_t> species() const { return options_.species; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Checks the options and the batch species, then writes one row of `cols`
    // = feature_count() columns per central atom into `result`, n_atoms x
    // cols (null only when the options are bound to be refused); rows of
    // other atoms are zeros.
    void compute(const StructureBatch& batch, ComputeControl& control, double* result,
                 std::int64_t cols) const;

private:
    SoapTurboOptions options_;
    mutable CalculatorState state_;  // compute_mutex and closed flag
};

}  // namespace korvane
