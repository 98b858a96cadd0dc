#pragma once
// Configuration of the moment-tensor calculator and the summary of a loaded
// potential file.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

struct CompiledMtp4Model;  // an MLIP-4 file compiled for evaluation; see mlip4/mlip4_model.hpp

struct MtpOptions {
    std::vector<std::int32_t> species;
    std::string potential_path;   // empty: the descriptor is built from the fields below
    double min_dist = 0.0;
    double max_dist = 5.0;
    std::int32_t radial_basis_size = 4;
    std::int32_t radial_funcs_count = 1;
    std::int32_t max_rank = 2;
    // 0: the runtime's maximum; a negative count is refused by the descriptor
    // built from the options and taken as 0 with a potential file.
    std::int32_t num_threads = 0;
};

using MtpIndexRow = std::array<std::int32_t, 4>;

struct OfficialMtpModel {
    bool is_mlip4 = false;
    std::shared_ptr<CompiledMtp4Model> compiled_model;
    std::int32_t species_count = 0;
    double scaling = 1.0;
    std::string radial_basis_type;
    double min_dist = 0.0;
    double max_dist = 0.0;
    std::int32_t radial_basis_size = 0;
    std::int32_t radial_funcs_count = 0;
    std::int32_t alpha_moments_count = 0;
    std::vector<MtpIndexRow> alpha_index_basic;   // (mu, a, b, c)
    std::vector<MtpIndexRow> alpha_index_times;   // (i, j, multiplier, k)
    std::vector<std::int32_t> alpha_moment_mapping;
    // ((si * S + sj) * radial_funcs_count + mu) * radial_basis_size + k
    std::vector<double> radial_coeffs;
};

}  // namespace korvane
