#pragma once
// Loads an MLIP-4 JSON potential into a CompiledMtp4Model.

#include <string>

#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"

namespace korvane {

// Fills `model` from the file at `path`; throws invalid_argument on any fault
// of the file (out_of_range "invalid map<K, T> key" for a missing reduced
// moment), leaving the model partly filled.
void load_compiled_mtp4_model(CompiledMtp4Model& model, const std::string& path);

// The same from the text of a document (the file's whole content).
void load_compiled_mtp4_model_text(CompiledMtp4Model& model, std::string text);

}  // namespace korvane
