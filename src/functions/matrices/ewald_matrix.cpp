#include "functions/matrices/ewald_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "functions/matrices/structure_atoms.hpp"

namespace korvane {

namespace {

constexpr double kOneSixth = 0.16666666666666666;
// Real-space terms closer than 1e-5 A are checked against the identity of the
// pair: the wrapped positions carry an error of about 1e-15 A.
constexpr double kClose2 = 1e-10;
const char* const kInvalidParameters = "invalid matrix descriptor parameters";
// Room for the sines and cosines of one block of reciprocal vectors.
constexpr std::size_t kTableBytes = std::size_t{8} << 20;
// Rows per unit of the reciprocal-space loop, and columns per pass over them.
constexpr std::int64_t kRowTile = 16;
constexpr std::int64_t kColumnTile = 256;

std::int32_t to_index(double value) {
    if (!fits_integer<std::int32_t>(value)) throw std::invalid_argument(kInvalidParameters);
    return static_cast<std::int32_t>(value);
}

// Product of three loop lengths, refused when it does not fit (a loop that
// would never end) or larger than a vector could ever hold.
std::int64_t loop_count(std::int64_t n0, std::int64_t n1, std::int64_t n2,
                        std::size_t largest_storable) {
    const std::int64_t count =
        checked_mul(checked_mul(n0, n1, kInvalidParameters), n2, kInvalidParameters);
    if (static_cast<std::uint64_t>(count) > largest_storable)
        throw std::invalid_argument(kInvalidParameters);
    return count;
}

// Fractional coordinate k of (x, y, z): row vector times the inverse cell.
double fractional(const Cell& inverse, const double* r, int k) {
    return (r[0] * inverse[k] + r[1] * inverse[3 + k]) + r[2] * inverse[6 + k];
}

}  // namespace

std::vector<ReciprocalVector> ewald_reciprocal_vectors(const Cell& cell, const Cell& inverse,
                                                       double g_cut, double alpha,
                                                       const ComputeControl* control) {
    double b[3][3];  // b[k]: column k of the inverse times 2 pi
    std::int64_t bound[3];
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) b[k][c] = inverse[3 * c + k] * kTwoPi;
        // G . a_k = 2 pi h_k, so |h_k| <= |G| |a_k| / 2 pi.
        const double* ak = cell.data() + 3 * k;
        const double length = std::sqrt((ak[0] * ak[0] + ak[1] * ak[1]) + ak[2] * ak[2]);
        bound[k] = std::int64_t{to_index(std::ceil((g_cut * length) / kTwoPi))} + 1;
    }
    // Sized for every candidate at once: a range too large for memory fails
    // here, not after a very long loop.
    std::vector<ReciprocalVector> out;
    const std::int64_t candidates =
        loop_count(2 * bound[0] + 1, 2 * bound[1] + 1, 2 * bound[2] + 1, out.max_size());
    const double g_cut2 = g_cut * g_cut;
    const double denominator = (alpha * 4.0) * alpha;
    out.reserve(static_cast<std::size_t>(candidates));
    for (std::int64_t h = -bound[0]; h <= bound[0]; ++h) {
        throw_if_cancelled(control);
        const double hd = static_cast<double>(h);
        for (std::int64_t k = -bound[1]; k <= bound[1]; ++k) {
            const double kd = static_cast<double>(k);
            for (std::int64_t l = -bound[2]; l <= bound[2]; ++l) {
                const double ld = static_cast<double>(l);
                ReciprocalVector v;
                for (int c = 0; c < 3; ++c) v.g[c] = (hd * b[0][c] + kd * b[1][c]) + ld * b[2][c];
                const double g2 = (v.g[0] * v.g[0] + v.g[1] * v.g[1]) + v.g[2] * v.g[2];
                if (!(g2 > 1e-24 && g2 <= g_cut2)) continue;
                v.weight = std::exp(-g2 / denominator) / g2;
                out.push_back(v);
            }
        }
    }
    return out;
}

std::unique_ptr<double[]> ewald_sum_matrix(const StructureBatch& batch, std::int64_t structure,
                                     double accuracy, double w, double r_cut, double g_cut,
                                     double a, ComputeControl* control) {
    const Cell cell = cell_of(batch, structure);
    const Cell inverse = invert_cell(cell);
    const double volume = std::fabs(cell_determinant(cell));
    const StructureAtoms atoms = structure_atoms(batch, structure);
    const std::int64_t n = atoms.n;
    const std::int32_t* numbers = atoms.numbers;
    const double* r = atoms.positions;

    const double alpha =
        a > 0.0 ? a
                : std::pow((static_cast<double>(n) * w) / (volume * volume), kOneSixth) *
                      std::sqrt(kPi);
    if (r_cut <= 0.0 && g_cut <= 0.0) {
        const double t = std::sqrt(-std::log(accuracy));
        r_cut = t / alpha;
        g_cut = (alpha + alpha) * t;
    }
    if (r_cut <= 0.0 || g_cut <= 0.0)
        throw std::invalid_argument("r_cut and g_cut must be provided together");
    if (!std::isfinite(alpha) || !std::isfinite(r_cut) || !std::isfinite(g_cut))
        throw std::invalid_argument(kInvalidParameters);

    const auto nn = static_cast<std::size_t>(n);
    std::vector<double> z(nn);
    std::vector<double> wrapped(3 * nn);
    // The cell of each stored position: wrapped + cell_index . cell is the stored one.
    std::vector<std::int64_t> cell_index(3 * nn);
    for (std::int64_t j = 0; j < n; ++j) {
        z[j] = static_cast<double>(numbers[j]);
        double u[3];
        for (int k = 0; k < 3; ++k) {
            const double f = fractional(inverse, r + 3 * j, k);
            u[k] = f - std::floor(f);
            cell_index[3 * j + k] = to_index(std::floor(f));
        }
        for (int c = 0; c < 3; ++c)
            wrapped[3 * j + c] = (u[0] * cell[c] + u[1] * cell[3 + c]) + u[2] * cell[6 + c];
    }

    const std::vector<ReciprocalVector> reciprocal =
        ewald_reciprocal_vectors(cell, inverse, g_cut, alpha, control);

    // Real space: R[j][i] = Z_j Z_i sum_T erfc(alpha d) / d over the images
    // T of atom j around centre i within r_cut, the centre itself excluded.
    // Each centre fills its own column, so the centres are shared among the threads;
    // every entry is written, so the storage starts uninitialised and the threads
    // that fill it touch its pages first.
    std::unique_ptr<double[]> real(new double[nn * nn]);
    double margin[3];
    for (int k = 0; k < 3; ++k) {
        const double ck = std::sqrt((inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k]) +
                                    inverse[6 + k] * inverse[6 + k]);
        margin[k] = ck * r_cut + 0.01;
    }
    const double r_cut2 = r_cut * r_cut;
    PerThread<std::vector<double>> translation_lists(0, {});
    parallel_for(n, 0, control, false, [&](std::int64_t i) {
        std::vector<double>& translations = translation_lists.local();
        const double* ri = r + 3 * i;
        std::int64_t lo[3];
        std::int64_t hi[3];
        for (int k = 0; k < 3; ++k) {
            const double f = fractional(inverse, ri, k);
            lo[k] = to_index(std::floor(f - margin[k]));
            hi[k] = to_index(std::ceil(f + margin[k]));
        }
        const std::int64_t count = loop_count(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2],
                                              translations.max_size() / 3);
        translations.resize(3 * static_cast<std::size_t>(count));
        double* t = translations.data();
        for (std::int64_t e0 = lo[0]; e0 < hi[0]; ++e0) {
            for (std::int64_t e1 = lo[1]; e1 < hi[1]; ++e1) {
                for (std::int64_t e2 = lo[2]; e2 < hi[2]; ++e2) {
                    const double f0 = static_cast<double>(e0);
                    const double f1 = static_cast<double>(e1);
                    const double f2 = static_cast<double>(e2);
                    for (int c = 0; c < 3; ++c)
                        *t++ = (f0 * cell[c] + f1 * cell[3 + c]) + f2 * cell[6 + c];
                }
            }
        }
        for (std::int64_t j = 0; j < n; ++j) {
            const double* wj = wrapped.data() + 3 * j;
            const double base[3] = {wj[0] - ri[0], wj[1] - ri[1], wj[2] - ri[2]};
            // The translation that takes wrapped j back to its stored position:
            // the centre itself when j = i, else the nearest image of a close pair.
            const std::int64_t* cj = cell_index.data() + 3 * j;
            std::int64_t home = -1;
            if (cj[0] >= lo[0] && cj[0] < hi[0] && cj[1] >= lo[1] && cj[1] < hi[1] &&
                cj[2] >= lo[2] && cj[2] < hi[2])
                home = ((cj[0] - lo[0]) * (hi[1] - lo[1]) + (cj[1] - lo[1])) * (hi[2] - lo[2]) +
                       (cj[2] - lo[2]);
            const std::int64_t own_image = j == i ? home : -1;
            double sum = 0.0;
            for (std::int64_t q = 0; q < count; ++q) {
                const double* tq = translations.data() + 3 * q;
                const double dx = base[0] + tq[0];
                const double dy = base[1] + tq[1];
                const double dz = base[2] + tq[2];
                double d2 = (dx * dx + dy * dy) + dz * dz;
                if (!(d2 <= r_cut2) || q == own_image) continue;  // not the centre itself
                if (!(d2 > kClose2)) {
                    // Two distinct atoms this close take their distance from the
                    // stored positions, exact to rounding where the wrapped ones are
                    // not; an image this close to another atom is left out below 1e-8.
                    if (q == home) {
                        const double ex = r[3 * j] - ri[0], ey = r[3 * j + 1] - ri[1],
                                     ez = r[3 * j + 2] - ri[2];
                        d2 = (ex * ex + ey * ey) + ez * ez;
                        if (!(d2 > 0.0)) continue;
                    } else if (!(d2 > 1e-16)) {
                        continue;
                    }
                }
                const double d = std::sqrt(d2);
                sum = sum + std::erfc(alpha * d) / d;
            }
            real[j * n + i] = (sum * z[j]) * z[i];
        }
    });

    // Reciprocal space: K[r][c] = (1/sqrt 2) sum_G W_G (cos(t_r - t_c) + sin(t_c - t_r)),
    // t = G . r from the stored positions; the sine parts of G and -G cancel.
    // The vectors are taken in blocks: the sines and cosines of a block for every
    // atom, then every entry adds the block's terms in vector order, so each entry
    // sums its terms in the order of the list whatever the number of threads.
    std::unique_ptr<double[]> recip(new double[nn * nn]);
    zero_result(recip.get(), static_cast<std::int64_t>(nn * nn), 0, control);
    const std::size_t block =
        std::max<std::size_t>(1, kTableBytes / (4 * sizeof(double) * std::max<std::size_t>(nn, 1)));
    const std::size_t table = std::min(block, reciprocal.size()) * nn;
    std::vector<double> sin_t(table), cos_t(table), plus(table), minus(table);
    const double q = 1.0 / std::sqrt(2.0);
    for (std::size_t first = 0; first < reciprocal.size(); first += block) {
        const std::size_t count = std::min(block, reciprocal.size() - first);
        parallel_for(n, 0, control, false, [&](std::int64_t j) {
            const double* rj = r + 3 * j;
            for (std::size_t b = 0; b < count; ++b) {
                const ReciprocalVector& g = reciprocal[first + b];
                const std::size_t e = b * nn + static_cast<std::size_t>(j);
                const double theta = (g.g[0] * rj[0] + g.g[1] * rj[1]) + g.g[2] * rj[2];
                sin_t[e] = std::sin(theta);
                cos_t[e] = std::cos(theta);
                plus[e] = cos_t[e] + sin_t[e];
                minus[e] = sin_t[e] - cos_t[e];
            }
        });
        // Tiles of rows and columns, so that a tile of K stays in cache while the
        // block's vectors pass over it; each entry still takes them in order.
        const std::int64_t row_tiles = (n + kRowTile - 1) / kRowTile;
        parallel_for(row_tiles, 0, control, false, [&](std::int64_t tile) {
            const std::int64_t row_begin = tile * kRowTile;
            const std::int64_t row_end = std::min(n, row_begin + kRowTile);
            for (std::int64_t col_begin = 0; col_begin < n; col_begin += kColumnTile) {
                const std::int64_t col_end = std::min(n, col_begin + kColumnTile);
                for (std::size_t b = 0; b < count; ++b) {
                    const double weight = reciprocal[first + b].weight;
                    const double* c_b = cos_t.data() + b * nn;
                    const double* s_b = sin_t.data() + b * nn;
                    const double* p_b = plus.data() + b * nn;
                    const double* m_b = minus.data() + b * nn;
                    for (std::int64_t row = row_begin; row < row_end; ++row) {
                        const double c_r = c_b[row];
                        const double s_r = s_b[row];
                        double* k_row = recip.get() + row * n;
                        for (std::int64_t col = col_begin; col < col_end; ++col)
                            k_row[col] =
                                ((c_r * p_b[col] + s_r * m_b[col]) * weight) * q + k_row[col];
                    }
                }
            }
        });
    }

    // Combination with the self energy and the neutralising background, written
    // over the reciprocal-space matrix.
    const double prefactor = std::sqrt(2.0) * (kFourPi / volume);
    const double big_q = ((volume + volume) * alpha) * alpha;
    const double p1 = kPi / big_q;
    const double self = alpha / std::sqrt(kPi);
    const double background_diagonal = -kPi / big_q;
    double* const m = recip.get();
    parallel_for(n, 0, control, false, [&](std::int64_t row) {
        const double zr = z[row];
        for (std::int64_t col = 0; col < n; ++col) {
            const double zc = z[col];
            const std::int64_t e = row * n + col;
            const double v = ((prefactor * recip[e]) * zr) * zc + real[e];
            if (col != row)
                m[e] = v - ((p1 + p1) * zr) * zc;
            else
                m[e] = (((v * 0.5) - (self * zr) * zr) - ((p1 + p1) * zr) * zr) -
                       (background_diagonal * zr) * zr;
        }
    });
    return recip;
}

}  // namespace korvane
