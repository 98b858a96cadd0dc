#pragma once
// Opens a moment-tensor potential file and hands it to the reader of its
// format: MLIP-4 JSON when the first non-blank character is '{' or '[',
// MLIP-2 text otherwise.

#include <string>

#include "calculators/potential_models/mtp/mtp_options.hpp"

namespace korvane {

// Fills `model` (holding its initial values) from the file at `path`. A file
// that cannot be opened, or a path with a NUL character, fails with the MLIP-2
// reader's "cannot open file" error.
void load_official_mtp_model(OfficialMtpModel& model, const std::string& path);

}  // namespace korvane
