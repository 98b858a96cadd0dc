/*
 * Turns a batch of periodic structures into per-atom rows of reciprocal-space expansion
 * coefficients. For each structure it lists the lattice vectors k inside the cutoff sphere,
 * keeping one of each ±k pair. It then forms per-species sums of cos and sin of k·r, a potential
 * factor G(|k|), real spherical harmonics of each direction, and radial integrals from the GTO
 * bases, cached by |k|. Per atom it contracts these over k. run_lode_branch checks the parameters
 * and every cell before compute_lode_expansion zeroes and fills the result. Structures run in
 * parallel, with a nested parallel_for over vector blocks, norms, channels or atoms.
 */
#include "functions/featomic/lode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "functions/featomic/gto_radial_basis.hpp"
#include "functions/featomic/hypergeometric.hpp"
#include "functions/featomic/lode_radial_cache.hpp"
#include "functions/featomic/spherical_expansion.hpp"
#include "functions/featomic/spherical_harmonics.hpp"

namespace korvane {

namespace {

// Upper bound of the reciprocal lattice index along one axis.
std::int64_t index_bound(double value) {
    // Rounds up and refuses bounds beyond int32, but never returns below 1: 2.3 gives 3 and 0.2
    // gives 1.
    const double c = std::ceil(value);
    if (!fits_integer<std::int32_t>(c))
        throw std::invalid_argument("LODE k_cutoff needs too many reciprocal vectors");
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(c));
}

struct Vec3 {
    double x, y, z;
};
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec3& a, const Vec3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// Reciprocal vectors per unit of the structure-factor loop.
constexpr std::size_t kVectorBlock = 64;

// Per-thread lists of one centre atom, one value per reciprocal vector.
struct AtomScratch {
    // cos_t and sin_t hold the centre atom's phase per vector; re and im hold one neighbour
    // species' combined sums per vector. Each thread keeps its own across atoms, so resize only
    // reallocates when Q grows.
    std::vector<double> cos_t, sin_t, re, im;
    void resize(std::size_t q) {
        cos_t.resize(q);
        sin_t.resize(q);
        re.resize(q);
        im.resize(q);
    }
};

}  // namespace

// Expects a non-empty bases list whose entries share bases[0].radial_count. Fills entry at l * N +
// n; raw is overwritten per channel.
void lode_radial_integrals(const std::vector<GtoRadialBasis>& bases, double k,
                           std::vector<double>& entry, std::vector<double>& raw) {
    const std::size_t N = static_cast<std::size_t>(bases[0].radial_count);
    entry.assign(bases.size() * N, 0.0);
    raw.assign(N, 0.0);
    const double sqrt_pi = std::sqrt(kPi);
    const double sqrt2 = std::sqrt(2.0);
    for (std::size_t l = 0; l < bases.size(); ++l) {
        const GtoRadialBasis& basis = bases[l];
        const double dl = static_cast<double>(l);
        for (std::size_t n = 0; n < N; ++n) {
            const double sigma = basis.widths[n];
            const double c = static_cast<double>(n + l + 3) / 2.0;
            // z = -(k sigma)^2 / 2 is never positive, so hyp1f1 takes its z < 0 path. At k = 0, z
            // = 0 and M = 1, because the first series term is already 0.
            const double z = (((k * -0.5) * k) * sigma) * sigma;
            // Gamma((n + l + 3)/2) / Gamma(l + 3/2) M, times sigma^(n+3) sqrt2^n sqrt(pi)/sqrt2
            // from k_scale, times (sigma k / sqrt2)^l.
            raw[n] = ((basis.gamma_half[n] / basis.gamma_l) * hyp1f1(c, dl + 1.5, z)) *
                     (((basis.k_scale[n] * sqrt_pi) / sqrt2) * std::pow((sigma * k) / sqrt2, dl));
        }
        // Takes column n of transform, so entry_n = sum_j W_jn norm_j raw_j.
        for (std::size_t n = 0; n < N; ++n) {
            double sum = 0.0;
            for (std::size_t j = 0; j < N; ++j) sum += basis.transform[j * N + n] * raw[j];
            entry[l * N + n] = sum;
        }
    }
}

// Reciprocal basis vectors are 2 pi times the entries k, 3 + k and 6 + k of the inverse cell. The
// index bound along each axis is kc times |b_i x b_j| / volume. That is kc over the spacing of the
// planes that index cuts, so no point past it can lie inside the sphere.
std::vector<ReciprocalVector> lode_reciprocal_vectors(const Cell& cell, double kc) {
    const Cell inv = invert_cell(cell);  // refuses a singular cell
    Vec3 b[3];
    for (int k = 0; k < 3; ++k) b[k] = {inv[k] * kTwoPi, inv[3 + k] * kTwoPi, inv[6 + k] * kTwoPi};
    const double volume = std::fabs(dot(b[0], cross(b[1], b[2])));
    const Vec3 c23 = cross(b[1], b[2]), c31 = cross(b[2], b[0]), c12 = cross(b[0], b[1]);
    const std::int64_t ma = index_bound((std::sqrt(dot(c23, c23)) / volume) * kc);
    const std::int64_t mb = index_bound((std::sqrt(dot(c31, c31)) / volume) * kc);
    const std::int64_t mc = index_bound((std::sqrt(dot(c12, c12)) / volume) * kc);

    std::vector<ReciprocalVector> out;
    const double kc2 = kc * kc;
    // Keeps a vector only when k2 < kc2 strictly. A NaN k2 also fails the !(kc2 > k2) test.
    auto consider = [&](std::int64_t a, std::int64_t bb, std::int64_t cc) {
        const double fa = static_cast<double>(a), fb = static_cast<double>(bb),
                     fc = static_cast<double>(cc);
        const double kx = (fa * b[0].x + fb * b[1].x) + fc * b[2].x;
        const double ky = (fa * b[0].y + fb * b[1].y) + fc * b[2].y;
        const double kz = (fa * b[0].z + fb * b[1].z) + fc * b[2].z;
        const double k2 = (kx * kx + ky * ky) + kz * kz;
        if (!(kc2 > k2)) return;
        const double norm = std::sqrt(k2);
        out.push_back({kx, ky, kz, kx / norm, ky / norm, kz / norm, norm});
    };
    // Counts each ±k pair once and never k = 0: c > 0 on the c axis, b > 0 with any c, then a > 0
    // with any b and c. For a cubic cell of side L and kc just above 2 pi / L, each bound is 2 and
    // only (0,0,1), (0,1,0) and (1,0,0) pass.
    for (std::int64_t c = 1; c <= mc; ++c) consider(0, 0, c);
    for (std::int64_t bb = 1; bb <= mb; ++bb)
        for (std::int64_t c = -mc; c <= mc; ++c) consider(0, bb, c);
    for (std::int64_t a = 1; a <= ma; ++a)
        for (std::int64_t bb = -mb; bb <= mb; ++bb)
            for (std::int64_t c = -mc; c <= mc; ++c) consider(a, bb, c);
    return out;
}

// Returns infinity for x <= 0. Below 1 it uses the series, stopping once a term falls under 2e-16
// of max(|sum|, 1); 0.5772156649015329 is Euler's constant. From 1 upward it uses the continued
// fraction with s = 1.
double exponential_integral_e1(double x) {
    if (x <= 0.0) return std::numeric_limits<double>::infinity();
    if (x < 1.0) {
        // -gamma - ln x - sum_{j>=1} (-x)^j / (j j!)
        double sum = 0.0, power = 1.0;  // power = (-x)^j / j!
        for (int j = 1; j <= 199; ++j) {
            power = (power * -x) / j;
            const double term = power / j;
            sum += term;
            if (std::max(std::fabs(sum), 1.0) * 2e-16 > std::fabs(term)) break;
        }
        return (-0.5772156649015329 - std::log(x)) - sum;
    }
    return exponential_integral_fraction(1.0, x);
}

// Each step uses a_i = -i (s - 1 + i) and raises b by 2, starting from b = x + s. For s = 1 the
// partial numerators are -1, -4, -9, ... and b runs x + 3, x + 5, ... It stops when delta is
// within one long-double epsilon of 1, or after 2000 steps.
double exponential_integral_fraction(double s, double x) {
    // E_s(x) = exp(-x) / (x + s - 1 s/(x + s + 2 - 2 (s + 1)/(x + s + 4 - ...))) by the
    // modified Lentz method, which converges for x >= 1. Evaluated in extended
    // precision so that the rounding of its many steps stays below one ulp of
    // the double result.
    using Wide = long double;
    const Wide wx = x;
    const Wide ws = s;
    const Wide tiny = 1e-300L;
    const Wide eps = std::numeric_limits<Wide>::epsilon();
    Wide b = wx + ws;
    Wide c = 1.0L / tiny;
    Wide d = 1.0L / b;
    Wide h = d;
    for (int i = 1; i <= 2000; ++i) {
        const Wide wi = static_cast<Wide>(i);
        const Wide an = -(wi * ((ws - 1.0L) + wi));
        b += 2.0L;
        d = 1.0L / (an * d + b);
        c = b + an / c;
        const Wide delta = c * d;
        h *= delta;
        if (std::fabs(delta - 1.0L) <= eps) break;
    }
    return static_cast<double>(h * std::exp(-wx));
}

// With x = k^2 sigma^2 / 2, p = 1 gives 4 pi e^-x / k^2. Other p give g (2 sigma^2)^((3-p)/2)
// pi^1.5 / Gamma(p/2), so p = 3 gives 2 pi E1(x). p below 1, and 2 through 9 excepted, throws; k =
// 0 never reaches here from the vector list.
double lode_potential(std::int32_t p, double k, double sigma) {
    const double s2 = sigma * sigma;
    const double x = ((k * 0.5) * k) * s2;
    if (p == 1) return (std::exp(-x) * kFourPi) / (k * k);
    if (p < 2 || p > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    // g_p(x) = E_((p-1)/2)(x). The closed forms of p >= 4 cancel to about e^-x / x
    // from terms of about x^((p-3)/2) e^-x; past the point where that costs a few
    // ulps (x = 1 for the erfc forms of even p, 2 for the E1 forms of odd p), the
    // continued fraction is used instead.
    double g = 0.0;
    // Chooses the path by p and x: p = 4 at x = 0.5 uses the erfc form, while p = 4 at x = 1 uses
    // the continued fraction with s = 1.5.
    if (p >= 4 && x >= (p % 2 == 0 ? 1.0 : 2.0)) {
        g = exponential_integral_fraction((p - 1) / 2.0, x);
    } else {
        const double e = std::exp(-x);
        const double f = std::erfc(std::sqrt(x));
        const double rho = 4.0 * std::sqrt(kPi);
        switch (p) {
            case 2: g = f * std::sqrt(kPi / x); break;
            case 3: g = exponential_integral_e1(x); break;
            case 4: g = (e - f * std::sqrt(kPi * x)) * 2.0; break;
            case 5: g = e - exponential_integral_e1(x) * x; break;
            case 6: g = (f * (std::pow(x, 1.5) * rho) + e * (2.0 - 4.0 * x)) / 3.0; break;
            case 7:
                g = ((exponential_integral_e1(x) * (x * x)) * 0.5) + ((e * (1.0 - x)) * 0.5);
                break;
            case 8:
                g = (f * (std::pow(x, 2.5) * rho) + e * (((2.0 * x) - 3.0) - 4.0 * (x * x))) *
                    -0.13333333333333333;
                break;
            default:
                g = ((e * (((x * x) - x) + 2.0)) / 6.0) -
                    ((exponential_integral_e1(x) * std::pow(x, 3.0)) / 6.0);
                break;
        }
    }
    return (g * (std::pow(2.0 * s2, (3.0 - p) / 2.0) * std::pow(kPi, 1.5))) /
           checked_tgamma(p / 2.0);
}

void run_lode_branch(const StructureBatch& batch, const FeatomicParameters& p,
                     const std::vector<std::int32_t>& species_of, double* result,
                     ComputeControl& control) {
    // Only the upper bound is checked here; lode_potential refuses p < 1 when it is first called.
    if (p.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    // The radial integrals take 1F1 at -(k sigma)^2 / 2; its series, capped at 500
    // terms, is exact to the last digits only up to about 345 there. k < k_cutoff.
    const std::int32_t radial_count = featomic_radial_count(p);
    // Same width formula as the basis constructor, taken at n = radial_count - 1, the largest
    // width. The !(... <= ...) test also refuses a NaN product.
    const double widest =
        (std::max(1.0, std::sqrt(static_cast<double>(radial_count - 1))) * p.radial_radius) /
        static_cast<double>(radial_count);
    if (!(p.k_cutoff * widest <= kLodeWidestReach))
        throw std::invalid_argument("invalid Featomic descriptor parameters");
    // Every cell is checked before compute_lode_expansion starts, so an empty vector list throws
    // before any row is zeroed or written.
    for (std::int64_t s = 0; s < batch.n_structures; ++s)
        if (lode_reciprocal_vectors(cell_of(batch, s), p.k_cutoff).empty())
            throw std::invalid_argument(
                "no LODE reciprocal vectors for the current cell and k_cutoff");
    check_positions_finite(batch);  // structure factors of a NaN atom are NaN
    compute_lode_expansion(batch, p, species_of, result, control);
}

void compute_lode_expansion(const StructureBatch& batch, const FeatomicParameters& p,
                            const std::vector<std::int32_t>& species_of, double* result,
                            ComputeControl& control) {
    const std::int64_t width = featomic_feature_count(p, FeatomicSphericalKind::lode);
    if (batch.n_atoms > 0 && width > 0)
        zero_result(result,
                    checked_mul<std::overflow_error>(batch.n_atoms, width, kFeatomicSizeTooLarge),
                    p.num_threads, &control);
    // Rebuilt only when max_radial, max_angular or radial_radius changes on this thread. The
    // workers below only read the returned bases.
    thread_local GtoBasisCache basis_cache;
    const std::vector<GtoRadialBasis>& bases =
        basis_cache.bases(p.max_radial, p.max_angular, p.radial_radius);

    const auto S = p.species.size();
    const auto N = static_cast<std::size_t>(featomic_radial_count(p));
    const auto L1 = static_cast<std::size_t>(p.max_angular) + 1;
    const double sigma = p.density_width;

    parallel_for(batch.n_structures, p.num_threads, &control, true, [&](std::int64_t s) {
        thread_local LodeRadialCache radial_cache;
        const Cell cell = cell_of(batch, s);
        const std::vector<ReciprocalVector> ks = lode_reciprocal_vectors(cell, p.k_cutoff);
        const std::size_t Q = ks.size();
        // P = 4 pi / V, the reciprocal-space prefactor of this cell.
        const double volume = std::fabs(cell_determinant(cell));
        const double P = kFourPi / volume;
        const std::int64_t begin = batch.offsets[s];
        const auto n_s = static_cast<std::size_t>(batch.offsets[s + 1] - begin);

        // Structure factors, the vectors in blocks shared among the threads: each
        // block adds the atoms' terms in structure order.
        std::vector<double> C(S * Q, 0.0), D(S * Q, 0.0);
        // Species in order of first appearance in the structure. Blocks of absent species stay at
        // the zeros written above.
        std::vector<std::size_t> present;
        std::vector<char> seen(S, 0);
        for (std::size_t j = 0; j < n_s; ++j) {
            const auto sj =
                static_cast<std::size_t>(species_of[static_cast<std::size_t>(begin) + j]);
            if (!seen[sj]) {
                seen[sj] = 1;
                present.push_back(sj);
            }
        }
        // ceil(Q / 64): Q = 130 gives 3 blocks, the last covering q = 128 and 129.
        const auto blocks = static_cast<std::int64_t>((Q + kVectorBlock - 1) / kVectorBlock);
        // Each block writes only its own q entries of C and D. Inside a block the atoms are added
        // in structure order, so the sums do not depend on the thread count.
        parallel_for(blocks, p.num_threads, &control, false, [&](std::int64_t b) {
            const std::size_t first = static_cast<std::size_t>(b) * kVectorBlock;
            const std::size_t last = std::min(Q, first + kVectorBlock);
            for (std::size_t j = 0; j < n_s; ++j) {
                const std::size_t i = static_cast<std::size_t>(begin) + j;
                const auto sj = static_cast<std::size_t>(species_of[i]);
                const double* r = batch.positions + 3 * i;
                for (std::size_t q = first; q < last; ++q) {
                    const double theta = (ks[q].kx * r[0] + ks[q].ky * r[1]) + ks[q].kz * r[2];
                    C[sj * Q + q] += std::cos(theta);
                    D[sj * Q + q] += std::sin(theta);
                }
            }
        });
        // Potentials and harmonics per vector, the vectors in blocks among the threads.
        std::vector<double> G(Q);
        // Per vector, L1^2 harmonics at q L1^2 + l^2 + mi, with mi = 0 .. 2l.
        std::vector<double> Y(Q * L1 * L1);
        struct HarmonicScratch {
            std::vector<double> legendre, harmonics;
        };
        PerThread<HarmonicScratch> harmonic_scratch(p.num_threads, HarmonicScratch{});
        parallel_for(blocks, p.num_threads, &control, false, [&](std::int64_t b) {
            HarmonicScratch& local = harmonic_scratch.local();
            const std::size_t first = static_cast<std::size_t>(b) * kVectorBlock;
            const std::size_t last = std::min(Q, first + kVectorBlock);
            for (std::size_t q = first; q < last; ++q) {
                G[q] = lode_potential(p.exponent, ks[q].norm, sigma);
                real_spherical_harmonics(ks[q].ux, ks[q].uy, ks[q].uz, p.max_angular,
                                         local.harmonics, local.legendre);
                std::copy(local.harmonics.begin(), local.harmonics.end(),
                          Y.begin() + q * L1 * L1);
            }
        });

        // The radial integrals of every norm not cached yet, each once, among the
        // threads; then stored in the cache.
        radial_cache.prepare(p.max_radial, p.max_angular, p.radial_radius);
        std::vector<double> missing;
        // Collects norms not yet cached, then sorts and removes duplicates so that each distinct
        // norm, compared exactly, is integrated once.
        for (std::size_t q = 0; q < Q; ++q)
            if (radial_cache.find(ks[q].norm) == nullptr) missing.push_back(ks[q].norm);
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        const std::size_t entry_size = L1 * N;
        std::vector<double> computed(missing.size() * entry_size);
        struct RadialScratch {
            std::vector<double> entry, raw;
        };
        PerThread<RadialScratch> radial_scratch(p.num_threads, RadialScratch{});
        parallel_for(static_cast<std::int64_t>(missing.size()), p.num_threads, &control, false,
                     [&](std::int64_t u) {
            RadialScratch& local = radial_scratch.local();
            lode_radial_integrals(bases, missing[static_cast<std::size_t>(u)], local.entry,
                                  local.raw);
            std::copy(local.entry.begin(), local.entry.end(),
                      computed.begin() + static_cast<std::size_t>(u) * entry_size);
        });
        std::vector<double> entry(entry_size);
        // Insertion happens on this structure's thread only, after every parallel integral is
        // done.
        for (std::size_t u = 0; u < missing.size(); ++u) {
            std::copy_n(computed.begin() + u * entry_size, entry_size, entry.begin());
            radial_cache.insert(missing[u], entry);
        }
        // Pointers taken after every insertion: the value store may move while growing.
        std::vector<const double*> R(Q);
        // Each R[q] points at L1 N values laid out as l * N + n.
        for (std::size_t q = 0; q < Q; ++q) R[q] = radial_cache.find(ks[q].norm);

        // T_l[(m + l) N + n][q] = Y_lm(k_q) R_nl(|k_q|), the channels one after another,
        // shared among the threads.
        std::vector<double> T(L1 * L1 * N * Q);
        // One task per (l, m, n), L1^2 N in all. Channel c gives lm = c / N and n = c % N, and l
        // is the largest value with l^2 <= lm. With N = 4, channel 22 gives lm = 5, n = 2 and l =
        // 2.
        parallel_for(static_cast<std::int64_t>(L1 * L1 * N), p.num_threads, &control, false,
                     [&](std::int64_t channel) {
            const auto c = static_cast<std::size_t>(channel);
            const std::size_t lm = c / N, n = c % N;
            std::size_t l = 0;
            while ((l + 1) * (l + 1) <= lm) ++l;
            double* t = &T[c * Q];
            for (std::size_t q = 0; q < Q; ++q) t[q] = Y[q * L1 * L1 + lm] * R[q][l * N + n];
        });

        // Every atom's row on its own: its phases, then the expansion of each
        // species present.
        PerThread<AtomScratch> scratch(p.num_threads, AtomScratch{});
        // Each atom writes only its own row of result, so the tasks share nothing they write.
        parallel_for(static_cast<std::int64_t>(n_s), p.num_threads, &control, false,
                     [&](std::int64_t a) {
            AtomScratch& local = scratch.local();
            local.resize(Q);
            const std::size_t i = static_cast<std::size_t>(begin) + static_cast<std::size_t>(a);
            const auto K = static_cast<std::size_t>(species_of[i]);
            const double* r = batch.positions + 3 * i;
            for (std::size_t q = 0; q < Q; ++q) {
                const double theta = (ks[q].kx * r[0] + ks[q].ky * r[1]) + ks[q].kz * r[2];
                local.cos_t[q] = std::cos(theta);
                local.sin_t[q] = std::sin(theta);
            }
            double* out = result + i * static_cast<std::size_t>(width);
            for (const std::size_t sp : present) {
                for (std::size_t q = 0; q < Q; ++q) {
                    // The factor 2 accounts for the -k half left out of the vector list.
                    const double scale = (G[q] * P) * 2.0;
                    const double ci = local.cos_t[q], si = local.sin_t[q];
                    // C ci + D si sums cos(theta_j - theta_i) over atoms j of species sp, and the
                    // imaginary part sums sin(theta_i - theta_j).
                    local.re[q] = (D[sp * Q + q] * si + C[sp * Q + q] * ci) * scale;
                    local.im[q] = (C[sp * Q + q] * si - ci * D[sp * Q + q]) * scale;
                }
                // Row block for centre species K and neighbour species sp, each of L1^2 N values.
                double* block = out + (K * S + sp) * L1 * L1 * N;
                for (std::size_t l = 0; l < L1; ++l) {
                    // Signs repeat every four l: l = 0 takes +re, 1 takes -im, 2 takes -re, 3
                    // takes +im.
                    const double sign = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                    const std::vector<double>& part = l % 2 == 0 ? local.re : local.im;
                    for (std::size_t mi = 0; mi <= 2 * l; ++mi)
                        for (std::size_t n = 0; n < N; ++n) {
                            const double* t = &T[((l * l + mi) * N + n) * Q];
                            double sum = 0.0;
                            // Contracts one channel's Y R products over all vectors with this
                            // species' phase part.
                            for (std::size_t q = 0; q < Q; ++q) sum += t[q] * part[q];
                            block[(l * l + mi) * N + n] = sign * sum;
                        }
                }
            }
        });
    });
}

}  // namespace korvane
