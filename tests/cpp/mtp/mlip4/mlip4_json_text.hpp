#pragma once
// Parses a JSON text for the MLIP-4 tests.

#include <string>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"

namespace korvane::testing {

inline JsonValue parse_json_text(const std::string& text) {
    JsonReader reader{text, 0};
    return parse_json_document(reader);
}

}  // namespace korvane::testing
