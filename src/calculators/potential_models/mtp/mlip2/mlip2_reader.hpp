#pragma once
// Reader of MLIP-2 text potentials ("MTP", "version = 1.1.0", key = value
// entries, radial coefficient blocks and brace-delimited moment tables).

#include <istream>
#include <string>

#include "calculators/potential_models/mtp/mtp_options.hpp"

namespace korvane {

// Throws std::invalid_argument("invalid MLIP-2 MTP potential '<path>': <message>").
[[noreturn]] void throw_mlip2_error(const std::string& path, const std::string& message);

// Reads the potential from the start of `in` into `model` (whose fields hold
// their initial values), checking every item as it goes. Reads nothing after
// the moment mapping. Containers grow as values are read, so a short file
// cannot make the reader allocate for the counts it declares.
void read_mlip2_potential(std::istream& in, const std::string& path, OfficialMtpModel& model);

}  // namespace korvane
