#include "calculators/potential_models/mtp/potential_loader.hpp"

#include <fstream>
#include <istream>
#include <locale>
#include <stdexcept>

#include "calculators/potential_models/mtp/mlip2/mlip2_reader.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_loader.hpp"

namespace korvane {

namespace {

// Loads the MLIP-4 model, keeps it in compiled_model and copies its summary.
void load_mlip4_model(OfficialMtpModel& model, const std::string& path) {
    model.is_mlip4 = true;
    model.compiled_model = std::make_shared<CompiledMtp4Model>();
    load_compiled_mtp4_model(*model.compiled_model, path);
    const CompiledMtp4ModelImpl& m = *model.compiled_model->impl;
    model.species_count = m.species_count;
    model.min_dist = m.radial_basis.mindist;
    model.max_dist = m.radial_basis.maxdist;
    model.radial_basis_size = m.radial_basis.basis_size;
    model.radial_funcs_count = m.radial_funcs_count;
    model.radial_basis_type = m.radial_basis.class_name;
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
