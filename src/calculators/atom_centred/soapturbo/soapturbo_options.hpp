#pragma once
// Options of the SOAPTurbo calculator, the normalised compression, the two
// feature counts and the option checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct SoapTurboOptions {
    std::vector<std::int32_t> species;          // position = species index
    std::vector<std::int32_t> alpha_max;        // radial functions per species
    std::vector<std::int32_t> central_species;  // empty: every species
    std::vector<double> atom_sigma_r;
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    std::int32_t l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    std::int32_t radial_enhancement = 0;  // 0, 1 or 2
    std::int32_t basis = 0;               // 1: last radial function is the central Gaussian
    std::string compression;
    std::int32_t num_threads = 0;
};

// ASCII A-Z folded to a-z (no locale involved); "none" and "off" become "".
std::string normalize_soapturbo_compression(const std::string& compression);

// The counts below are evaluated exactly on any record, validated or not: a
// negative alpha_max sum or l_max leaves no (i, j, l) triple and counts 0.
// They are empty when the count does not fit in 64 bits.
std::optional<std::int64_t> try_soapturbo_full_feature_count(const SoapTurboOptions& options);
std::optional<std::int64_t> try_soapturbo_feature_count(const SoapTurboOptions& options);

// The same, throwing std::overflow_error when the count does not fit.
std::int64_t soapturbo_full_feature_count(const SoapTurboOptions& options);
std::int64_t soapturbo_feature_count(const SoapTurboOptions& options);

// Length and finiteness of one per-species list; throws std::invalid_argument.
void check_soapturbo_species_values(const std::vector<double>& values, const char* field,
                                    std::size_t species_count);

// Throws std::invalid_argument with the message of the first failing check.
void validate_soapturbo_options(const SoapTurboOptions& options);
// validate_soapturbo_options without the exception.
bool soapturbo_options_valid(const SoapTurboOptions& options) noexcept;

// Whether a normalised compression is one of the recipes 0_0 .. 2_2.
bool is_soapturbo_recipe(const std::string& normalized);

}  // namespace korvane
