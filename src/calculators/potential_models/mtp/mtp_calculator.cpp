#include "calculators/potential_models/mtp/mtp_calculator.hpp"

#include <stdexcept>
#include <utility>

#include "calculators/potential_models/mtp/mlip2/mlip2_kernel.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_kernel.hpp"
#include "calculators/potential_models/mtp/native/native_descriptor.hpp"
#include "calculators/potential_models/mtp/potential_loader.hpp"
#include "core/checked.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"

namespace korvane {

MtpCalculator::MtpCalculator(MtpOptions options) : options_(std::move(options)) {
    if (!options_.potential_path.empty()) {
        auto model = std::make_shared<OfficialMtpModel>();
        load_official_mtp_model(*model, options_.potential_path);
        model_ = std::move(model);
    }
}

std::int64_t MtpCalculator::feature_count() const {
    if (!model_) return native_feature_count(options_);
    if (model_->is_mlip4)
        return static_cast<std::int64_t>(model_->compiled_model->impl->outputs.size());
    return static_cast<std::int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

std::string MtpCalculator::official_format() const {
    if (!model_) return std::string();
    return model_->is_mlip4 ? "MLIP-4" : "MLIP-2";
}

std::vector<std::int32_t> MtpCalculator::official_alpha_moment_mapping() const {
    return model_ ? model_->alpha_moment_mapping : std::vector<std::int32_t>();
}

void MtpCalculator::compute(const StructureBatch& batch, ComputeControl& control, double* result,
                            std::int64_t feature_count) {
    const auto lock = state_.lock_open("MTP calculator is closed", true);
    if (!model_)
        compute_native(batch, control, result, feature_count);
    else if (!model_->is_mlip4)
        compute_mlip2(batch, control, result, feature_count);
    else
        compute_mlip4(batch, control, result, feature_count);
}

void MtpCalculator::compute_native(const StructureBatch& batch, ComputeControl& control,
                                   double* result, std::int64_t feature_count) {
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    check_native_options(options_);
    if (batch.n_atoms == 0) return;
    zero_result(result, batch.n_atoms * feature_count, options_.num_threads, &control);
    const NeighborList neighbors = build_neighbor_list(batch, options_.max_dist, &control,
                                                       options_.num_threads, false, true);
    const SpeciesIndex index = build_species_index(options_.species);
    run_native_mtp(batch.n_structures, options_.num_threads, control, batch, result,
                   feature_count, options_, native_channel_count(options_), neighbors, index);
}

void MtpCalculator::compute_mlip2(const StructureBatch& batch, ComputeControl& control,
                                  double* result, std::int64_t feature_count) {
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    if (static_cast<std::int32_t>(options_.species.size()) != model_->species_count)
        throw std::invalid_argument(
            "MLIP-2 potential species_count does not match calculator species");
    if (batch.n_atoms == 0) return;
    zero_result(result, batch.n_atoms * feature_count, options_.num_threads, &control);
    const NeighborList neighbors = build_neighbor_list(batch, model_->max_dist, &control,
                                                       options_.num_threads, false, true);
    const SpeciesIndex index = build_species_index(options_.species);
    run_mlip2_mtp(batch.n_structures, options_.num_threads, control, batch, result,
                  feature_count, *model_, mlip2_highest_level(*model_), index, neighbors);
}

void MtpCalculator::compute_mlip4(const StructureBatch& batch, ComputeControl& control,
                                  double* result, std::int64_t feature_count) {
    const CompiledMtp4ModelImpl& m = *model_->compiled_model->impl;
    validate_structure_batch(batch);
    if (static_cast<std::int32_t>(options_.species.size()) != m.species_count)
        throw std::invalid_argument(
            "MLIP-4 potential species_order does not match calculator species");
    zero_result(result, batch.n_atoms * feature_count, options_.num_threads, &control);
    const NeighborList neighbors = build_neighbor_list(batch, m.radial_basis.maxdist, &control,
                                                       options_.num_threads, false, true);
    const SpeciesIndex index = build_species_index(options_.species);
    // Every atom's species is checked here, so the parallel kernel meets no
    // unknown or uncovered species.
    const bool damped = m.radial_basis.kind == Mtp4RadialKind::VdwDamped;
    const std::size_t covered = m.radial_basis.vdw_damped_params.size();
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto it = index.find(batch.numbers[i]);
        if (it == index.end())
            throw std::invalid_argument(
                "batch contains an atomic number outside MLIP-4 species_order");
        if (damped && !(static_cast<std::size_t>(it->second) + 2 < covered))
            throw std::invalid_argument(
                "RadialBasisVdwDamped params do not cover MLIP-4 species");
    }
    run_mlip4_mtp(batch.n_structures, options_.num_threads, control, batch, result, m, index,
                  neighbors, feature_count);
}

}  // namespace korvane
