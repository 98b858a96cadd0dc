/*
 * Computes one bispectrum row per atom from hyperspherical harmonic arrays. build_so4_tables runs
 * once per call: it picks the triples, whose order fixes the row's columns, and flattens every
 * Clebsch-Gordan coefficient the coupling reads. size_so4_workspace sizes both scratch arrays to
 * the tables' u_size. so4_atom_bispectrum indexes those arrays without checks, so it must get a
 * workspace sized from the same tables. For each atom, the neighbours' U arrays are weighted and
 * summed with a self term, optionally rescaled per layer, and each triple couples two layers
 * through the coefficients and contracts them with a third.
 */
#include "functions/pyxtal/so4_bispectrum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/cancel_poll.hpp"
#include "core/checked.hpp"
#include "core/constants.hpp"
#include "functions/pyxtal/so4_u_array.hpp"

namespace korvane {

namespace {

// diagonal 2 never reaches here, because bispectrum_index_triples handles it before its inner
// loops.
bool keeps(std::int32_t j1, std::int32_t j2, std::int32_t j, std::int32_t diagonal,
           bool diagonal_mode) {
    if (!diagonal_mode) return j >= j1;
    if (diagonal == 1) return j2 == j1;
    if (diagonal == 3) return j >= j1;
    return true;
}

// Product of three factors divided by d, or -1 when the product overflows.
std::int64_t product_over(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    // An overflow in either multiplication gives -1; the division is integer and exact, since
    // every caller's d divides its product.
    const std::optional<std::int64_t> abc = try_mul(try_mul(a, b), c);
    return abc ? *abc / d : -1;
}

// Coupling bounds of output index m: first m1, last m2 and the number of pairs.
struct CouplingRange {
    std::int32_t m1_min;
    std::int32_t m2_max;
    std::int32_t count;
};

// Output index m couples the pairs (m1_min + i, m2_max - i), whose sum stays m + (j1 + j2 - j) /
// 2; e.g. j1 1, j2 1, j 2, m 1 gives m1_min 0, m2_max 1 and count 2, the pairs (0, 1) and (1, 0);
// a negative count clamps to 0.
CouplingRange coupling_range(const BispectrumTriple& t, std::int32_t m) {
    const std::int32_t m1_min = std::max(0, (2 * m + t.j1 - t.j - t.j2) / 2);
    const std::int32_t m2_max = (2 * (m - m1_min) + t.j1 + t.j2 - t.j) / 2;
    const std::int32_t count = std::min(t.j1, (t.j1 + t.j2 + 2 * m - t.j) / 2) - m1_min + 1;
    return {m1_min, m2_max, std::max(count, 0)};
}

}  // namespace

// Triples come out ordered by j1, then j2 up to j1, then ascending j, and this order is the column
// order of every bispectrum row.
std::vector<BispectrumTriple> bispectrum_index_triples(std::int32_t jmax, std::int32_t diagonal,
                                                       bool diagonal_mode) {
    std::vector<BispectrumTriple> out;
    for (std::int32_t j1 = 0; j1 <= jmax; ++j1) {
        if (diagonal_mode && diagonal == 2) {
            out.push_back({j1, j1, j1});
            continue;
        }
        // j steps by 2 from j1 - j2, so j1 + j2 + j is always even here; only diagonal 2 with odd
        // j1 produces odd triples.
        for (std::int32_t j2 = 0; j2 <= j1; ++j2)
            for (std::int32_t j = j1 - j2; j <= std::min(j1 + j2, jmax); j += 2)
                if (keeps(j1, j2, j, diagonal, diagonal_mode)) out.push_back({j1, j2, j});
    }
    return out;
}

// Must agree with bispectrum_index_triples case by case; e.g. jmax 1 outside diagonal mode gives
// 1·2·3/3 = 2, the triples (0, 0, 0) and (1, 0, 1).
std::int64_t bispectrum_triple_count(std::int64_t jmax, std::int32_t diagonal, bool diagonal_mode) {
    if (jmax < 0) return 0;
    const std::int64_t k = jmax / 2;
    const bool even = jmax % 2 == 0;
    if (diagonal_mode && diagonal == 2) return jmax + 1;
    if (diagonal_mode && diagonal == 1) {
        // j1 <= J/2 contributes j1 + 1, each larger j1 contributes floor(J/2) + 1.
        const std::int64_t low = product_over(k + 1, k + 2, 1, 2);
        // For J = 3, k = 1: low = 2·3/2 = 3 from j1 0 and 1, high = 2·2 = 4 from j1 2 and 3, total
        // 7.
        const std::int64_t high = product_over(jmax - k, k + 1, 1, 1);
        if (low < 0 || high < 0) return -1;
        return try_add(low, high).value_or(-1);
    }
    if (diagonal_mode && diagonal != 3) {  // every triple
        return even ? product_over(k + 1, k + 1, k + 1, 1)
                    : product_over(k + 1, k + 2, 2 * k + 3, 2);
    }
    // Non-diagonal mode and diagonal 3 share the j >= j1 rule, hence one formula; J = 0 gives
    // 1·2·3/6 = 1.
    return even ? product_over(k + 1, k + 2, 2 * k + 3, 6) : product_over(k + 1, k + 2, k + 3, 3);
}

So4Tables build_so4_tables(const PyXtalParams& p, std::int32_t jmax) {
    So4Tables t;
    t.jmax = jmax;
    t.q = so4_layer_offsets(jmax);
    t.u_size = static_cast<std::int32_t>(so4_u_array_size(jmax));
    // The diagonal selection applies only when kind is 3.
    t.triples = bispectrum_index_triples(jmax, p.diagonal, p.kind == 3);
    t.cg_row.reserve(t.triples.size());
    t.cg_start.push_back(0);
    for (const BispectrumTriple& b : t.triples) {
        // cg_row names the cg_start slot holding this triple's m = 0 start, so slots cg_row + m
        // and cg_row + m + 1 bracket the run for index m.
        t.cg_row.push_back(t.cg_start.size() - 1);
        // Odd triples add no slots, so their cg_row equals the next triple's; so4_atom_bispectrum
        // writes 0 for them without reading it.
        if ((b.j1 + b.j2 + b.j) % 2 != 0) continue;
        for (std::int32_t m = 0; m <= b.j; ++m) {
            const CouplingRange range = coupling_range(b, m);
            for (std::int32_t i = 0; i < range.count; ++i) {
                const double c =
                    clebsch_gordan(b.j1, b.j2, b.j, range.m1_min + i, range.m2_max - i);
                // Factorials beyond 170! overflow: such a jmax would give NaN rows.
                if (!std::isfinite(c)) throw std::invalid_argument(kInvalidPyXtalParameters);
                t.cg.push_back(c);
            }
            t.cg_start.push_back(t.cg.size());
        }
    }
    return t;
}

// Both arrays get u_size entries; total is cleared again on each atom call.
void size_so4_workspace(So4Workspace& ws, const So4Tables& t) {
    ws.u.assign(static_cast<std::size_t>(t.u_size), Complex{});
    ws.total.assign(static_cast<std::size_t>(t.u_size), Complex{});
}

void so4_atom_bispectrum(const StructureBatch& batch, std::int64_t atom, std::int64_t first_atom,
                         const PyXtalParams& p, const NeighborList& list, const So4Tables& t,
                         So4Workspace& ws, double* row, const ComputeControl* control) {
    const std::int32_t* q = t.q.data();
    Complex* total = ws.total.data();
    const bool with_radii = !p.neighbor_radii.empty();
    const bool with_weights = !p.neighbor_weights.empty();

    // The workspace is reused from atom to atom, so the sum restarts from zero here.
    std::fill(ws.total.begin(), ws.total.end(), Complex{});
    const double self_weight = p.kind == 1 ? static_cast<double>(batch.numbers[atom]) : 1.0;
    // Self term: self_weight (the centre's atomic number for kind 1, else 1) goes on the diagonal
    // entry (ma, ma) of every layer.
    for (std::int32_t j = 0; j <= t.jmax; ++j)
        for (std::int32_t ma = 0; ma <= j; ++ma) total[q[j] + ma * (j + 1) + ma] = {self_weight, 0.0};

    const auto centre_index = static_cast<std::size_t>(first_atom + atom);
    const auto begin = static_cast<std::size_t>(list.row_offsets[static_cast<std::size_t>(atom)]);
    const auto end = static_cast<std::size_t>(list.row_offsets[static_cast<std::size_t>(atom) + 1]);
    const bool has_shifts = !list.shifts.empty();
    CancelPoll poll(control);
    for (std::size_t e = begin; e < end; ++e) {
        // Polled before any skip, so every list entry counts as a step, kept or not.
        poll.step();
        const std::int32_t other = list.neighbors[e];
        if (has_shifts && is_self_entry(list, atom, e)) continue;
        // Clamping keeps sqrt off slightly negative squared distances; coincident entries with r
        // <= 1e-8 are dropped.
        const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
        if (r <= 1e-8) continue;
        const auto other_index = static_cast<std::size_t>(first_atom + other);
        // The pair cutoff comes from the two atoms' radii, indexed through first_atom; the kind 1
        // weights below use batch-local atomic numbers instead.
        const double rc = with_radii ? (p.neighbor_radii[other_index] +
                                        p.neighbor_radii[centre_index]) *
                                           p.rcutfac
                                     : p.cutoff;
        if (r > rc) continue;
        const double* v = &list.vectors[3 * e];
        so4_u_array(v[0], v[1], v[2], t.jmax, q, rc, p.rfac0, p.rmin0, ws.u.data());
        // Cosine switch, 1 up to rmin0 and 0 at rc; e.g. rmin0 0, rc 4, r 2 gives (cos(pi/2) + 1)
        // / 2 = 0.5.
        const double f =
            r <= p.rmin0 ? 1.0 : (std::cos(((r - p.rmin0) * kPi) / (rc - p.rmin0)) + 1.0) * 0.5;
        const double weight = p.kind == 1 ? static_cast<double>(batch.numbers[other])
                              : with_weights ? p.neighbor_weights[other_index]
                                             : p.weight_scale;
        const double d = weight * f;
        // Every layer of the neighbour's U array is added with the same factor weight × switch.
        for (std::int32_t i = 0; i < t.u_size; ++i) {
            total[i].re = total[i].re + d * ws.u[static_cast<std::size_t>(i)].re;
            total[i].im = total[i].im + d * ws.u[static_cast<std::size_t>(i)].im;
        }
    }

    // Scales every entry of layer j, self term included, by 4 pi / sqrt(j + 1); e.g. layer 3 is
    // multiplied by 2 pi.
    if (p.normalize_u)
        for (std::int32_t j = 0; j <= t.jmax; ++j) {
            const double scale = kFourPi / std::sqrt(static_cast<double>(j) + 1.0);
            for (std::int32_t i = q[j]; i < q[j] + (j + 1) * (j + 1); ++i) {
                total[i].re = total[i].re * scale;
                total[i].im = total[i].im * scale;
            }
        }

    for (std::size_t ti = 0; ti < t.triples.size(); ++ti) {
        const BispectrumTriple& b = t.triples[ti];
        if ((b.j1 + b.j2 + b.j) % 2 != 0) {
            row[ti] = 0.0;
            continue;
        }
        // starts[m] and starts[m + 1] bracket index m's coefficients for this triple.
        const std::size_t* starts = &t.cg_start[t.cg_row[ti]];
        const Complex* layer1 = total + q[b.j1];
        const Complex* layer2 = total + q[b.j2];
        const Complex* layer = total + q[b.j];
        const std::int32_t w1 = b.j1 + 1;
        const std::int32_t w2 = b.j2 + 1;
        const std::int32_t w = b.j + 1;
        double beta = 0.0;
        // Only rows mb up to the middle are visited, and on the middle row (j even) only ma <= mb.
        // The final doubling stands for the mirrored remainder, so the self-mirrored entry (mb,
        // mb) enters at half weight. For j = 2: row 0 takes ma 0..2, row 1 takes ma 0 and 1, with
        // (1, 1) halved.
        for (std::int32_t mb = 0; 2 * mb <= b.j; ++mb) {
            const CouplingRange rb = coupling_range(b, mb);
            const double* cb = &t.cg[starts[mb]];
            const bool middle = 2 * mb == b.j;
            const std::int32_t ma_end = middle ? mb : b.j;
            for (std::int32_t ma = 0; ma <= ma_end; ++ma) {
                const CouplingRange ra = coupling_range(b, ma);
                const double* ca = &t.cg[starts[ma]];
                double z_re = 0.0;
                double z_im = 0.0;
                // z = sum over ib of cb[ib]·s, with s = sum over ia of ca[ia]·U1·U2: the rows of
                // U1 and U2 come from the mb pairs and the columns from the ma pairs, both given
                // by coupling_range.
                for (std::int32_t ib = 0; ib < rb.count; ++ib) {
                    const Complex* row1 = layer1 + (rb.m1_min + ib) * w1;
                    const Complex* row2 = layer2 + (rb.m2_max - ib) * w2;
                    double s_re = 0.0;
                    double s_im = 0.0;
                    for (std::int32_t ia = 0; ia < ra.count; ++ia) {
                        const double cgv = ca[ia];
                        const Complex u1 = row1[ra.m1_min + ia];
                        const Complex u2 = row2[ra.m2_max - ia];
                        s_re = s_re + (u2.re * (cgv * u1.re) - u2.im * (cgv * u1.im));
                        s_im = s_im + (u2.im * (cgv * u1.re) + u2.re * (cgv * u1.im));
                    }
                    const double c = cb[ib];
                    z_re = s_re * c + z_re;
                    z_im = s_im * c + z_im;
                }
                const Complex u = layer[mb * w + ma];
                // Both branches add Re(conj(u)·z); the middle diagonal adds half of it.
                if (middle && ma == mb)
                    beta = beta + ((u.re * 0.5) * z_re - (u.im * (-0.5)) * z_im);
                else
                    beta = beta + (u.re * z_re + u.im * z_im);
            }
        }
        row[ti] = beta + beta;
    }
}

}  // namespace korvane
