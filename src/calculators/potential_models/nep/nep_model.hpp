#pragma once
// A NEP model as read from its text file; read-only once loaded.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane {

struct NepModel {
    std::string model_path;
    std::int32_t nep_version = 0;
    std::int32_t type_count = 0;          // T
    std::int32_t n_max_radial = 0;        // radial features n = 0 .. n_max_radial
    std::int32_t n_max_angular = 0;       // angular features n = 0 .. n_max_angular per block
    std::int32_t basis_size_radial = 0;   // radial basis functions k = 0 .. basis_size_radial
    std::int32_t basis_size_angular = 0;  // angular basis functions k = 0 .. basis_size_angular
    std::int32_t l_max = 0;               // 0 .. 8
    std::int32_t angular_block_count = 0; // l_max + number of set flags
    std::array<bool, 6> angular_flags{};  // extra many-body invariants
    std::int32_t feature_count = 0;       // (n_max_angular + 1) * blocks + n_max_radial + 1
    double radial_cutoff = 0.0;           // largest per-type radial cutoff
    double angular_cutoff = 0.0;          // largest per-type angular cutoff
    std::vector<std::int32_t> species;    // atomic number per type
    std::vector<double> type_radial_cutoffs;
    std::vector<double> type_angular_cutoffs;
    // File order: for each (n, k) the T x T pair values, first type outer.
    std::vector<double> raw_radial_coefficients;
    std::vector<double> raw_angular_coefficients;
    // Per ordered pair p = t1 * T + t2: [p][n][k].
    std::vector<double> radial_coefficients;
    std::vector<double> angular_coefficients;
    std::vector<double> pair_radial_cutoffs;   // T x T, mean of the two type cutoffs
    std::vector<double> pair_angular_cutoffs;
    std::vector<double> descriptor_scale;      // one factor per feature
    // Atomic number to type; a repeated element keeps its first type.
    std::unordered_map<std::int32_t, std::int32_t> type_of_atomic_number;
};

// Fills the pair cutoffs and the per-pair coefficient tables from the per-type
// cutoffs and the raw coefficients.
void build_nep_pair_tables(NepModel& model);

}  // namespace korvane
