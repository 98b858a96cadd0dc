// Feeds arbitrary bytes to the MLIP-4 JSON reader and, when they parse, to
// the MLIP-4 loader (trees, compiler, dependence test). Format errors are the
// library's exceptions (invalid_argument, out_of_range for a missing reduced
// moment); anything else (a crash, a sanitizer report, an unexpected
// exception type, a hang) is a finding.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        korvane::JsonReader reader{text, 0};
        const korvane::JsonValue root = korvane::parse_json_document(reader);
        (void)root;
    } catch (const std::invalid_argument&) {
        return 0;
    }
    korvane::CompiledMtp4Model model;
    try {
        korvane::load_compiled_mtp4_model_text(model, text);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
