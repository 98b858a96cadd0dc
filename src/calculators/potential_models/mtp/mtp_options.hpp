#pragma once
// Configuration of the moment-tensor calculator and the summary of a loaded
// potential file.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

struct NativeMtp4Model;  // the loaded MLIP-4 model; defined by its loader

struct MtpOptions {
    std::vector<std::int32_t> species;
    std::string potential_path;   // empty: the descriptor is built from the fields below
    double min_dist = 0.0;
    double max_dist = 5.0;
    std::int32_t radial_basis_size = 4;
    std::int32_t radial_funcs_count = 1;
    std::int32_t max_rank = 2;
    std::int32_t num_threads = 0;  // below 1: the runtime's maximum
};

using MtpIndexRow = std::array<std::int32_t, 4>;

struct OfficialMtpModel {
    bool is_mlip4 = false;
    std::shared_ptr<NativeMtp4Model> native_model;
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
