#pragma once
// Moment-tensor descriptor calculator: native (from the options), the moment
// vector of an MLIP-2 potential file, or the outputs of an MLIP-4 JSON
// potential.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calculators/potential_models/mtp/mtp_options.hpp"
#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"

namespace korvane {

class MtpCalculator {
public:
    // Reads the potential file when potential_path is set; nothing else is
    // checked here, the options are validated by compute.
    explicit MtpCalculator(MtpOptions options);

    std::int64_t feature_count() const;
    std::vector<std::int32_t> species() const { return options_.species; }

    bool official_model() const { return model_ != nullptr; }
    bool official_mlip4() const { return model_ != nullptr && model_->is_mlip4; }
    std::string official_format() const;
    std::vector<std::int32_t> official_alpha_moment_mapping() const;
    double official_min_dist() const { return model_ ? model_->min_dist : 0.0; }
    double official_max_dist() const { return model_ ? model_->max_dist : 0.0; }
    std::int32_t official_radial_basis_size() const {
        return model_ ? model_->radial_basis_size : 0;
    }
    std::int32_t official_radial_funcs_count() const {
        return model_ ? model_->radial_funcs_count : 0;
    }
    std::string official_radial_basis_type() const {
        return model_ ? model_->radial_basis_type : std::string();
    }

    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Fills `result` (n_atoms rows of feature_count values). Runs without the
    // interpreter lock; never resets the control.
    void compute(const StructureBatch& batch, ComputeControl& control, double* result,
                 std::int64_t feature_count);

private:
    void compute_native(const StructureBatch& batch, ComputeControl& control, double* result,
                        std::int64_t feature_count);
    void compute_mlip2(const StructureBatch& batch, ComputeControl& control, double* result,
                       std::int64_t feature_count);
    void compute_mlip4(const StructureBatch& batch, ComputeControl& control, double* result,
                       std::int64_t feature_count);

    MtpOptions options_;
    std::shared_ptr<OfficialMtpModel> model_;  // empty in native mode
    CalculatorState state_;
};

}  // namespace korvane
