/*
 * Turns the coefficients of one centre into one feature row. For each compression mode a fixed
 * loop nesting visits channel or species pairs, degrees l and radial index pairs. Each feature is
 * the prefactor-scaled dot product of two coefficient blocks over the 2l+1 slots of degree l. The
 * loop order fixes the column order, and the number of columns reached must equal feature_count.
 */
#include "calculators/atom_centred/soap/soap_power_spectrum.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvane {

namespace {

// (sum over the 2l+1 slots of degree l of a[j] b[j]) pref[l].
inline double degree_product(const double* a, const double* b, int l, double prefactor) {
    double sum = 0.0;
    for (int j = l * l; j <= l * l + 2 * l; ++j) sum += a[j] * b[j];
    return sum * prefactor;
}

}  // namespace

void soap_power_spectrum(const double* coefficients, double* row, std::vector<double>& total_density,
                         const SoapOptions& o, const SoapTables& t, std::int64_t feature_count) {
    const int L = o.l_max + 1;
    const std::int64_t Lsq = static_cast<std::int64_t>(L) * L;
    const int n = o.n_max;
    const int S = static_cast<int>(o.species.size());
    // The coefficient block of channel ch and radial index k: Lsq values starting at (ch*n +
    // k)*Lsq.
    const auto c = [&](int ch, int k) { return coefficients + (static_cast<std::int64_t>(ch) * n + k) * Lsq; };
    std::int64_t col = 0;
    // Columns past feature_count are counted but not written, so the final check catches a layout
    // mismatch without writing past the row.
    const auto put = [&](double value) {
        if (col < feature_count) row[col] = value;
        ++col;
    };
    switch (o.compression) {
        case 1:
            for (int l = 0; l < L; ++l)
                for (int k = 0; k < n; ++k)
                    for (int kp = k; kp < n; ++kp) put(degree_product(c(0, k), c(0, kp), l, t.prefactors[l]));
            break;
        case 2: {
            // The total density is the sum of every species channel's coefficients; each species
            // is then paired with it over all n*n radial pairs.
            total_density.resize(static_cast<std::size_t>(n * Lsq));
            std::fill(total_density.begin(), total_density.end(), 0.0);
            for (int a = 0; a < S; ++a)
                for (int k = 0; k < n; ++k) {
                    const double* src = c(a, k);
                    double* dst = total_density.data() + k * Lsq;
                    for (std::int64_t j = 0; j < Lsq; ++j) dst[j] += src[j];
                }
            for (int a = 0; a < S; ++a)
                for (int l = 0; l < L; ++l)
                    for (int k = 0; k < n; ++k)
                        for (int kp = 0; kp < n; ++kp)
                            put(degree_product(c(a, k), total_density.data() + kp * Lsq, l, t.prefactors[l]));
            break;
        }
        case 3:
            for (int a = 0; a < S; ++a)
                for (int l = 0; l < L; ++l)
                    for (int k = 0; k < n; ++k)
                        for (int kp = k; kp < n; ++kp)
                            put(degree_product(c(a, k), c(a, kp), l, t.prefactors[l]));
            break;
        default:
            // Species pairs run over a <= b. For a == b only kp >= k is taken, since the swapped
            // pair gives the same product.
            for (int a = 0; a < S; ++a)
                for (int b = a; b < S; ++b)
                    for (int l = 0; l < L; ++l)
                        for (int k = 0; k < n; ++k)
                            for (int kp = a == b ? k : 0; kp < n; ++kp)
                                put(degree_product(c(a, k), c(b, kp), l, t.prefactors[l]));
            break;
    }
    if (col != feature_count) throw std::logic_error("internal SOAP feature layout mismatch");
}

}  // namespace korvane
