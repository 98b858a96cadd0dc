#include "calculators/atom_centred/soap/soap_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/log_gamma.hpp"

namespace korvane {

namespace {

std::uint64_t bits_of(double value) {
    if (value == 0.0) value = 0.0;  // -0.0 and +0.0 share one pattern
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// (value + golden-ratio constant) in wrapping 32-bit arithmetic, widened.
std::uint64_t salted(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(value) + 0x9E3779B9u);
}

std::uint64_t hash_head(const SoapOptions& o) {
    std::uint64_t h = hash_double(o.sigma);
    h = hash_combine(h, salted(o.l_max));
    return hash_combine(h, salted(o.n_max));
}

void append_bits(std::vector<std::uint64_t>& out, const std::vector<double>& values) {
    for (double v : values) out.push_back(bits_of(v));
}

}  // namespace

std::uint64_t hash_double(double value) {
    const std::uint64_t bits = bits_of(value);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int byte = 0; byte < 8; ++byte) {
        h ^= (bits >> (8 * byte)) & 0xffu;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + (h << 6) + (h >> 2));
}

std::uint64_t soap_gto_hash(const SoapOptions& o) {
    std::uint64_t h = hash_head(o);
    for (double a : o.alphas) h = hash_combine(h, hash_double(a));
    return h;
}

std::uint64_t soap_poly_hash(const SoapOptions& o) {
    std::uint64_t h = hash_head(o);
    for (double r : o.radial_grid) h = hash_combine(h, hash_double(r));
    for (double v : o.radial_values) h = hash_combine(h, hash_double(v));
    return h;
}

SoapTables build_soap_tables(const SoapOptions& o) {
    SoapTables t;
    t.species_index = build_species_index(o.species);
    const int L = o.l_max + 1;
    const int n = o.n_max;
    const double pi = kPi;

    t.prefactors.resize(L);
    t.ylm_norms.assign(static_cast<std::size_t>(L) * L, 0.0);
    for (int l = 0; l < L; ++l) {
        t.prefactors[l] = pi * std::sqrt(8.0 / (2.0 * l + 1.0));
        for (int m = 0; m <= l; ++m)
            t.ylm_norms[l * L + m] =
                std::sqrt(((2.0 * l + 1.0) / kFourPi) *
                          std::exp(log_gamma(l - m + 1.0) - log_gamma(l + m + 1.0)));
    }
    t.pi_1_5 = std::sqrt(pi) * pi;

    const double c = soap_gaussian_exponent(o.sigma);
    t.memo_params = {bits_of(o.sigma), static_cast<std::uint64_t>(o.l_max),
                     static_cast<std::uint64_t>(o.n_max)};
    if (o.radial_basis == 0) {
        const std::size_t K = static_cast<std::size_t>(n) * L;
        t.gto_norms.resize(K);
        t.gto_decays.resize(K);
        double c_power = 1.0;  // c^l by repeated multiplication
        for (int l = 0; l < L; ++l) {
            if (l > 0) c_power = c * c_power;
            for (int k = 0; k < n; ++k) {
                const std::size_t q = static_cast<std::size_t>(l) * n + k;
                const double alpha = o.alphas[q];
                t.gto_norms[q] = soap_gto_norm(alpha, c, c_power, l);
                t.gto_decays[q] = alpha * c / (alpha + c);
            }
        }
        std::unordered_map<std::uint64_t, std::int32_t> distinct;
        t.gto_decay_slots.resize(K);
        for (std::size_t q = 0; q < K; ++q) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &t.gto_decays[q], sizeof bits);
            const auto found = distinct.emplace(bits, static_cast<std::int32_t>(distinct.size()));
            if (found.second) t.gto_distinct_decays.push_back(t.gto_decays[q]);
            t.gto_decay_slots[q] = found.first->second;
        }
        t.gto_hash = soap_gto_hash(o);
        append_bits(t.memo_params, o.alphas);
    } else {
        const std::size_t n_grid = o.radial_grid.size();
        t.poly_r2_weights.resize(n_grid);
        t.poly_values.resize(n_grid * n);
        for (std::size_t g = 0; g < n_grid; ++g) {
            const double r = o.radial_grid[g];
            t.poly_r2_weights[g] = (r * o.radial_weights[g]) * r;
            for (int k = 0; k < n; ++k)
                t.poly_values[g * n + k] = o.radial_values[g + k * n_grid] * t.poly_r2_weights[g];
        }
        t.poly_hash = soap_poly_hash(o);
        append_bits(t.memo_params, o.radial_grid);
        append_bits(t.memo_params, o.radial_values);
    }
    return t;
}

void soap_gto_radial_row(const SoapTables& tables, double r2, double* row, double* exps) {
    const std::size_t distinct = tables.gto_distinct_decays.size();
    for (std::size_t u = 0; u < distinct; ++u) exps[u] = std::exp(-tables.gto_distinct_decays[u] * r2);
    const std::size_t K = tables.gto_norms.size();
    for (std::size_t q = 0; q < K; ++q) row[q] = tables.gto_norms[q] * exps[tables.gto_decay_slots[q]];
}

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52, the spacing of doubles at 1

// Largest error of the upward recurrence, relative to the largest entry of the
// row, that the row keeps; where the bound is larger the grid point is redone
// by the series.
constexpr double kRecurrenceTolerance = 1e-10;

// The divisors of the series below as reciprocals, so that its terms cost a
// multiplication: 1 / (k (2l + 2k + 1)), 1 / ((2l - 1)(2l + 1)) and 1 / (2l + 1)
// for the degrees a SOAP record allows. Larger degrees or longer series divide.
struct SeriesFactors {
    static constexpr int kDegrees = 21;
    static constexpr int kTerms = 160;
    double term[kDegrees][kTerms];
    double step[kDegrees];
    double odd[kDegrees];
};

const SeriesFactors& series_factors() {
    static const SeriesFactors factors = [] {
        SeriesFactors f{};
        for (int l = 0; l < SeriesFactors::kDegrees; ++l) {
            for (int k = 1; k < SeriesFactors::kTerms; ++k)
                f.term[l][k] = 1.0 / (k * (2.0 * l + 2.0 * k + 1.0));
            f.step[l] = 1.0 / ((2.0 * l - 1.0) * (2.0 * l + 1.0));
            f.odd[l] = 1.0 / (2.0 * l + 1.0);
        }
        return f;
    }();
    return factors;
}

double term_factor(const SeriesFactors& f, int l, int k) {
    if (l < SeriesFactors::kDegrees && k < SeriesFactors::kTerms) return f.term[l][k];
    return 1.0 / (k * (2.0 * l + 2.0 * k + 1.0));
}

double step_factor(const SeriesFactors& f, int l) {
    return l < SeriesFactors::kDegrees ? f.step[l] : 1.0 / ((2.0 * l - 1.0) * (2.0 * l + 1.0));
}

double odd_factor(const SeriesFactors& f, int l) {
    return l < SeriesFactors::kDegrees ? f.odd[l] : 1.0 / (2.0 * l + 1.0);
}

// exp(-a (r^2 + r_g^2)) i_l(x), x = 2 a r r_g, l = 0 .. l_max, into column g
// (stride n_grid) from the power series of i_l, whose terms are all positive:
// i_l(x) = x^l / (2l+1)!! s_l(x), s_l = sum_k (x^2/2)^k / (k! (2l+3)(2l+5)..(2l+2k+1)).
// s_l_max and s_(l_max-1) come from their series (summed side by side until both
// have converged), the lower ones from the downward recurrence
// s_(l-2) = s_(l-1) + x^2 s_l / ((2l-1)(2l+1)), which only adds positive terms;
// so every entry keeps full relative precision however small x is.
void poly_column_by_series(double a, int l_max, double r, double rg, double* column,
                           std::size_t n_grid) {
    const SeriesFactors& f = series_factors();
    const double x = 2.0 * (rg * (a * r));
    const double x2 = x * x;
    const double half_x2 = 0.5 * x2;
    const int upper = l_max;
    const int lower = l_max >= 1 ? l_max - 1 : l_max;
    double term_upper = 1.0, sum_upper = 1.0, term_lower = 1.0, sum_lower = 1.0;
    for (int k = 1; k <= 1000; ++k) {
        term_upper = term_upper * (half_x2 * term_factor(f, upper, k));
        term_lower = term_lower * (half_x2 * term_factor(f, lower, k));
        sum_upper += term_upper;
        sum_lower += term_lower;
        if (!(term_upper > 0.5 * kEpsilon * sum_upper) && !(term_lower > 0.5 * kEpsilon * sum_lower))
            break;
    }
    // The s_l are stored in the column first, then scaled in place.
    auto at = [column, n_grid](int l) -> double& {
        return column[static_cast<std::size_t>(l) * n_grid];
    };
    at(upper) = sum_upper;
    if (l_max >= 1) {
        at(lower) = sum_lower;
        for (int l = l_max; l >= 2; --l) at(l - 2) = at(l - 1) + (x2 * at(l)) * step_factor(f, l);
    }
    double scale = std::exp(((r * r) + (rg * rg)) * (-a));  // exp(-a (r^2 + r_g^2)) x^l / (2l+1)!!
    for (int l = 0; l <= l_max; ++l) {
        if (l > 0) scale = scale * (x * odd_factor(f, l));
        at(l) = scale * at(l);
    }
}

}  // namespace

void soap_poly_radial_row(double a, int l_max, const std::vector<double>& grid, double r,
                          double* row, double* bounds) {
    const std::size_t n_grid = grid.size();
    const double tiny = 1e-14;
    // A lower bound of the row's largest entry: the largest I_0 less its error bound.
    double reference = 0.0;
    for (std::size_t g = 0; g < n_grid; ++g) {
        const double rg = grid[g];
        bounds[g] = 0.0;
        if (r <= tiny || rg <= tiny) {
            const double d = r <= tiny ? rg : r;
            row[g] = std::exp((d * d) * (-a));
            for (int l = 1; l <= l_max; ++l) row[l * n_grid + g] = 0.0;
            reference = std::max(reference, row[g]);
            continue;
        }
        const double J = 0.25 / (rg * (a * r));
        const double minus = rg - r;
        const double plus = rg + r;
        const double power_a = (minus * (-a)) * minus;
        const double power_b = (plus * (-a)) * plus;
        const double A = std::exp(power_a);
        const double B = std::exp(power_b);
        // Error bound of A - B and B + A: the rounding of both exponentials and
        // of their arguments; A - B cancels when x is small, and every upward
        // step multiplies the error by up to (4l - 2) J.
        const double seed = kEpsilon * (A * (2.0 - power_a) + B * (2.0 - power_b));
        double i_prev = (A - B) * J;
        row[g] = i_prev;
        double e_prev = seed * J;
        double worst = e_prev;
        reference = std::max(reference, i_prev - e_prev);
        if (l_max >= 1) {
            double i_cur = ((B + A) - (i_prev + i_prev)) * J;
            row[n_grid + g] = i_cur;
            double e_cur = (seed + (e_prev + e_prev)) * J;
            for (int l = 2; l <= l_max; ++l) {
                const double step = (4.0 * l - 2.0) * J;
                // Upward recurrence; rounding can push the small high-l values
                // below zero, where the true value is never negative.
                double next = i_prev - step * i_cur;
                if (!(next > 0.0)) next = 0.0;
                row[l * n_grid + g] = next;
                i_prev = i_cur;
                i_cur = next;
                const double e_next = e_prev + step * e_cur;
                e_prev = e_cur;
                e_cur = e_next;
            }
            // e_l = e_(l-2) + step e_(l-1) with positive terms never falls from l - 1 to l.
            worst = e_cur;
        }
        // An infinite bound (a = 0, from a very wide sigma, makes J infinite)
        // sends the point to the series.
        bounds[g] = worst;
    }
    // The points of the branches at 1e-14 have bound 0 and stay as they are.
    const double allowed = kRecurrenceTolerance * reference;
    for (std::size_t g = 0; g < n_grid; ++g)
        if (!(bounds[g] <= allowed)) poly_column_by_series(a, l_max, r, grid[g], row + g, n_grid);
}

}  // namespace korvane
