#pragma once
// Loads an MLIP-4 JSON potential into a compiled NativeMtp4Model.

#include <string>

#include "calculators/potential_models/mtp/mlip4_model.hpp"

namespace korvane {

// Fills `model` from the file at `path`; throws invalid_argument on any fault
// of the file (out_of_range "invalid map<K, T> key" for a missing reduced
// moment), leaving the model partly filled.
void load_native_mtp4_model(NativeMtp4Model& model, const std::string& path);

// The same from the text of a document (the file's whole content).
void load_native_mtp4_model_text(NativeMtp4Model& model, std::string text);

}  // namespace korvane
