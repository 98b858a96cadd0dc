#include "calculators/atom_centred/soap/soap_tables.hpp"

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
                t.gto_norms[q] = std::pow(alpha + c, -static_cast<double>(l) - 1.5) * c_power;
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

void soap_poly_radial_row(double a, int l_max, const std::vector<double>& grid, double r,
                          double* row) {
    const std::size_t n_grid = grid.size();
    const double tiny = 1e-14;
    for (std::size_t g = 0; g < n_grid; ++g) {
        const double rg = grid[g];
        if (r <= tiny || rg <= tiny) {
            const double d = r <= tiny ? rg : r;
            row[g] = std::exp((d * d) * (-a));
            for (int l = 1; l <= l_max; ++l) row[l * n_grid + g] = 0.0;
            continue;
        }
        const double J = 0.25 / (rg * (a * r));
        const double minus = rg - r;
        const double plus = rg + r;
        const double A = std::exp((minus * (-a)) * minus);
        const double B = std::exp((plus * (-a)) * plus);
        double i_prev = (A - B) * J;
        row[g] = i_prev;
        if (l_max < 1) continue;
        double i_cur = ((B + A) - (i_prev + i_prev)) * J;
        row[n_grid + g] = i_cur;
        for (int l = 2; l <= l_max; ++l) {
            // Upward recurrence; rounding can push the small high-l values
            // below zero, where the true value is never negative.
            double next = i_prev - ((4.0 * l - 2.0) * J) * i_cur;
            if (!(next > 0.0)) next = 0.0;
            row[l * n_grid + g] = next;
            i_prev = i_cur;
            i_cur = next;
        }
    }
}

}  // namespace korvane
