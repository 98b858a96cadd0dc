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

namespace {

// The steps before the structures start, each failing where the search of the
// whole batch would. Only a batch without structures has rows to clear: the
// atoms of a structure write their whole rows. A pending cancel ends the call
// as clearing the result would, then the batch's search is checked whole
// (cutoff, offsets, cells, positions, each structure's image limit) and a
// pending cancel ends it as build_neighbor_list would; each structure then
// sets its own search up without checks. The MLIP-4 mode takes these steps for
// a batch without atoms too, so its empty structures count as started and a
// control cancelled before the call raises CancelledError.
void prepare_structures(const StructureBatch& batch, double cutoff, ComputeControl& control,
                        double* result, std::int64_t feature_count, int num_threads) {
    if (batch.n_structures == 0)
        zero_result(result, batch.n_atoms * feature_count, num_threads, &control);
    else if (batch.n_atoms * feature_count > 0)
        throw_if_cancelled(&control);
    check_neighbor_search(batch, cutoff);
    if (batch.n_structures > 1 || (batch.n_structures == 1 && batch.n_atoms > 0))
        throw_if_cancelled(&control);
}

}  // namespace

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
    if (batch.n_atoms == 0) return;  // no search, no driver, nothing counted
    prepare_structures(batch, options_.max_dist, control, result, feature_count,
                       options_.num_threads);
    const SpeciesIndex index = build_species_index(options_.species);
    run_native_mtp(options_.num_threads, control, batch, result, feature_count, options_,
                   native_channel_count(options_), index);
}

void MtpCalculator::compute_mlip2(const StructureBatch& batch, ComputeControl& control,
                                  double* result, std::int64_t feature_count) {
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    if (static_cast<std::int32_t>(options_.species.size()) != model_->species_count)
        throw std::invalid_argument(
            "MLIP-2 potential species_count does not match calculator species");
    if (batch.n_atoms == 0) return;  // no search, no driver, nothing counted
    prepare_structures(batch, model_->max_dist, control, result, feature_count,
                       options_.num_threads);
    const SpeciesIndex index = build_species_index(options_.species);
    run_mlip2_mtp(options_.num_threads, control, batch, result, feature_count, *model_,
                  mlip2_highest_level(*model_), index);
}

void MtpCalculator::compute_mlip4(const StructureBatch& batch, ComputeControl& control,
                                  double* result, std::int64_t feature_count) {
    const CompiledMtp4ModelImpl& m = *model_->compiled_model->impl;
    validate_structure_batch(batch);
    if (static_cast<std::int32_t>(options_.species.size()) != m.species_count)
        throw std::invalid_argument(
            "MLIP-4 potential species_order does not match calculator species");
    prepare_structures(batch, m.radial_basis.maxdist, control, result, feature_count,
                       options_.num_threads);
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
    run_mlip4_mtp(options_.num_threads, control, batch, result, m, index, feature_count);
}

}  // namespace korvane
