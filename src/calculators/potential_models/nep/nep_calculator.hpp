#pragma once
// NepCalculator: the descriptor of a NEP model read from its file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calculators/potential_models/nep/nep_model.hpp"
#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"

namespace korvane {

struct NepOptions {
    std::string model_path;
    std::int32_t num_threads = 0;  // 0: as many as the OpenMP runtime offers
};

class NepCalculator {
public:
    // Reads the model first, so a bad file is reported before a bad thread count.
    explicit NepCalculator(const NepOptions& options);

    std::int64_t feature_count() const { return model_->feature_count; }
    std::vector<std::int32_t> species() const { return model_->species; }
    std::string model_path() const { return model_->model_path; }
    double radial_cutoff() const { return model_->radial_cutoff; }
    double angular_cutoff() const { return model_->angular_cutoff; }
    std::int32_t n_max_radial() const { return model_->n_max_radial; }
    std::int32_t n_max_angular() const { return model_->n_max_angular; }
    std::int32_t l_max() const { return model_->l_max; }
    std::int32_t num_threads() const { return num_threads_; }
    const NepModel& model() const { return *model_; }

    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Fills n_atoms x feature_count values at `result`; calls on one
    // calculator run one after another.
    void compute(const StructureBatch& batch, double* result, ComputeControl* control) const;

private:
    std::shared_ptr<const NepModel> model_;
    std::int32_t num_threads_ = 0;
    mutable CalculatorState state_;
};

}  // namespace korvane
