#pragma once
// Reader of NEP model text files (versions 3, 4 and 5).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calculators/potential_models/nep/nep_model.hpp"

namespace korvane {

// Throws std::runtime_error("could not open NEP model: " + path), also for a
// path holding a NUL character; every format error is std::invalid_argument and
// a count that does not fit is std::overflow_error.
std::shared_ptr<NepModel> load_nep_model(const std::string& path);

// The kept lines of the file (comments after '#' removed, lines without tokens
// dropped), each split into its tokens.
std::vector<std::vector<std::string>> read_nep_token_lines(const std::string& path);
std::vector<std::string> split_nep_line(const std::string& line);

// Whole-token conversions in the C locale whatever the process locale; any
// failure throws std::invalid_argument("invalid " + what + ": " + token).
std::int32_t parse_nep_int(const std::string& token, const std::string& what);
double parse_nep_double(const std::string& token, const std::string& what);

// a * b, or std::overflow_error("NEP " + what + " is too large").
std::uint64_t checked_nep_size(std::uint64_t a, std::uint64_t b, const std::string& what);
// a + b, with the same failure.
std::uint64_t checked_nep_sum(std::uint64_t a, std::uint64_t b, const std::string& what);

}  // namespace korvane
