/*
 * Expands the neighbour density of one centre into radial-angular coefficients.
 * expand_soap_density sizes the per-neighbour buffers of a SoapWorkspace, then runs its passes in
 * a fixed order: gather groups the centre's pairs into species channels, compute_harmonics fills
 * solid harmonics from the gathered vectors, compute_weights gives each pair its weight, and
 * expand_polynomial or expand_gto projects onto the chosen radial basis and adds into
 * ws.coefficients. Radial rows can be memoized per workspace under the bit pattern of the distance
 * or squared distance, and prepare_soap_memos checks a memo against the current tables. The passes
 * poll the control and throw on cancellation.
 */
#include "calculators/atom_centred/soap/soap_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "calculators/atom_centred/soap/solid_harmonics.hpp"
#include "core/cancel_poll.hpp"

namespace korvane {

namespace {

// The memo key is the exact bit pattern of the double, so only bitwise-equal distances share a
// row.
std::uint64_t key_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// v.resize(n), its new entries zeroed 2^20 at a time with a cancel poll in
// between: an atom of a tiny cell sizes its arrays to gigabytes.
template <class T>
void resize_polled(std::vector<T>& v, std::size_t n, const ComputeControl* control) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    // Reserving max(n, twice the capacity) once up front keeps the stepwise resizes below from
    // reallocating and copying at each step.
    if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
    // Example: growing an empty vector to n = 3,000,000 steps to 1,048,576 and then 2,097,152,
    // polling after each step. 2,097,152 + 2^20 is not below n, so the last resize goes straight
    // to n. An n below the current size just shrinks.
    while (v.size() + kStep < n) {
        v.resize(v.size() + kStep);
        throw_if_cancelled(control);
    }
    v.resize(n);
}

bool uses_gto_memo(const SoapOptions& o) {
    // The memo serves only the GTO basis, and only when compression is nonzero or inner_average is
    // set.
    return o.radial_basis == 0 && (o.compression != 0 || o.inner_average);
}

double neighbour_weight(const SoapOptions& o, double r) {
    // b is the distance in units of weighting_r0; c, d and m shape the three weighting forms.
    const double b = r / o.weighting_r0;
    const double c = o.weighting_c;
    const double d = o.weighting_d;
    const double m = o.weighting_m;
    switch (o.weighting_function) {
        case 1: {
            if (r > o.weighting_r0) return 0.0;
            // Case 1 is (1 - 3b^2 + 2b^3)^m c, and 0 beyond r0. At b = 0.5 the base is 1 - 0.75 +
            // 0.25 = 0.5; at b = 1 it is 0.
            double base = ((2.0 * b * b) * b + 1.0) - (3.0 * b * b);
            if (base < 0.0) base = 0.0;  // never negative but for rounding
            return std::pow(base, m) * c;
        }
        case 2:
            // Power law c / (b^m + d). validate_soap_options rejects d = 0 with m > 0 unless w0 is
            // set, because b = 0 would divide by zero.
            return c / (std::pow(b, m) + d);
        case 3:
            // Exponential form c / (e^-b + d).
            return c / (std::exp(-b) + d);
        default:
            throw std::invalid_argument("invalid SOAP weighting function");
    }
}

// Channel ranges and gathered copies of the centre's pairs.
void gather(const NeighborList& list, const std::int32_t* atom_species, std::int64_t first_atom,
            const SoapOptions& o, std::int64_t centre, std::int64_t begin, std::int64_t count,
            SoapWorkspace& ws, CancelPoll& poll) {
    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    // Self flags need periodic shift data; without shifts every flag is 0.
    const bool has_shifts = !list.shifts.empty();
    const auto species_of = [&](std::int64_t b) {
        return atom_species[list.neighbors[b] - first_atom];
    };
    // put copies pair b of the list into gathered slot pos, so later passes read contiguous
    // arrays.
    const auto put = [&](std::int64_t b, std::int64_t pos) {
        ws.dx[pos] = list.vectors[3 * b];
        ws.dy[pos] = list.vectors[3 * b + 1];
        ws.dz[pos] = list.vectors[3 * b + 2];
        ws.squared_distances[pos] = list.squared_distances[b];
        ws.distances[pos] = std::sqrt(list.squared_distances[b]);
        ws.self_flags[pos] = has_shifts && is_self_entry(list, centre, b) ? 1 : 0;
    };
    // All pairs go into one channel in list order. Compression 1 mixes species in that channel and
    // keeps each neighbour's species for its weight; a single species needs no sorting.
    if (o.compression == 1 || S == 1) {
        ws.channel_offsets[0] = 0;
        ws.channel_offsets[1] = count;
        for (std::int64_t k = 0; k < count; ++k) {
            poll.step();
            put(begin + k, k);
            if (o.compression == 1) ws.neighbor_species[k] = species_of(begin + k);
        }
        return;
    }
    // Otherwise this is a counting sort by neighbour species. The cursors first count pairs per
    // species, a prefix sum turns the counts into channel_offsets, and each cursor is reset to its
    // channel's start. Example with species 1, 0, 1 and S = 2: counts 1, 2 give offsets 0, 1, 3,
    // so the pairs land at 1, 0, 2, keeping list order inside each channel.
    std::fill(ws.channel_cursors.begin(), ws.channel_cursors.end(), 0);
    for (std::int64_t k = 0; k < count; ++k) ++ws.channel_cursors[species_of(begin + k)];
    ws.channel_offsets[0] = 0;
    for (std::int64_t s = 0; s < S; ++s) {
        ws.channel_offsets[s + 1] = ws.channel_offsets[s] + ws.channel_cursors[s];
        ws.channel_cursors[s] = ws.channel_offsets[s];
    }
    for (std::int64_t k = 0; k < count; ++k) {
        poll.step();
        put(begin + k, ws.channel_cursors[species_of(begin + k)]++);
    }
}

void compute_harmonics(const SoapOptions& o, const SoapTables& t, std::int64_t count,
                       SoapWorkspace& ws, CancelPoll& poll) {
    const int l_max = o.l_max;
    // Degrees 3 and 4 use the literal routine on the whole arrays; every other l_max goes
    // neighbour by neighbour.
    if (l_max == 3 || l_max == 4) {
        literal_solid_harmonics(l_max, ws.dx.data(), ws.dy.data(), ws.dz.data(), count,
                                ws.harmonics.data());
        return;
    }
    const int Lsq = (l_max + 1) * (l_max + 1);
    for (std::int64_t e = 0; e < count; ++e) {
        poll.step();
        real_solid_harmonics(ws.dx[e], ws.dy[e], ws.dz[e], l_max, t.ylm_norms.data(),
                             ws.harmonics_scratch.data(), ws.legendre_scratch.data());
        // This transposes the per-neighbour scratch into slot-major order, so each slot's values
        // over a channel's range are contiguous.
        for (int j = 0; j < Lsq; ++j) ws.harmonics[j * count + e] = ws.harmonics_scratch[j];
    }
}

void compute_weights(const SoapOptions& o, int channels, SoapWorkspace& ws, CancelPoll& poll) {
    for (int ch = 0; ch < channels; ++ch) {
        for (std::int64_t e = ws.channel_offsets[ch]; e < ws.channel_offsets[ch + 1]; ++e) {
            poll.step();
            // The weight starts at 1 and is replaced by the weighting function when there is one.
            // A self-flagged pair then takes w0 when it is set. Last, the weight is multiplied by
            // the species weight, indexed by the stored neighbour species under compression 1 and
            // otherwise by the channel, which is the species index.
            double w = 1.0;
            if (o.weighting_has_function) w = neighbour_weight(o, ws.distances[e]);
            if (ws.self_flags[e] == 1 && o.weighting_has_w0) w = o.weighting_w0;
            if (!o.species_weights.empty())
                w = w * o.species_weights[o.compression == 1 ? ws.neighbor_species[e] : ch];
            ws.weights[e] = w;
        }
    }
}

void expand_polynomial(const SoapOptions& o, const SoapTables& t, int channels,
                       std::int64_t count, SoapWorkspace& ws, CancelPoll& poll) {
    const int L = o.l_max + 1;
    const int Lsq = L * L;
    const int n = o.n_max;
    const std::size_t n_grid = o.radial_grid.size();
    const double a = soap_gaussian_exponent(o.sigma);
    // The accumulator holds each channel's density on the radial grid before projection. It is
    // zeroed per call because the loop below only adds.
    double* acc = ws.poly_accumulator.data();
    std::fill(ws.poly_accumulator.begin(), ws.poly_accumulator.end(), 0.0);
    for (int ch = 0; ch < channels; ++ch) {
        for (std::int64_t e = ws.channel_offsets[ch]; e < ws.channel_offsets[ch + 1]; ++e) {
            poll.step();
            const double r = ws.distances[e];
            const std::uint64_t key = key_of(r);
            // The radial row holds n_grid values per degree and is looked up by the exact
            // distance. On a miss it is computed into a fresh memo slot; row + l*n_grid is the
            // degree-l segment.
            const double* row = ws.poly_memo.find(key);
            if (row == nullptr) {
                double* fresh = ws.poly_memo.insert(key);
                soap_poly_radial_row(a, o.l_max, o.radial_grid, r, fresh, ws.poly_bounds.data());
                row = fresh;
            }
            // Pairs within 1e-14 of the centre skip the division: degree 0 gets 4π w, and higher
            // degrees get 0 instead of an infinite r^-l.
            const bool at_centre = r <= 1e-14;
            const double inv_r = at_centre ? 0.0 : 1.0 / r;
            double r_power = 1.0;  // r^-l by repeated multiplication
            for (int l = 0; l < L; ++l) {
                if (l > 0) r_power = r_power * inv_r;
                double p = 0.0;
                if (!at_centre)
                    p = r_power * kFourPi * ws.weights[e];
                else if (l == 0)
                    p = kFourPi * ws.weights[e];
                const double* radial = row + l * n_grid;
                for (int j = l * l; j <= l * l + 2 * l; ++j) {
                    const double f = p * ws.harmonics[j * count + e];
                    double* out = acc + (static_cast<std::size_t>(ch) * Lsq + j) * n_grid;
                    for (std::size_t g = 0; g < n_grid; ++g) out[g] += f * radial[g];
                }
            }
        }
    }
    // Projection: coefficient (ch*n + k)*Lsq + j gains the sum over grid points g of
    // poly_values[g*n + k] times the accumulated density at g.
    for (int ch = 0; ch < channels; ++ch) {
        for (int l = 0; l < L; ++l) {
            for (int k = 0; k < n; ++k) {
                double* coef = ws.coefficients.data() + (static_cast<std::size_t>(ch) * n + k) * Lsq;
                for (int j = l * l; j <= l * l + 2 * l; ++j) {
                    const double* in = acc + (static_cast<std::size_t>(ch) * Lsq + j) * n_grid;
                    double sum = 0.0;
                    for (std::size_t g = 0; g < n_grid; ++g) sum += t.poly_values[g * n + k] * in[g];
                    coef[j] += sum;
                }
            }
        }
    }
}

// Sum over e of (h[e] r[e]) w[e] in four interleaved partial sums (lane
// (e - e0) mod 4), combined as (s0 + s1) + (s2 + s3): a fixed grouping that
// lets the products run in vector registers.
double weighted_sum(const double* h, const double* r, const double* w, std::int64_t e0,
                    std::int64_t e1) {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t e = e0;
    for (; e + 4 <= e1; e += 4)
        for (int v = 0; v < 4; ++v) lane[v] += (h[e + v] * r[e + v]) * w[e + v];
    // The tail restarts v at 0, so lanes still follow (e - e0) mod 4. Example with e0 = 0, e1 = 6:
    // entries 0..3 go to lanes 0..3, 4 to lane 0 and 5 to lane 1.
    for (int v = 0; e < e1; ++e, ++v) lane[v] += (h[e] * r[e]) * w[e];
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// Every pass over the neighbours (count of them) polls the control once, the
// memo lookups every CancelPoll step.
void expand_gto(const SoapOptions& o, const SoapTables& t, int channels, std::int64_t count,
                SoapWorkspace& ws, CancelPoll& poll, const ComputeControl* control) {
    const int L = o.l_max + 1;
    const int Lsq = L * L;
    const int n = o.n_max;
    // Each neighbour has K = n*L radial values, one per (l, k), at q = l*n + k.
    const std::int64_t K = static_cast<std::int64_t>(n) * L;
    const bool memo = uses_gto_memo(o);
    const auto distinct = static_cast<std::int64_t>(t.gto_distinct_decays.size());
    // With the memo, each neighbour's K values come from a row keyed by its squared distance and
    // are copied to gto_radial[q*count + e]. gto_exps is then only the row computation's scratch,
    // one entry per distinct decay.
    if (memo) {
        ws.gto_exps.resize(static_cast<std::size_t>(distinct));
        resize_polled(ws.gto_radial, static_cast<std::size_t>(K * count), control);
        for (std::int64_t e = 0; e < count; ++e) {
            poll.step();
            const double r2 = ws.squared_distances[e];
            const std::uint64_t key = key_of(r2);
            const double* row = ws.gto_memo.find(key);
            if (row == nullptr) {
                double* fresh = ws.gto_memo.insert(key);
                soap_gto_radial_row(t, r2, fresh, ws.gto_exps.data());
                row = fresh;
            }
            for (std::int64_t q = 0; q < K; ++q) ws.gto_radial[q * count + e] = row[q];
        }
    } else {
        // Without the memo, the exponentials are computed once per distinct decay and neighbour.
        // gto_radial then holds one value per neighbour and is rebuilt for each (l, k) below.
        resize_polled(ws.gto_radial, static_cast<std::size_t>(count), control);
        resize_polled(ws.gto_exps, static_cast<std::size_t>(distinct * count), control);
        for (std::int64_t u = 0; u < distinct; ++u) {
            throw_if_cancelled(control);
            const double decay = t.gto_distinct_decays[u];
            double* exps = ws.gto_exps.data() + u * count;
            for (std::int64_t e = 0; e < count; ++e) exps[e] = std::exp(-decay * ws.squared_distances[e]);
        }
    }
    double* sums = ws.slot_sums.data();
    for (int ch = 0; ch < channels; ++ch) {
        const std::int64_t e0 = ws.channel_offsets[ch];
        const std::int64_t e1 = ws.channel_offsets[ch + 1];
        for (int l = 0; l < L; ++l) {
            for (int k = 0; k < n; ++k) {
                const std::int64_t q = static_cast<std::int64_t>(l) * n + k;
                // Cancellation is checked once per (channel, l, k) pass.
                throw_if_cancelled(control);
                std::fill(sums, sums + 2 * l + 1, 0.0);
                const double* radial = ws.gto_radial.data();
                if (memo) {
                    radial += q * count;
                } else {
                    // The slot's radial value is its norm times the exponential of its decay slot.
                    // It is written only over this channel's range, which is all that weighted_sum
                    // reads.
                    const double* exps = ws.gto_exps.data() + t.gto_decay_slots[q] * count;
                    for (std::int64_t e = e0; e < e1; ++e) ws.gto_radial[e] = t.gto_norms[q] * exps[e];
                }
                for (int j = l * l; j <= l * l + 2 * l; ++j)
                    sums[j - l * l] = weighted_sum(ws.harmonics.data() + j * count, radial,
                                                   ws.weights.data(), e0, e1);
                for (int np = 0; np < n; ++np) {
                    // q - k + np equals l*n + np, so this reads betas at (l*n + np)*n + k, the
                    // documented (l*n_max + n')*n_max + n layout. Each (l, k) sum feeds every
                    // radial index np of the same degree.
                    const double beta = o.betas[(q - k + np) * n + k] * t.pi_1_5;
                    double* coef = ws.coefficients.data() + (static_cast<std::size_t>(ch) * n + np) * Lsq;
                    for (int j = l * l; j <= l * l + 2 * l; ++j) coef[j] += beta * sums[j - l * l];
                }
            }
        }
    }
}

}  // namespace

int soap_channel_count(const SoapOptions& options) {
    return options.compression == 1 ? 1 : static_cast<int>(options.species.size());
}

void size_soap_workspace(SoapWorkspace& ws, const SoapOptions& o, std::int64_t feature_count) {
    const std::size_t L = static_cast<std::size_t>(o.l_max) + 1;
    const std::size_t Lsq = L * L;
    const std::size_t n = static_cast<std::size_t>(o.n_max);
    const std::size_t S = o.species.size();
    const std::size_t C = static_cast<std::size_t>(soap_channel_count(o));
    // Only fixed-shape buffers are sized here; expand_soap_density sizes the per-neighbour buffers
    // per centre.
    ws.harmonics_scratch.resize(Lsq);
    ws.legendre_scratch.resize(Lsq);
    // This covers the 2l+1 slot sums of the highest degree.
    ws.slot_sums.resize(2 * L + 1);
    // At least two offsets, so the single-channel path of gather can write entries 0 and 1 even
    // with no species.
    ws.channel_offsets.resize(std::max<std::size_t>(S, 1) + 1);
    ws.channel_cursors.resize(S);
    ws.coefficients.resize(C * n * Lsq);
    if (o.compression == 2) ws.total_density.resize(n * Lsq);
    if (o.radial_basis == 1) {
        ws.poly_accumulator.resize(o.radial_grid.size() * C * Lsq);
        ws.poly_bounds.resize(o.radial_grid.size());
    }
    if (o.outer_average) ws.spectrum.resize(static_cast<std::size_t>(feature_count));
}

void prepare_soap_memos(SoapWorkspace& ws, const SoapOptions& o, const SoapTables& t) {
    const std::size_t L = static_cast<std::size_t>(o.l_max) + 1;
    // Rows are L*n_grid long for the polynomial memo and L*n_max long (the K of expand_gto) for
    // the GTO memo. The memo of the other basis is left untouched.
    if (o.radial_basis == 1)
        ws.poly_memo.validate(t.poly_hash, t.memo_params, L * o.radial_grid.size());
    else if (uses_gto_memo(o))
        ws.gto_memo.validate(t.gto_hash, t.memo_params, L * static_cast<std::size_t>(o.n_max));
}

void expand_soap_density(const NeighborList& list, const std::int32_t* atom_species,
                         std::int64_t first_atom, const SoapOptions& o, const SoapTables& t,
                         int channels, std::int64_t centre, SoapWorkspace& ws,
                         const ComputeControl* control) {
    // Both expansions add with +=, so the coefficients are zeroed for each centre.
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);
    // The centre's pairs are the range [row_offsets[centre], row_offsets[centre + 1]).
    const std::int64_t begin = list.row_offsets[centre];
    const std::int64_t count = list.row_offsets[centre + 1] - begin;
    const std::size_t Lsq = static_cast<std::size_t>(o.l_max + 1) * (o.l_max + 1);
    const auto ucount = static_cast<std::size_t>(count);
    resize_polled(ws.harmonics, ucount * Lsq, control);
    resize_polled(ws.dx, ucount, control);
    resize_polled(ws.dy, ucount, control);
    resize_polled(ws.dz, ucount, control);
    resize_polled(ws.squared_distances, ucount, control);
    resize_polled(ws.distances, ucount, control);
    resize_polled(ws.self_flags, ucount, control);
    resize_polled(ws.weights, ucount, control);
    if (o.compression == 1) resize_polled(ws.neighbor_species, ucount, control);

    CancelPoll poll(control);
    // gather must run first: it sets the channel offsets and gathered arrays that the harmonics,
    // weights and expansions read.
    gather(list, atom_species, first_atom, o, centre, begin, count, ws, poll);
    throw_if_cancelled(control);
    compute_harmonics(o, t, count, ws, poll);
    compute_weights(o, channels, ws, poll);
    if (o.radial_basis == 1)
        expand_polynomial(o, t, channels, count, ws, poll);
    else
        expand_gto(o, t, channels, count, ws, poll, control);
}

}  // namespace korvane
