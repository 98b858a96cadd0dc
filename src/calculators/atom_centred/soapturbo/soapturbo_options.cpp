#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/species.hpp"

namespace korvane {

namespace {

const char* const kOverflow = "SOAPTurbo feature count does not fit in 64 bits";
const char* const kInvalid = "invalid SOAPTurbo parameters";

// n (n + 1) / 2 pairs i <= j below n; none when n is not positive.
std::optional<std::int64_t> triangle(std::int64_t n) {
    if (n <= 0) return 0;
    return n % 2 == 0 ? try_mul(n / 2, n + 1) : try_mul(n, (n + 1) / 2);
}

// L = l_max + 1 degrees; a negative l_max leaves none.
std::int64_t degree_count(const SoapTurboOptions& o) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(o.l_max) + 1, 0);
}

std::optional<std::int64_t> radial_total(const SoapTurboOptions& o) {
    std::optional<std::int64_t> n = 0;
    for (const std::int32_t a : o.alpha_max) {
        n = try_add(*n, a);
        if (!n) return std::nullopt;
    }
    return n;
}

// L times the pairs i <= j < N in which i or j starts a species block: all pairs
// less those among the M indices that start no block.
std::optional<std::int64_t> trivial_count(const SoapTurboOptions& o) {
    const std::optional<std::int64_t> n = radial_total(o);
    if (!n) return std::nullopt;
    if (*n <= 0) return 0;
    std::vector<std::int64_t> starts;
    starts.reserve(o.alpha_max.size());
    std::int64_t start = 0;
    for (const std::int32_t a : o.alpha_max) {
        if (start >= 0 && start < *n) starts.push_back(start);
        start += a;  // partial sums of int32 values cannot leave int64
    }
    std::sort(starts.begin(), starts.end());
    const auto distinct = std::unique(starts.begin(), starts.end()) - starts.begin();
    const std::optional<std::int64_t> all = triangle(*n);
    const std::optional<std::int64_t> rest = triangle(*n - distinct);
    if (!all || !rest) return std::nullopt;
    return try_mul(*all - *rest, degree_count(o));
}

// The recipe x_y read from its first and third characters; a shorter string
// reads the missing characters as NUL.
std::optional<std::int64_t> recipe_count(const SoapTurboOptions& o, const std::string& c) {
    if (o.alpha_max.empty()) return 0;
    const auto x = static_cast<unsigned char>(c.size() > 0 ? c[0] : '\0');
    const auto y = static_cast<unsigned char>(c.size() > 2 ? c[2] : '\0');
    const std::int64_t a = std::max<std::int32_t>(o.alpha_max[0], 0);
    const auto A = static_cast<std::int64_t>(o.alpha_max.size());
    const std::int64_t dx = x > '0' ? a : 1, ex = x == '2' ? a : 1;
    const std::int64_t dy = y > '0' ? A : 1, ey = y == '2' ? A : 1;
    const std::int64_t L = degree_count(o);
    if (x == '1' || y == '1') return try_mul(try_mul(try_mul(try_mul(L, ey), dy), ex), dx);
    const std::optional<std::int64_t> m = try_mul(dx, dy);
    if (!m) return std::nullopt;
    return try_mul(triangle(*m), L);
}

bool is_ascii_digit_0_to_2(char c) { return c == '0' || c == '1' || c == '2'; }

}  // namespace

std::string normalize_soapturbo_compression(const std::string& compression) {
    std::string out = compression;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (out == "none" || out == "off") return std::string();
    return out;
}

bool is_soapturbo_recipe(const std::string& c) {
    return c.size() == 3 && c[1] == '_' && is_ascii_digit_0_to_2(c[0]) &&
           is_ascii_digit_0_to_2(c[2]);
}

std::optional<std::int64_t> try_soapturbo_full_feature_count(const SoapTurboOptions& options) {
    const std::optional<std::int64_t> n = radial_total(options);
    if (!n) return std::nullopt;
    return try_mul(triangle(*n), degree_count(options));
}

std::optional<std::int64_t> try_soapturbo_feature_count(const SoapTurboOptions& options) {
    const std::string c = normalize_soapturbo_compression(options.compression);
    if (c.empty()) return try_soapturbo_full_feature_count(options);
    if (c == "trivial") return trivial_count(options);
    return recipe_count(options, c);
}

std::int64_t soapturbo_full_feature_count(const SoapTurboOptions& options) {
    const std::optional<std::int64_t> count = try_soapturbo_full_feature_count(options);
    if (!count) throw std::overflow_error(kOverflow);
    return *count;
}

std::int64_t soapturbo_feature_count(const SoapTurboOptions& options) {
    const std::optional<std::int64_t> count = try_soapturbo_feature_count(options);
    if (!count) throw std::overflow_error(kOverflow);
    return *count;
}

void check_soapturbo_species_values(const std::vector<double>& values, const char* field,
                                    std::size_t species_count) {
    if (values.size() != species_count)
        throw std::invalid_argument(std::string("SOAPTurbo ") + field +
                                    " must have one value per species");
    for (const double v : values)
        if (!std::isfinite(v))
            throw std::invalid_argument(std::string("SOAPTurbo ") + field + " must be finite");
}

void validate_soapturbo_options(const SoapTurboOptions& o) {
    if (o.species.empty() || o.alpha_max.size() != o.species.size())
        throw std::invalid_argument(
            "SOAPTurbo species and alpha_max must have the same non-zero length");

    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    // Far outside this range the buffer decay and the Gaussian widths over- or
    // underflow in the radial basis (non-finite rows from about 1e-150 and 1e50).
    const auto within_scale = [](double v) { return v >= 1e-6 && v <= 1e6; };
    // The centre's coefficients are linear in central_weight and the squared
    // norm of the row quartic: for ordinary widths it overflows from about 1e60
    // to 1e75, which zeroes the row, and from about 1e153 the row is NaN.
    constexpr double kLargestCentralWeight = 1e50;
    if (static_cast<std::uint32_t>(o.l_max) > 20u) throw std::invalid_argument(kInvalid);
    if (!positive(o.rcut_hard)) throw std::invalid_argument(kInvalid);
    if (!positive(o.rcut_soft) || o.rcut_soft > o.rcut_hard) throw std::invalid_argument(kInvalid);
    if (!positive(o.nf) || !within_scale(o.nf)) throw std::invalid_argument(kInvalid);
    if (o.basis != 0 && o.basis != 1) throw std::invalid_argument(kInvalid);
    if (static_cast<std::uint32_t>(o.radial_enhancement) > 2u) throw std::invalid_argument(kInvalid);

    const std::int32_t largest = o.basis == 1 ? 11 : 10;
    for (const std::int32_t a : o.alpha_max)
        if (a < 1 || a > largest)
            throw std::invalid_argument("SOAPTurbo alpha_max exceeds the upstream stable range");

    const std::size_t S = o.species.size();
    check_soapturbo_species_values(o.atom_sigma_r, "atom_sigma_r", S);
    check_soapturbo_species_values(o.atom_sigma_r_scaling, "atom_sigma_r_scaling", S);
    check_soapturbo_species_values(o.atom_sigma_t, "atom_sigma_t", S);
    check_soapturbo_species_values(o.atom_sigma_t_scaling, "atom_sigma_t_scaling", S);
    check_soapturbo_species_values(o.amplitude_scaling, "amplitude_scaling", S);
    check_soapturbo_species_values(o.central_weight, "central_weight", S);

    for (std::size_t s = 0; s < S; ++s) {
        const bool ok = o.atom_sigma_r[s] > 0.0 && o.atom_sigma_t[s] > 0.0 &&
                        within_scale(o.atom_sigma_r[s]) && o.atom_sigma_t[s] >= 1e-6 &&
                        o.rcut_hard * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] > 0.0 &&
                        // The growth of the radial width up to the cutoff (A) stays in
                        // atom_sigma_r's range. The integrals grow with powers of the width:
                        // with ten radial functions rows keep unit norm up to a growth of
                        // about 1e8, come back zero from about 2e8 (the squared norm
                        // overflows) and non-finite from about 2e15; six functions give
                        // zero rows from about 1e13.
                        o.rcut_hard * o.atom_sigma_r_scaling[s] <= 1e6 &&
                        o.rcut_hard * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s] > 0.0 &&
                        !(o.amplitude_scaling[s] < 0.0) &&
                        std::fabs(o.central_weight[s]) <= kLargestCentralWeight;
        if (!ok)
            throw std::invalid_argument(
                "SOAPTurbo species parameters must remain positive and finite");
    }

    const std::string c = normalize_soapturbo_compression(o.compression);
    if (!c.empty() && c != "trivial") {
        if (!is_soapturbo_recipe(c))
            throw std::invalid_argument(
                "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
        for (const std::int32_t a : o.alpha_max)
            if (a != o.alpha_max[0])
                throw std::invalid_argument(
                    "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
    }

    const SpeciesColumnMap columns = build_species_column_map(o.species);
    for (const std::int32_t z : o.central_species)
        if (columns.find(z) == columns.end())
            throw std::invalid_argument("SOAPTurbo central_species must be contained in species");
}

bool soapturbo_options_valid(const SoapTurboOptions& options) noexcept {
    try {
        validate_soapturbo_options(options);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace korvane
