/*
 * Checks SOAP options and counts the output columns. feature_count computes the column count for
 * each compression mode in checked int64 arithmetic. validate_soap_options runs its checks in a
 * fixed order and throws std::invalid_argument at the first failure, with the size checks placed
 * ahead of checks that index the radial tables. soap_options_valid turns that into a bool.
 */
#include "calculators/atom_centred/soap/soap_options.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "calculators/atom_centred/soap/soap_tables.hpp"
#include "core/checked.hpp"

namespace korvane {

namespace {

// x (x + 1) / 2; exact because one of the two factors is even.
std::optional<std::int64_t> triangle(std::int64_t x) {
    const std::optional<std::int64_t> next = try_add(x, 1);
    if (!next) return std::nullopt;
    // Halving the even factor first keeps each product no larger than the result: x = 5 gives 5 *
    // 3 = 15, and x = 4 gives 2 * 5 = 10.
    if (x % 2 == 0) return try_mul(x / 2, *next);
    return try_mul(x, *next / 2);
}

std::optional<std::int64_t> feature_count(const SoapOptions& o) {
    const std::int64_t n = o.n_max;
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    const auto S = static_cast<std::int64_t>(o.species.size());
    // These counts match the loop nesting of soap_power_spectrum. With n = 8, L = 7 and two
    // species: mode 1 gives 36*7 = 252, mode 2 gives 7*64*2 = 896, mode 3 gives 7*2*36 = 504, and
    // mode 0 gives triangle(16) = 136, times 7, so 952.
    switch (o.compression) {
        case 1:
            return try_mul(triangle(n), L);
        case 2:
            return try_mul(try_mul(try_mul(L, n), n), S);
        case 3: {
            const std::optional<std::int64_t> t = triangle(n);
            if (!t) return std::nullopt;
            return try_mul(try_mul(L, S), *t);
        }
        default: {
            const std::optional<std::int64_t> u = try_mul(n, S);
            if (!u) return std::nullopt;
            return try_mul(triangle(*u), L);
        }
    }
}

bool all_finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// The Gaussian exponent a = 1 / (2 sigma^2) must be finite (a tiny sigma makes
// it inf, and a term at zero distance, exp(-a 0), NaN); the GTO tables also form
// a^l by repeated multiplication up to l_max and alpha a for every alpha,
// whose overflow gives inf or NaN coefficients.
bool gaussian_exponent_finite(const SoapOptions& o) {
    const double a = soap_gaussian_exponent(o.sigma);
    if (!std::isfinite(a)) return false;
    if (o.radial_basis != 0) return true;
    double power = 1.0;
    for (int l = 1; l <= o.l_max; ++l) power = a * power;
    if (!std::isfinite(power)) return false;
    for (double alpha : o.alphas)
        if (!std::isfinite(alpha * a)) return false;
    return true;
}

// Every GTO norm pow(alpha + c, -l - 1.5) c^l is finite: alpha <= -c gives NaN
// or infinity. Left to the exponent check below when c, c^l_max or alpha c is
// not finite.
bool gto_norms_finite(const SoapOptions& o) {
    // Returns true for the polynomial basis or a non-finite exponent, leaving that failure to the
    // later gaussian_exponent_finite check.
    if (o.radial_basis != 0 || !gaussian_exponent_finite(o)) return true;
    const double c = soap_gaussian_exponent(o.sigma);
    const std::size_t n = static_cast<std::size_t>(o.n_max);
    double c_power = 1.0;
    for (int l = 0; l <= o.l_max; ++l) {
        if (l > 0) c_power = c * c_power;
        for (std::size_t k = 0; k < n; ++k) {
            // alphas is indexed l*n + k. validate_soap_options checks its size before calling
            // this, so the index stays in range.
            const double alpha = o.alphas[static_cast<std::size_t>(l) * n + k];
            if (!std::isfinite(soap_gto_norm(alpha, c, c_power, l))) return false;
        }
    }
    return true;
}

void require(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

}  // namespace

std::int64_t soap_feature_count(const SoapOptions& options, bool& overflow) {
    const std::optional<std::int64_t> count = feature_count(options);
    overflow = !count;
    return count.value_or(0);
}

std::int64_t soap_feature_count(const SoapOptions& options) {
    bool overflow = false;
    const std::int64_t count = soap_feature_count(options, overflow);
    if (overflow) throw std::overflow_error("SOAP feature count overflows");
    return count;
}

void validate_soap_options(const SoapOptions& o) {
    const std::size_t S = o.species.size();
    bool overflow = false;
    // Only the overflow flag is used, in the first check below.
    soap_feature_count(o, overflow);
    require(std::isfinite(o.r_cut) && std::isfinite(o.sigma) && o.r_cut > 0.0 && o.sigma > 0.0 &&
                o.n_max >= 1 && o.l_max >= 0 && o.l_max <= 20 && o.num_threads >= 0 &&
                (o.radial_basis == 0 || o.radial_basis == 1) && o.compression >= 0 &&
                o.compression <= 3 && o.species_weights.size() == S && !overflow,
            "invalid SOAP parameters");

    const std::size_t n = static_cast<std::size_t>(o.n_max);
    const std::size_t L = static_cast<std::size_t>(o.l_max) + 1;
    if (o.radial_basis == 0) {
        // Sizes are compared by division and remainder, so n*n*L is never formed: alphas must hold
        // exactly n*L entries and betas n*n*L.
        require(o.alphas.size() / L == n && o.alphas.size() % L == 0 &&
                    o.betas.size() / (n * L) == n && o.betas.size() % (n * L) == 0,
                "invalid SOAP radial basis size");
    } else {
        const std::size_t n_grid = o.radial_grid.size();
        // The polynomial basis needs at least two grid points, one weight per point and n values
        // per point.
        require(n_grid >= 2 && o.radial_weights.size() == n_grid &&
                    o.radial_values.size() / n_grid == n && o.radial_values.size() % n_grid == 0,
                "invalid SOAP polynomial radial basis size");
    }

    require(all_finite(o.alphas) && all_finite(o.betas), "SOAP radial basis must be finite");
    // This runs after the size checks because it indexes alphas by l*n + k.
    require(gto_norms_finite(o), "SOAP radial basis must be finite");
    // These loops check whatever the grid and weight vectors hold, under either basis; grid points
    // must lie in [0, r_cut].
    for (double r : o.radial_grid)
        require(std::isfinite(r) && r >= 0.0 && r <= o.r_cut,
                "SOAP polynomial radial grid must be finite and in range");
    for (double w : o.radial_weights)
        require(std::isfinite(w) && w > 0.0,
                "SOAP polynomial radial weights must be positive and finite");
    require(all_finite(o.radial_values), "SOAP polynomial radial basis must be finite");
    require(all_finite(o.species_weights), "SOAP species weights must be finite");
    // This comes after gto_norms_finite, so an infinite exponent that it deferred is reported
    // here.
    require(gaussian_exponent_finite(o), "invalid SOAP parameters");

    if (o.weighting_has_function) {
        const auto nonnegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
        require(o.weighting_function >= 1 && o.weighting_function <= 3 &&
                    std::isfinite(o.weighting_r0) && o.weighting_r0 > 0.0 &&
                    nonnegative(o.weighting_c) && nonnegative(o.weighting_d) &&
                    nonnegative(o.weighting_m),
                "invalid SOAP weighting parameters");
        // The power law c / (b^m + d) is infinite (or 0/0) at the centre's own
        // distance b = 0 unless d > 0, m = 0 or w0 replaces that weight.
        require(!(o.weighting_function == 2 && o.weighting_d == 0.0 && o.weighting_m > 0.0 &&
                  !o.weighting_has_w0),
                "invalid SOAP weighting parameters");
    }
    // w0 is checked whether or not a weighting function is set.
    if (o.weighting_has_w0)
        require(std::isfinite(o.weighting_w0) && o.weighting_w0 >= 0.0, "invalid SOAP w0 weighting");
}

bool soap_options_valid(const SoapOptions& options) noexcept {
    try {
        validate_soap_options(options);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace korvane
