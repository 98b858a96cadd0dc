#pragma once
// The ACSF calculator: its own copy of the options, the closed flag, and
// compute (checks, tables, then the structure loop of acsf_driver.hpp).

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/acsf/acsf_kernel.hpp"
#include "calculators/atom_centred/acsf/acsf_options.hpp"
#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"

namespace korvane {

class AcsfCalculator {
public:
    explicit AcsfCalculator(const AcsfOptions& options) : options_(options) {}

    const AcsfOptions& options() const { return options_; }
    std::int64_t feature_count() const { return acsf_feature_count(options_); }
    std::vector<std::int32_t> species() const { return options_.species; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Checks the batch and the options, resets the control and writes one row
    // of `cols` = feature_count() columns per atom of the batch into `result`
    // (which may be null only when the checks are bound to fail).
    void compute(const StructureBatch& batch, ComputeControl& control, double* result,
                 std::int64_t cols) const;

private:
    AcsfOptions options_;
    mutable CalculatorState state_;
};

}  // namespace korvane
