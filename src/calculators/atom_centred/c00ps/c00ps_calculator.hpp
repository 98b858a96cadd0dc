#pragma once
// The C00PS-MLFF calculator: its own copy of the options, its radial basis and
// layout, the closed flag, and compute (checks, then the structure loop of
// c00ps_driver.hpp).

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/c00ps/c00ps_kernel.hpp"
#include "calculators/atom_centred/c00ps/c00ps_options.hpp"
#include "calculators/atom_centred/c00ps/c00ps_radial_basis.hpp"
#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"

namespace korvane {

class C00PSMlffCalculator {
public:
    // Validates the options (std::invalid_argument) and builds the radial
    // basis (std::runtime_error when its zeros cannot all be found).
    explicit C00PSMlffCalculator(C00PSMlffOptions options);

    const C00PSMlffOptions& options() const { return options_; }
    const C00psRadialBasis& basis() const { return basis_; }
    std::int64_t feature_count() const { return layout_.cols; }
    std::vector<std::int32_t> radial_counts() const { return basis_.counts; }
    std::vector<std::int32_t> species() const { return options_.species; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Checks the batch, resets the control and writes one row of `cols` =
    // feature_count() columns per atom of the batch into `result`.
    void compute(const StructureBatch& batch, ComputeControl& control, double* result,
                 std::int64_t cols) const;

private:
    C00PSMlffOptions options_;
    C00psRadialBasis basis_;
    C00psLayout layout_;
    mutable CalculatorState state_;  // compute_mutex and closed flag
};

}  // namespace korvane
