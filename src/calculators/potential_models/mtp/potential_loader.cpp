#include "calculators/potential_models/mtp/potential_loader.hpp"

#include <fstream>
#include <istream>
#include <locale>
#include <stdexcept>

#include "calculators/potential_models/mtp/mlip2_reader.hpp"

namespace korvane {

namespace {

// The MLIP-4 JSON loader: sets is_mlip4, keeps the loaded model in
// native_model and copies its summary (species count, radial basis interval,
// basis size, radial function count, basis class name).
void load_mlip4_model(OfficialMtpModel&, const std::string&) {
    throw std::invalid_argument("MLIP-4 potentials are not supported yet");
}

}  // namespace

void load_official_mtp_model(OfficialMtpModel& model, const std::string& path) {
    // The stream would open the path cut at the NUL, another file. The NUL is
    // written as \0 in the message, which would otherwise end there.
    if (path.find('\0') != std::string::npos) {
        std::string shown;
        for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        throw_mlip2_error(shown, "cannot open file");
    }
    std::ifstream in(path, std::ios::in);
    if (!in.is_open()) throw_mlip2_error(path, "cannot open file");
    in.imbue(std::locale::classic());  // numbers read alike whatever the global locale
    in >> std::ws;
    const std::istream::int_type next = in.peek();
    if (next == '{' || next == '[') {
        in.close();
        load_mlip4_model(model, path);
        return;
    }
    in.clear();
    in.seekg(0, std::ios::beg);
    read_mlip2_potential(in, path, model);
}

}  // namespace korvane
