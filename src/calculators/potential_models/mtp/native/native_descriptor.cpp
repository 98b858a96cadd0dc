/*
 * Builds each atom's moment-tensor row from the options alone. run_native_mtp derives a
 * NativeLayout once and a species index per atom, then lets run_structures hand atoms to threads.
 * For each atom, compute_native_atom clears the thread's scratch tensors. add_neighbor then adds
 * each neighbour inside [min_dist, max_dist] to the rank 0..max_rank tensors of every radial
 * channel of that neighbour's species, and write_row reduces those tensors to even-rank traces and
 * pairwise contractions. Every thread reads the layout and the inputs, and only changes its own
 * scratch buffers, which it reuses for each of its atoms.
 */
#include "calculators/potential_models/mtp/native/native_descriptor.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "calculators/potential_models/mtp/kernel_common.hpp"
#include "core/cancel_poll.hpp"
#include "core/neighbors.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"
#include "core/checked.hpp"

namespace korvane {

namespace {

// Message of every failed option check and of every overflowing checked product or sum, so both
// surface as the same std::invalid_argument.
const char* const kInvalidParameters = "invalid MTP parameters";
// Highest accepted rank; it sizes kPow3 and the per-rank arrays of NativeLayout, and
// check_native_options refuses any max_rank above it.
constexpr int kMaxRank = 5;

// 3^L for L = 0..kMaxRank + 1.
constexpr std::int64_t kPow3[kMaxRank + 2] = {1, 3, 9, 27, 81, 243, 729};

// Everything of the descriptor that depends on the options alone.
struct NativeLayout {
    std::int64_t channels = 0;   // t
    int rank = 0;                // R
    int basis = 0;               // B
    int powers = 0;              // P
    // Example: t = 2 and R = 2 give 2 * (1 + 3 + 9) = 26 doubles.
    std::int64_t tensor_size = 0;               // t * (3^(R+1) - 1) / 2
    // Rank blocks lie back to back, each holding the t tensors of that rank one after another; for
    // t = 2 the starts are 0, 2, 8.
    std::int64_t block_start[kMaxRank + 1] = {};  // start of rank block L
    // Offsets 0, 1, 4, 13, 40, 121 into the monomial buffer, which holds one tensor per rank for a
    // single channel.
    std::int64_t component_start[kMaxRank + 1] = {};  // start of rank L in one channel's g
    // Flat indices whose base-3 digits come in equal adjacent pairs; summing a tensor at them
    // contracts each pair of indices, and for L = 2 they are 0, 4, 8, the diagonal.
    std::vector<std::int64_t> trace_index[kMaxRank + 1];  // paired components of even L
};

// The running tensor start is checked because channels can be large, while the component offset
// never exceeds the 364 components of ranks 0..5.
NativeLayout make_layout(const MtpOptions& o, std::int64_t channels) {
    NativeLayout layout;
    layout.channels = channels;
    layout.rank = o.max_rank;
    layout.basis = o.radial_basis_size;
    layout.powers = o.radial_funcs_count;
    std::int64_t start = 0;
    std::int64_t component = 0;
    for (int L = 0; L <= layout.rank; ++L) {
        layout.block_start[L] = start;
        layout.component_start[L] = component;
        start = checked_add(start, checked_mul(channels, kPow3[L], kInvalidParameters),
                            kInvalidParameters);
        component += kPow3[L];
    }
    layout.tensor_size = start;
    for (int L = 2; L <= layout.rank; L += 2) {
        for (std::int64_t J = 0; J < kPow3[L / 2]; ++J) {
            std::int64_t G = 0;
            std::int64_t digits = J;
            for (int q = 0; q < L / 2; ++q) {
                // Shifting by two base-3 digits (times 9) and appending two equal digits d adds 3d
                // + d = 4d; for L = 4 and J = 5 (digits 2 then 1), G goes 8, then 9 * 8 + 4 = 76.
                G = 9 * G + 4 * (digits % 3);
                digits /= 3;
            }
            layout.trace_index[L].push_back(G);
        }
    }
    return layout;
}

// Per-thread buffers, reused by every atom the thread computes.
struct NativeScratch {
    // All channels' tensors of every rank for the current atom, laid out as block_start describes.
    std::vector<double> tensors;
    // Overwritten for each channel of each neighbour, so it is never cleared.
    std::vector<double> monomials;  // J times the products of unit-vector components
};

using NativeWorker = RowWorker<NativeScratch>;

// Bundles references to locals of run_native_mtp; the atom lambdas use them only while
// run_structures runs.
struct NativeInputs {
    std::int64_t feature_count;
    const MtpOptions& options;
    const NativeLayout& layout;
};

// Adds one neighbour's terms to the tensors of every channel of its species.
void add_neighbor(const NativeInputs& in, NativeScratch& scratch, std::int32_t ns, double d,
                  const double* v) {
    const NativeLayout& lay = in.layout;
    const double min_dist = in.options.min_dist;
    const double max_dist = in.options.max_dist;
    // h maps d from [min_dist, max_dist] to [0, 1]; the caller has already dropped distances
    // outside that range, and the options guarantee min_dist < max_dist.
    const double h = (d - min_dist) / (max_dist - min_dist);
    // Cosine cutoff: 1 at min_dist and 0 at max_dist, so a neighbour at exactly max_dist adds only
    // zeros.
    const double fc = (std::cos(h * 3.141592653589793) + 1.0) * 0.5;
    const double K = 1.0 / d;
    // Chebyshev argument 2h - 1, in [-1, 1].
    const double a = (h + h) - 1.0;
    // Unit vector; d > 0 is guaranteed by the caller's filter.
    const double u[3] = {v[0] * K, v[1] * K, v[2] * K};
    // Channel index ch = ns * P * B + p * B + n: with P = 2, B = 4, species 1, p = 1 and n = 2 it
    // is 8 + 4 + 2 = 14.
    const std::int64_t PB = static_cast<std::int64_t>(lay.powers) * lay.basis;
    double* g = scratch.monomials.data();
    double* tensors = scratch.tensors.data();
    for (int p = 0; p < lay.powers; ++p) {
        double w = 1.0;
        // w = h^p, with p = 0 and p = 2 taken without pow.
        if (p == 2)
            w = h * h;
        else if (p != 0)
            w = std::pow(h, static_cast<double>(p));
        double t_prev = 0.0;
        double t_curr = 0.0;
        // T follows the Chebyshev recurrence T_0 = 1, T_1 = a, T_n = 2a T_(n-1) - T_(n-2), with
        // t_prev and t_curr holding the last two values; for a = 0.5, T_2 = -0.5.
        for (int n = 0; n < lay.basis; ++n) {
            double T = 1.0;
            if (n == 1) {
                T = a;
            } else if (n >= 2) {
                T = (a + a) * t_curr - t_prev;
            }
            t_prev = t_curr;
            t_curr = T;
            // Weight of this channel: fc squared times h^p times T_n.
            const double J = ((fc * fc) * w) * T;
            const std::int64_t ch = ns * PB + static_cast<std::int64_t>(p) * lay.basis + n;
            // g_L[k] = g_(L-1)[k mod 3^(L-1)] * u[k / 3^(L-1)]: the product
            // J * u[i_0] * ... * u[i_(L-1)] formed left to right.
            g[0] = J;
            // Rank 0 starts at offset 0 with one value per channel, so ch indexes it directly.
            tensors[ch] += J;
            for (int L = 1; L <= lay.rank; ++L) {
                const double* prev = g + lay.component_start[L - 1];
                double* cur = g + lay.component_start[L];
                const std::int64_t lower = kPow3[L - 1];
                double* block = tensors + lay.block_start[L] + ch * kPow3[L];
                // The new factor becomes the most significant base-3 digit of the component index;
                // each rank's values are built from the previous rank's, so L must rise in order.
                for (int digit = 0; digit < 3; ++digit) {
                    const double factor = u[digit];
                    for (std::int64_t k = 0; k < lower; ++k) {
                        const double value = prev[k] * factor;
                        cur[digit * lower + k] = value;
                        block[digit * lower + k] += value;
                    }
                }
            }
        }
    }
}

// Per channel, writes its rank-0 value followed by the full trace of each even rank 2, 4, ... (R /
// 2 + 1 values), then for each rank the contraction of every pair a <= b of channels; t = 2 and R
// = 2 give 2 * 2 + 3 * 3 = 13 columns, the count native_feature_count returns.
void write_row(const NativeInputs& in, const NativeScratch& scratch, double* row) {
    const NativeLayout& lay = in.layout;
    const std::int64_t t = lay.channels;
    const double* tensors = scratch.tensors.data();
    std::int64_t col = 0;
    for (std::int64_t ch = 0; ch < t; ++ch) {
        row[col++] = tensors[ch];
        for (int L = 2; L <= lay.rank; L += 2) {
            const double* block = tensors + lay.block_start[L] + ch * kPow3[L];
            double sum = 0.0;
            for (const std::int64_t G : lay.trace_index[L]) sum += block[G];
            row[col++] = sum;
        }
    }
    // Rank 0 is included, where the contraction is the product of the two scalars.
    for (int L = 0; L <= lay.rank; ++L) {
        const std::int64_t size = kPow3[L];
        const double* block = tensors + lay.block_start[L];
        for (std::int64_t a = 0; a < t; ++a) {
            const double* ta = block + a * size;
            // b starts at a, so each unordered pair appears once and a = b gives the squared norm.
            for (std::int64_t b = a; b < t; ++b) {
                const double* tb = block + b * size;
                double sum = 0.0;
                for (std::int64_t i = 0; i < size; ++i) sum += ta[i] * tb[i];
                row[col++] = sum;
            }
        }
    }
}

// The row of atom c of the structure whose atoms' species start at `species`;
// `list` holds c's row, neighbours numbered within the structure. The
// neighbours poll the control (an atom of a tiny cell has millions).
void compute_native_atom(const NativeInputs& in, NativeScratch& scratch, const NeighborList& list,
                         const std::int32_t* species, std::int64_t c, double* row,
                         const ComputeControl* control) {
    // One channel needs component_start[R] + 3^R monomials (13 for R = 2); the resize changes
    // nothing after the thread's first atom.
    scratch.monomials.resize(static_cast<std::size_t>(in.layout.component_start[in.layout.rank] +
                                                      kPow3[in.layout.rank]));
    const double min_dist = in.options.min_dist;
    const double max_dist = in.options.max_dist;
    for (std::int64_t f = 0; f < in.feature_count; ++f) row[f] = 0.0;
    // Reset per atom because add_neighbor only adds.
    scratch.tensors.assign(static_cast<std::size_t>(in.layout.tensor_size), 0.0);
    CancelPoll poll(control);
    for (std::int64_t e = list.row_offsets[c]; e < list.row_offsets[c + 1]; ++e) {
        poll.step();
        if (is_self_entry(list, c, e)) continue;
        const std::int32_t ns = species[list.neighbors[e]];
        // Clamping at zero keeps a slightly negative squared distance from giving NaN.
        const double d = std::sqrt(std::max(list.squared_distances[e], 0.0));
        // !(d > 0.0) drops zero and NaN distances, which would divide by zero in add_neighbor;
        // both bounds are inclusive, so d equal to min_dist or max_dist is kept.
        if (!(d > 0.0) || d < min_dist || d > max_dist) continue;
        add_neighbor(in, scratch, ns, d, list.vectors.data() + 3 * e);
    }
    write_row(in, scratch, row);
}

}  // namespace

// Example: 2 species, 1 radial function and basis size 4 give 8 channels.
std::int64_t native_channel_count(const MtpOptions& o) {
    const std::int64_t species = static_cast<std::int64_t>(o.species.size());
    return checked_mul(checked_mul(species, o.radial_funcs_count, kInvalidParameters),
                       o.radial_basis_size, kInvalidParameters);
}

std::int64_t native_feature_count(const MtpOptions& o) {
    const std::int64_t t = native_channel_count(o);
    const std::int64_t R = o.max_rank;
    // (t + 1) * t is even, so halving after the checked products is exact.
    const std::int64_t pairs =
        checked_mul(checked_mul(R + 1, checked_add(t, 1, kInvalidParameters), kInvalidParameters),
                    t, kInvalidParameters) /
        2;
    return checked_add(pairs, checked_mul(t, R / 2 + 1, kInvalidParameters), kInvalidParameters);
}

void check_native_options(const MtpOptions& o) {
    // Casting max_rank to unsigned turns a negative rank into a huge value, so one comparison
    // refuses both negatives and ranks above 5; !(min_dist < 0.0) accepts 0.
    const bool ok = std::isfinite(o.min_dist) && std::isfinite(o.max_dist) && !(o.min_dist < 0.0) &&
                    o.min_dist < o.max_dist && o.radial_basis_size > 0 &&
                    o.radial_funcs_count > 0 &&
                    static_cast<std::uint32_t>(o.max_rank) <= static_cast<std::uint32_t>(kMaxRank) &&
                    o.num_threads >= 0;
    if (!ok) throw std::invalid_argument(kInvalidParameters);
}

void run_native_mtp(int num_threads, ComputeControl& control, const StructureBatch& batch,
                    double* result, std::int64_t feature_count, const MtpOptions& options,
                    std::int64_t channels, const SpeciesIndex& species_index) {
    // Built once per call and read by every thread.
    const NativeLayout layout = make_layout(options, channels);
    // One species index per batch atom; offsetting by first_atom gives the structure's slice,
    // matching neighbours numbered within the structure.
    const std::vector<std::int32_t> species_of = mtp_detail::atom_species(batch, species_index);
    const NativeInputs in{feature_count, options, layout};
    run_structures(
        batch, num_threads, &control, StructureCount::kStarted, NativeWorker{},
        [&](const StructureStep& step, PerThread<NativeWorker>&) {
            // Neighbours are searched up to max_dist, the outer edge of the radial interval.
            return batch_structure_search(step, options.max_dist, &control);
        },
        [&](const StructureSearch& search, NativeWorker& worker, const StructureStep& step,
            std::int64_t i) {
            search.row(i, true, worker.row, &control);
            // Each atom writes at (first_atom + i) * feature_count, so rows of different atoms
            // never overlap.
            compute_native_atom(in, worker.kernel, worker.row,
                                species_of.data() + step.first_atom, i,
                                result + (step.first_atom + i) * feature_count, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
