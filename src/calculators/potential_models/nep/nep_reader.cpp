/*
 * Parses a NEP model text file into a NepModel. The file becomes whitespace tokens per line, with
 * '#' comments and blank lines dropped. The header, optional zbl line, cutoff, n_max, basis_size,
 * l_max and ANN lines are then checked in that fixed order, and every token after them is read as
 * one flat parameter list. Numbers go through strtol_l or strtod_l under a shared C locale and
 * must consume the whole token. The network weights and the single value after them are skipped,
 * the descriptor coefficients and per-feature scales are copied out, and build_nep_pair_tables
 * derives the per-pair tables.
 */
#include "calculators/potential_models/nep/nep_reader.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <locale.h>
#include <stdexcept>
#include <stdlib.h>

#include "core/checked.hpp"

namespace korvane {

namespace {

// The C locale for the conversions, so a caller's decimal comma changes nothing.
locale_t c_numeric_locale() {
    // A function-local static is created once, on first call, with thread-safe initialisation; if
    // creation fails the static stays null and every later call throws.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) throw std::runtime_error("could not create C locale");
    return locale;
}

[[noreturn]] void invalid_number(const std::string& token, const std::string& what) {
    throw std::invalid_argument("invalid " + what + ": " + token);
}

// Newline is absent because std::getline already strips it from each line.
bool is_nep_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Index z holds the symbol of atomic number z + 1, so "H" gives 1 and the last entry, "Pu", gives
// 94.
const char* const kElements[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni",
    "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo",
    "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba",
    "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb",
    "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};

// Atomic number of an element symbol (exact case), 0 when unknown.
std::int32_t atomic_number_of(const std::string& symbol) {
    // A linear, case-sensitive scan, so "fe" returns 0 and the caller rejects it as an unknown
    // element.
    const std::int32_t count = static_cast<std::int32_t>(sizeof(kElements) / sizeof(kElements[0]));
    for (std::int32_t z = 0; z < count; ++z)
        if (symbol == kElements[z]) return z + 1;
    return 0;
}

[[noreturn]] void end_of_model() { throw std::invalid_argument("unexpected end of NEP model"); }

using TokenLines = std::vector<std::vector<std::string>>;

// Turns a read past the last token line into the "unexpected end" error instead of an out-of-range
// access.
const std::vector<std::string>& line_or_end(const TokenLines& lines, std::size_t index) {
    if (index >= lines.size()) end_of_model();
    return lines[index];
}

bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void read_cutoffs(const std::vector<std::string>& line, NepModel& model) {
    const std::string& key = line[0];
    if (key.size() >= 5 && begins_with(key, "spin_"))
        throw std::invalid_argument("spin NEP descriptors are not supported by NepCalculator");
    if (key != "cutoff") throw std::invalid_argument("NEP model is missing cutoff");
    const auto t = static_cast<std::size_t>(model.type_count);
    model.type_radial_cutoffs.resize(t);
    model.type_angular_cutoffs.resize(t);
    // Five tokens mean one radial and one angular value shared by every type; tokens 3 and 4 are
    // not read. When T = 1, 2 * T + 3 is also 5 and this branch reads the same tokens the per-type
    // branch would.
    if (line.size() == 5) {
        const double radial = parse_nep_double(line[1], "radial cutoff");
        const double angular = parse_nep_double(line[2], "angular cutoff");
        for (std::size_t j = 0; j < t; ++j) {
            model.type_radial_cutoffs[j] = radial;
            model.type_angular_cutoffs[j] = angular;
        }
    } else {
        // Per-type form: key, then a (radial, angular) pair per type, then two trailing tokens
        // that are not read; T = 2 needs 7 tokens.
        if (line.size() != 2 * t + 3)
            throw std::invalid_argument("NEP cutoff line has an invalid number of values");
        for (std::size_t j = 0; j < t; ++j) {
            model.type_radial_cutoffs[j] = parse_nep_double(line[2 * j + 1], "radial cutoff");
            model.type_angular_cutoffs[j] = parse_nep_double(line[2 * j + 2], "angular cutoff");
        }
    }
    for (std::size_t j = 0; j < t; ++j) {
        const double radial = model.type_radial_cutoffs[j];
        const double angular = model.type_angular_cutoffs[j];
        // The negated comparisons reject zero and negative cutoffs.
        if (!(radial > 0.0) || !(angular > 0.0))
            throw std::invalid_argument("NEP cutoffs must be positive");
        // radial_cutoff and angular_cutoff start at 0, so they end as the largest per-type values.
        if (radial > model.radial_cutoff) model.radial_cutoff = radial;
        if (angular > model.angular_cutoff) model.angular_cutoff = angular;
    }
}

// Number of network parameters before the descriptor coefficients (the bias
// that follows them is counted by the caller).
std::uint64_t network_size(const NepModel& model, std::int32_t hidden1, std::int32_t hidden2) {
    const std::string what = "network";
    const auto j = static_cast<std::uint64_t>(hidden1);
    const auto k = static_cast<std::uint64_t>(hidden2);
    const auto d = static_cast<std::uint64_t>(model.feature_count);
    const auto t = static_cast<std::uint64_t>(model.type_count);
    // With one hidden layer, each of the j units counts d + 2 values. Version 3 has one such
    // network, version 4 has one per type, and version 5 adds one more value per type. For j = 30
    // and d = 35 the layer is 1110; with T = 2 that gives 2220 for version 4 and 2222 for version
    // 5.
    if (hidden2 == 0) {
        const std::uint64_t layer = checked_nep_size(j, d + 2, what);
        if (model.nep_version == 3) return layer;
        if (model.nep_version == 4) return checked_nep_size(layer, t, what);
        return checked_nep_size(checked_nep_sum(layer, 1, what), t, what);
    }
    // A second hidden layer is accepted only for version 4, with per type j * (d + 1) + k * (j +
    // 2) values.
    if (model.nep_version != 4) throw std::invalid_argument("unsupported two-layer NEP model");
    const std::uint64_t per_type = checked_nep_sum(checked_nep_size(j, d + 1, what),
                                                   checked_nep_size(k, j + 2, what), what);
    return checked_nep_size(t, per_type, what);
}

}  // namespace

std::uint64_t checked_nep_size(std::uint64_t a, std::uint64_t b, const std::string& what) {
    const std::optional<std::uint64_t> product = try_mul(a, b);
    if (!product) throw std::overflow_error("NEP " + what + " is too large");
    return *product;
}

std::uint64_t checked_nep_sum(std::uint64_t a, std::uint64_t b, const std::string& what) {
    // The check is written as max - b < a so that it cannot wrap before the comparison.
    if (std::numeric_limits<std::uint64_t>::max() - b < a)
        throw std::overflow_error("NEP " + what + " is too large");
    return a + b;
}

std::int32_t parse_nep_int(const std::string& token, const std::string& what) {
    const char* begin = token.c_str();
    char* end = nullptr;
    // errno is cleared first because strtol only sets it on failure.
    errno = 0;
    const long value = strtol_l(begin, &end, 10, c_numeric_locale());
    // end == begin catches an empty or non-numeric token, and a short end catches trailing text
    // such as "12x". The int32 range check matters where long is 64-bit.
    if (end == begin || end != begin + token.size() || errno == ERANGE ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        invalid_number(token, what);
    return static_cast<std::int32_t>(value);
}

double parse_nep_double(const std::string& token, const std::string& what) {
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(begin, &end, c_numeric_locale());
    // std::isfinite rejects "inf" and "nan", which strtod accepts.
    if (end == begin || end != begin + token.size() || errno == ERANGE || !std::isfinite(value))
        invalid_number(token, what);
    return value;
}

std::vector<std::string> split_nep_line(const std::string& line) {
    // With no '#', find returns npos and substr keeps the whole line.
    const std::string text = line.substr(0, line.find('#'));
    std::vector<std::string> tokens;
    std::size_t i = 0;
    // The input "  a\tbb # c" gives the tokens "a" and "bb".
    while (i < text.size()) {
        while (i < text.size() && is_nep_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_nep_space(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

std::vector<std::vector<std::string>> read_nep_token_lines(const std::string& path) {
    // A NUL would cut the name short and open some other file.
    std::ifstream in;
    // The open is skipped for a name containing NUL, so the stream stays closed and the next check
    // reports it.
    if (path.find('\0') == std::string::npos) in.open(path);
    if (!in.is_open()) throw std::runtime_error("could not open NEP model: " + path);
    TokenLines lines;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> tokens = split_nep_line(line);
        // Blank and comment-only lines are dropped, so the indices used by load_nep_model count
        // only lines that have tokens.
        if (!tokens.empty()) lines.push_back(std::move(tokens));
    }
    return lines;
}

std::shared_ptr<NepModel> load_nep_model(const std::string& path) {
    const TokenLines lines = read_nep_token_lines(path);

    // The header needs the "nep" token, a type count and at least one symbol.
    if (lines.empty() || lines[0].size() < 3 || lines[0][0].size() < 3 ||
        !begins_with(lines[0][0], "nep"))
        throw std::invalid_argument("invalid NEP model header");
    const std::vector<std::string>& header = lines[0];
    auto model = std::make_shared<NepModel>();
    model->model_path = path;

    // Only the fourth character is parsed, so "nep4" and "nep4_zbl" both give 4. A bare "nep"
    // yields an empty token, which is rejected as an invalid version.
    model->nep_version = parse_nep_int(header[0].substr(3, 1), "NEP version");
    if (model->nep_version < 3 || model->nep_version > 5)
        throw std::invalid_argument("unsupported NEP model version");
    // The whole first token is searched, so a header such as "nep4_dipole" is rejected.
    for (const char* kind : {"spin", "charge", "dipole", "polar"})
        if (header[0].find(kind) != std::string::npos)
            throw std::invalid_argument(
                "NepCalculator currently supports ordinary NEP descriptors only");

    const std::int32_t types = parse_nep_int(header[1], "number of NEP atom types");
    // "nep4 2 Si O" has 4 tokens, which matches types + 2.
    if (types < 1 || static_cast<std::int64_t>(header.size()) != static_cast<std::int64_t>(types) + 2)
        throw std::invalid_argument("NEP model header has an invalid atom type list");
    model->type_count = types;
    for (std::int32_t d = 0; d < types; ++d) {
        const std::string& symbol = header[2 + static_cast<std::size_t>(d)];
        const std::int32_t z = atomic_number_of(symbol);
        if (z == 0) throw std::invalid_argument("unknown element in NEP model: " + symbol);
        model->species.push_back(z);
        model->type_of_atomic_number.emplace(z, d);
    }

    if (lines.size() < 2) end_of_model();
    std::size_t cutoff_line = 1;
    // A zbl line moves the cutoff line to index 2; its own tokens are not read, and line_or_end
    // only checks that the cutoff line exists. g is the index of the n_max line.
    if (lines[1][0] == "zbl") {
        line_or_end(lines, 2);
        cutoff_line = 2;
    }
    const std::size_t g = cutoff_line + 1;
    read_cutoffs(lines[cutoff_line], *model);

    const std::vector<std::string>& n_max = line_or_end(lines, g);
    if (n_max.size() != 3 || n_max[0] != "n_max")
        throw std::invalid_argument("invalid NEP n_max line");
    model->n_max_radial = parse_nep_int(n_max[1], "radial n_max");
    model->n_max_angular = parse_nep_int(n_max[2], "angular n_max");

    const std::vector<std::string>& basis = line_or_end(lines, g + 1);
    if (basis.size() != 3 || basis[0] != "basis_size")
        throw std::invalid_argument("invalid NEP basis_size line");
    model->basis_size_radial = parse_nep_int(basis[1], "radial basis size");
    model->basis_size_angular = parse_nep_int(basis[2], "angular basis size");

    const std::vector<std::string>& angular = line_or_end(lines, g + 2);
    if (angular.size() < 4 || angular[0] != "l_max")
        throw std::invalid_argument("invalid NEP l_max line");
    model->l_max = parse_nep_int(angular[1], "l_max");
    // Casting to unsigned turns a negative l_max into a huge value, so one comparison checks both
    // bounds.
    if (static_cast<std::uint32_t>(model->l_max) > 8u)
        throw std::invalid_argument("NEP l_max must be in [0, 8]");
    std::int32_t blocks = model->l_max;
    // Flags are tokens 2 through 7, and missing tokens count as unset. The size check above
    // guarantees tokens 2 and 3. Each set flag adds one block.
    for (std::size_t i = 0; i < 6; ++i) {
        model->angular_flags[i] =
            2 + i < angular.size() && parse_nep_int(angular[2 + i], "NEP angular flag") != 0;
        if (model->angular_flags[i]) ++blocks;
    }
    model->angular_block_count = blocks;
    // For n_max_angular = 4, l_max = 4 and two set flags: blocks = 6, so (4 + 1) * 6 + 4 + 1 = 35
    // features. The count is computed in 64 bits so the int32 inputs cannot overflow.
    const std::int64_t features =
        (static_cast<std::int64_t>(model->n_max_angular) + 1) * blocks +
        static_cast<std::int64_t>(model->n_max_radial) + 1;
    // features - 1 as unsigned limits features to 1 .. 256; a zero or negative count wraps to a
    // huge value and fails.
    if (model->n_max_radial < 0 || model->n_max_angular < 0 || model->basis_size_radial < 0 ||
        model->basis_size_angular < 0 || static_cast<std::uint64_t>(features - 1) > 255u)
        throw std::invalid_argument("invalid NEP descriptor dimensions");
    model->feature_count = static_cast<std::int32_t>(features);

    const std::vector<std::string>& ann = line_or_end(lines, g + 3);
    if (ann.size() != 3 || ann[0] != "ANN") throw std::invalid_argument("invalid NEP ANN line");
    const std::int32_t hidden1 = parse_nep_int(ann[1], "NEP first hidden layer size");
    const std::int32_t hidden2 = parse_nep_int(ann[2], "NEP second hidden layer size");
    if (hidden1 < 1 || hidden2 < 0) throw std::invalid_argument("invalid NEP ANN sizes");
    const std::uint64_t network = network_size(*model, hidden1, hidden2);

    std::vector<double> parameters;
    // Line breaks carry no meaning here. Surplus values past what is needed are accepted and
    // ignored.
    for (std::size_t l = g + 4; l < lines.size(); ++l)
        for (const std::string& token : lines[l])
            parameters.push_back(parse_nep_double(token, "NEP parameter"));

    const auto t = static_cast<std::uint64_t>(types);
    const std::uint64_t pairs = t * t;  // below 2^62
    const std::uint64_t radial_count = checked_nep_size(
        checked_nep_size(static_cast<std::uint64_t>(model->n_max_radial) + 1,
                         static_cast<std::uint64_t>(model->basis_size_radial) + 1, "radial basis"),
        pairs, "radial coefficients");
    const std::uint64_t angular_count = checked_nep_size(
        checked_nep_size(static_cast<std::uint64_t>(model->n_max_angular) + 1,
                         static_cast<std::uint64_t>(model->basis_size_angular) + 1,
                         "angular basis"),
        pairs, "angular coefficients");
    const std::string total_what = "parameter block";
    // The one value after the network weights is skipped along with them.
    const std::uint64_t skipped = checked_nep_sum(network, 1, total_what);
    // The layout is network, that extra value, radial coefficients, angular coefficients, then one
    // scale per feature. For example, n_max_radial = 4, basis 8 and T = 2 need 5 * 9 * 4 = 180
    // radial values.
    const std::uint64_t needed = checked_nep_sum(
        checked_nep_sum(checked_nep_sum(skipped, radial_count, total_what), angular_count,
                        total_what),
        static_cast<std::uint64_t>(model->feature_count), total_what);
    if (parameters.size() < needed)
        throw std::invalid_argument("NEP model parameter block is truncated");

    // Every iterator below stays inside parameters, because the size check passed for the sum of
    // these counts.
    const auto first = parameters.begin() + static_cast<std::ptrdiff_t>(skipped);
    const auto radial_end = first + static_cast<std::ptrdiff_t>(radial_count);
    const auto angular_end = radial_end + static_cast<std::ptrdiff_t>(angular_count);
    model->raw_radial_coefficients.assign(first, radial_end);
    model->raw_angular_coefficients.assign(radial_end, angular_end);
    model->descriptor_scale.assign(angular_end, angular_end + model->feature_count);
    // This call must follow the assigns, because it reads the raw coefficients and the per-type
    // cutoffs.
    build_nep_pair_tables(*model);
    return model;
}

}  // namespace korvane
