/*
 * Checks the fused SO(4) bispectrum kernel bit for bit against a literal version written out here.
 * literal_bispectrum sums one U array per neighbour into T for a single atom, weighting each by a
 * cosine cutoff and a kind-dependent neighbour weight. It then contracts T with itself through
 * clebsch_gordan for each (j1, j2, j) triple. The test builds one five-atom structure with a cell
 * and its neighbour list, then runs four parameter sets covering each weighting kind,
 * normalisation, a nonzero inner radius, two diagonal choices and per-atom cutoffs. Tables and a
 * workspace are built once per parameter set and reused for every atom.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/neighbors.hpp"
#include "functions/pyxtal/so4_bispectrum.hpp"
#include "functions/pyxtal/so4_u_array.hpp"
#include "support/batch_builder.hpp"

using namespace korvane;

namespace {

// The bispectrum of one atom written out term by term, every coefficient from
// clebsch_gordan itself: the tabulated, fused kernel must match it bit for bit.
std::vector<double> literal_bispectrum(const StructureBatch& batch, std::int64_t atom,
                                       const PyXtalParams& p, const NeighborList& list,
                                       std::int32_t jmax) {
    // q[j] is where layer j, a (j + 1) x (j + 1) block, starts; at(a, j, mb, ma) addresses row mb,
    // column ma of that block.
    const std::vector<std::int32_t> q = so4_layer_offsets(jmax);
    const auto size = static_cast<std::size_t>(so4_u_array_size(jmax));
    std::vector<Complex> T(size), U(size);
    auto at = [&](std::vector<Complex>& a, int j, int mb, int ma) -> Complex& {
        return a[static_cast<std::size_t>(q[j] + mb * (j + 1) + ma)];
    };
    // The centre atom adds the identity to every layer, weighted by its atomic number for kind 1
    // and by 1 otherwise.
    const double w_self = p.kind == 1 ? batch.numbers[atom] : 1.0;
    for (int j = 0; j <= jmax; ++j)
        for (int ma = 0; ma <= j; ++ma) at(T, j, ma, ma) = {w_self, 0.0};
    // This atom's edges are the CSR range row_offsets[atom] to row_offsets[atom + 1].
    for (auto e = list.row_offsets[atom]; e < list.row_offsets[atom + 1]; ++e) {
        const int other = list.neighbors[e];
        // Only the atom itself with a zero shift is skipped; its images in other cells are kept.
        if (other == atom && list.shifts[3 * e] == 0 && list.shifts[3 * e + 1] == 0 &&
            list.shifts[3 * e + 2] == 0)
            continue;
        // Clamping the squared distance at 0 keeps sqrt away from a slightly negative value.
        const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
        if (r <= 1e-8) continue;
        // Without per-atom radii the cutoff is p.cutoff. With them it is (R_atom + R_other) *
        // rcutfac, so it can differ from pair to pair.
        const double rc = p.neighbor_radii.empty()
                              ? p.cutoff
                              : (p.neighbor_radii[other] + p.neighbor_radii[atom]) * p.rcutfac;
        if (r > rc) continue;
        so4_u_array(list.vectors[3 * e], list.vectors[3 * e + 1], list.vectors[3 * e + 2], jmax,
                    q.data(), rc, p.rfac0, p.rmin0, U.data());
        const double f =
            r <= p.rmin0 ? 1.0 : (std::cos(((r - p.rmin0) * M_PI) / (rc - p.rmin0)) + 1.0) * 0.5;
        // Kind 1 weights by the neighbour's atomic number. Other kinds use neighbor_weights per
        // atom, or weight_scale when that list is empty.
        const double weight = p.kind == 1 ? batch.numbers[other]
                              : p.neighbor_weights.empty() ? p.weight_scale
                                                           : p.neighbor_weights[other];
        const double d = weight * f;
        for (std::size_t i = 0; i < size; ++i) {
            T[i].re += d * U[i].re;
            T[i].im += d * U[i].im;
        }
    }
    // Scales each layer j, the (j + 1)^2 entries from q[j], by a constant over sqrt(j + 1).
    if (p.normalize_u)
        for (int j = 0; j <= jmax; ++j)
            for (int i = q[j]; i < q[j] + (j + 1) * (j + 1); ++i) {
                T[i].re = T[i].re * (12.566370614359172 / std::sqrt(j + 1.0));
                T[i].im = T[i].im * (12.566370614359172 / std::sqrt(j + 1.0));
            }
    std::vector<double> row;
    // Kind 3 passes true as the mode flag of the triple list.
    for (const BispectrumTriple& t : bispectrum_index_triples(jmax, p.diagonal, p.kind == 3)) {
        const int j1 = t.j1, j2 = t.j2, j = t.j;
        // Triples with odd j1 + j2 + j still push a zero, so the row keeps one entry per triple.
        if ((j1 + j2 + j) % 2 != 0) {
            row.push_back(0.0);
            continue;
        }
        std::vector<Complex> Z(static_cast<std::size_t>((j + 1) * (j + 1)));
        // Z is built only for rows mb with 2 mb <= j, which are all the rows the contraction below
        // reads.
        for (int mb = 0; 2 * mb <= j; ++mb)
            for (int ma = 0; ma <= j; ++ma) {
                // mb1 runs up from mb1min while mb2 runs down from mb2max, keeping mb1 + mb2 = mb
                // + (j1 + j2 - j)/2. For j1 = j2 = 1, j = 2, mb = 0 this gives a single term, mb1
                // = mb2 = 0.
                const int mb1min = std::max(0, (2 * mb + j1 - j - j2) / 2);
                const int mb2max = (2 * (mb - mb1min) + j1 + j2 - j) / 2;
                const int nb = std::min(j1, (j1 + j2 + 2 * mb - j) / 2) - mb1min + 1;
                const int ma1min = std::max(0, (2 * ma + j1 - j - j2) / 2);
                const int ma2max = (2 * (ma - ma1min) + j1 + j2 - j) / 2;
                const int na = std::min(j1, (j1 + j2 + 2 * ma - j) / 2) - ma1min + 1;
                Complex z;
                for (int ib = 0; ib < nb; ++ib) {
                    const int mb1 = mb1min + ib, mb2 = mb2max - ib;
                    Complex s;
                    for (int ia = 0; ia < na; ++ia) {
                        const int ma1 = ma1min + ia, ma2 = ma2max - ia;
                        const double P = clebsch_gordan(j1, j2, j, ma1, ma2);
                        const Complex u1 = at(T, j1, mb1, ma1), u2 = at(T, j2, mb2, ma2);
                        // With a bit-for-bit comparison, the order of every product and sum here
                        // is part of what is tested; regrouping can change the last bit.
                        s.re += u2.re * (P * u1.re) - u2.im * (P * u1.im);
                        s.im += u2.im * (P * u1.re) + u2.re * (P * u1.im);
                    }
                    const double C = clebsch_gordan(j1, j2, j, mb1, mb2);
                    z.re = s.re * C + z.re;
                    z.im = s.im * C + z.im;
                }
                Z[mb * (j + 1) + ma] = z;
            }
        // beta sums Re(conj(u) z) over rows mb < j/2.
        double beta = 0.0;
        for (int mb = 0; 2 * mb < j; ++mb)
            for (int ma = 0; ma <= j; ++ma) {
                const Complex u = at(T, j, mb, ma), z = Z[mb * (j + 1) + ma];
                beta = beta + (u.re * z.re + u.im * z.im);
            }
        // For even j the middle row adds its entries left of the centre in full and its centre
        // entry at half weight. Doubling then counts the outer rows twice and the centre once.
        if (j % 2 == 0) {
            const int mb = j / 2;
            for (int ma = 0; ma < mb; ++ma) {
                const Complex u = at(T, j, mb, ma), z = Z[mb * (j + 1) + ma];
                beta = beta + (u.re * z.re + u.im * z.im);
            }
            const Complex u = at(T, j, mb, mb), z = Z[mb * (j + 1) + mb];
            beta = beta + ((u.re * 0.5) * z.re - (u.im * (-0.5)) * z.im);
        }
        // beta + beta doubles exactly.
        row.push_back(beta + beta);
    }
    return row;
}

}  // namespace

TEST(So4Bispectrum, TabulatedCouplingMatchesTheFormulaBitForBit) {
    korvane::testing::BatchBuilder b;
    b.add({4.1, 0.2, 0.0, -0.3, 3.9, 0.1, 0.2, 0.0, 4.3},
          {{0.1, 0.2, 0.3}, {1.3, 0.4, -0.2}, {0.5, 1.6, 1.1}, {2.9, 3.1, 0.4}, {1.9, 0.1, 2.2}});
    b.numbers = {8, 1, 1, 6, 1};
    const StructureBatch batch = b.view();
    const NeighborList list = build_neighbor_list(batch, 3.2, nullptr, 1, false, true);
    // Case 0 is kind 1 with atomic-number weights. Case 1 is kind 2 with normalisation, rmin0 and
    // a weight scale. Case 2 is kind 3 with diagonal 0, its own rfac0 and one weight per atom.
    // Case 3 is kind 3 with diagonal 2 and per-atom radii.
    std::vector<PyXtalParams> cases(4);
    cases[0].kind = 1;
    cases[1].kind = 2;
    cases[1].normalize_u = true;
    cases[1].rmin0 = 0.3;
    cases[1].weight_scale = 0.7;
    cases[2].kind = 3;
    cases[2].twojmax = 7;
    cases[2].diagonal = 0;
    cases[2].rfac0 = 0.99363;
    cases[2].neighbor_weights = {0.5, 1.5, 0.9, 1.1, 2.0};
    cases[3].kind = 3;
    cases[3].twojmax = 6;
    cases[3].diagonal = 2;
    cases[3].neighbor_radii = {1.0, 1.3, 0.8, 1.1, 0.9};
    cases[3].rcutfac = 1.2;
    for (PyXtalParams& p : cases) {
        // The shared cutoff matches the 3.2 used for the neighbour list.
        p.cutoff = 3.2;
        const auto jmax = static_cast<std::int32_t>(pyxtal_jmax(p));
        // Tables and workspace depend only on p and jmax, so they are built once and reused for
        // every atom.
        const So4Tables tables = build_so4_tables(p, jmax);
        So4Workspace ws;
        size_so4_workspace(ws, tables);
        for (std::int64_t atom = 0; atom < batch.n_atoms; ++atom) {
            std::vector<double> row(tables.triples.size());
            so4_atom_bispectrum(batch, atom, 0, p, list, tables, ws, row.data());
            // EXPECT_EQ on vectors of doubles demands exact equality, entry by entry.
            EXPECT_EQ(row, literal_bispectrum(batch, atom, p, list, jmax)) << p.kind << " " << atom;
        }
    }
}
