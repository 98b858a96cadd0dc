// Feeds arbitrary bytes to the MLIP-2 potential reader. Format errors are the
// reader's exceptions; anything else (a crash, a sanitizer report, an
// unexpected exception type) is a finding.

#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "calculators/potential_models/mtp/mlip2/mlip2_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    in.imbue(std::locale::classic());
    korvane::OfficialMtpModel model;
    try {
        korvane::read_mlip2_potential(in, "fuzz.mtp", model);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
