/*
 * Computes one atom's NEP descriptor row from its neighbour row. For each neighbour, a
 * cosine-cutoff Chebyshev basis is contracted with the pair's coefficients into radial sums and,
 * for orders 1..l_max, into per-n slots that accumulate the Legendre-derivative polynomials of uz
 * times the real and imaginary parts of (ux + i uy)^m. After all neighbours, each n's slots are
 * reduced to weighted squared norms per order and to the invariants the model's flags select, and
 * every value is multiplied by descriptor_scale. NepScratch holds one thread's sums, sized from
 * the model and cleared per atom.
 */
#include "calculators/potential_models/nep/nep_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "core/cancel_poll.hpp"

namespace korvane {

namespace {

// AngularFactors and both tables hold orders up to 8, so a model's l_max must not exceed it.
constexpr int kMaxL = 8;

// Coefficients of P_lm(z) by increasing power (the m-th derivative of the
// Legendre polynomial of order l up to a constant), rows l = 1 .. 8, m = 0 .. l.
constexpr double kLegendre[kMaxL + 1][kMaxL + 1][kMaxL + 1] = {
    {},
    {{0, 1}, {1}},
    {{-1, 0, 3}, {0, 1}, {1}},
    {{0, -3, 0, 5}, {-1, 0, 5}, {0, 1}, {1}},
    {{3, 0, -30, 0, 35}, {0, -3, 0, 7}, {-1, 0, 7}, {0, 1}, {1}},
    {{0, 15, 0, -70, 0, 63}, {1, 0, -14, 0, 21}, {0, -1, 0, 3}, {-1, 0, 9}, {0, 1}, {1}},
    {{-5, 0, 105, 0, -315, 0, 231},
     {0, 5, 0, -30, 0, 33},
     {1, 0, -18, 0, 33},
     {0, -3, 0, 11},
     {-1, 0, 11},
     {0, 1},
     {1}},
    {{0, -35, 0, 315, 0, -693, 0, 429},
     {-5, 0, 135, 0, -495, 0, 429},
     {0, 15, 0, -110, 0, 143},
     {3, 0, -66, 0, 143},
     {0, -3, 0, 13},
     {-1, 0, 13},
     {0, 1},
     {1}},
    {{35, 0, -1260, 0, 6930, 0, -12012, 0, 6435},
     {0, -35, 0, 385, 0, -1001, 0, 715},
     {-1, 0, 33, 0, -143, 0, 143},
     {0, 3, 0, -26, 0, 39},
     {1, 0, -26, 0, 65},
     {0, -1, 0, 5},
     {-1, 0, 15},
     {0, 1},
     {1}},
};

// Weight of the m slots of order l in the invariant q_l.
constexpr double kWeights[kMaxL + 1][kMaxL + 1] = {
    {},
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169,
     0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296,
     4.308374045417322, 0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958,
     0.254585739047388, 5.60088625904252, 0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326,
     1.07709351135433, 0.269273377838582, 7.00110782380315, 0.500079130271654},
    {8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636,
     0.228882371162796, 11.901883300465355, 0.283378173820604, 8.50134521461811,
     0.531334075913632},
};

// Order l occupies the 2l + 1 slots from l * l - 1: order 1 is 0..2, order 2 is 3..7, order 3 is
// 8..14, order 4 is 15..23.
constexpr int slot_start(int l) { return l * l - 1; }

// Order-2 cubic invariant.
double nep_four_body_invariant(const double* S) {
    // Reads only the order-2 slots S[3..7]; each product and sum is grouped explicitly, and
    // regrouping would change the rounding of the feature.
    const double c1 = -0.007499480826664, c2 = -0.134990654879954, c3 = 0.067495327439977,
                 c4 = 0.404971964639861, c5 = -0.809943929279723;
    return (((((S[3] * c1) * S[3]) * S[3] + (S[3] * c2) * (S[4] * S[4] + S[5] * S[5])) +
             (S[7] * S[7] + S[6] * S[6]) * (S[3] * c3)) +
            (S[6] * c4) * (S[5] * S[5] - S[4] * S[4])) +
           ((S[4] * c5) * S[5]) * S[7];
}

// Order-1 quartic invariant.
double nep_l1_quartic_invariant(const double* S) {
    // Reads only the order-1 slots S[0..2]; a is the m = 0 slot squared and u the squared norm of
    // the m = 1 pair.
    const double a = S[0] * S[0];
    const double u = S[2] * S[2] + S[1] * S[1];
    return ((a * 0.053193621412227) * u + (a * 0.026596810706114) * a) +
           (u * 0.026596810706114) * u;
}

// Invariant of orders 1, 1, 2.
double nep_l112_invariant(const double* S) {
    // Reads the order-1 and order-2 slots, S[0..7].
    return ((((S[2] * S[5] + S[1] * S[4]) * (S[0] * 0.16496130509308) +
              ((S[0] * 0.027493550848847) * S[0]) * S[3]) +
             (S[3] * -0.013746775424423) * (S[2] * S[2] + S[1] * S[1])) +
            (S[6] * 0.04124032627327) * (S[1] * S[1] - S[2] * S[2])) +
           ((S[1] * 0.08248065254654) * S[2]) * S[7];
}

// Invariant of orders 1, 2, 3.
double nep_l123_invariant(const double* S) {
    // Reads slots of orders 1 to 3, S[0..14]; the seven groups are summed in a fixed order.
    const double g1 = ((((S[12] * S[2]) * S[4] - (S[11] * S[2]) * S[5]) + (S[11] * S[1]) * S[4]) +
                       (S[12] * S[1]) * S[5]) *
                      -0.168362926992344;
    const double g2 = ((S[12] * S[0]) * S[7] + (S[11] * S[0]) * S[6]) * -0.084181463496172;
    const double g3 = ((((S[14] * S[2]) * S[6] - (S[13] * S[2]) * S[7]) + (S[13] * S[1]) * S[6]) +
                       (S[14] * S[1]) * S[7]) *
                      -0.042090731748086;
    const double g4 = ((S[4] * S[0]) * S[9] + (S[10] * S[0]) * S[5]) * -0.067345170796937;
    const double g5 = (((S[3] * S[0]) * S[8] + S[3] * (S[10] * S[2])) + (S[3] * S[1]) * S[9]) *
                      -0.016836292699234;
    const double g6 = (((S[6] * (S[10] * S[2]) - (S[10] * S[1]) * S[7]) - (S[7] * S[2]) * S[9]) -
                       (S[6] * S[1]) * S[9]) *
                      -0.008418146349617;
    const double g7 = (((-S[2]) * S[5]) * S[8] - (S[4] * S[1]) * S[8]) * -0.033672585398469;
    return (((((g1 + g2) + g3) + g4) + g5) + g6) + g7;
}

// Invariant of orders 2, 3, 3.
double nep_l233_invariant(const double* S) {
    // Reads slots of orders 2 and 3, S[3..14].
    const double g1 = ((S[9] * S[3]) * S[9] + S[3] * (S[10] * S[10])) * 0.009644198214584;
    const double g2 = ((S[8] * S[3]) * S[8]) * 0.008572620635186;
    const double g3 = ((S[9] * S[6]) * S[9] - S[6] * (S[10] * S[10])) * 0.019288396429168;
    const double g4 = ((S[10] * S[5]) * S[8] + (S[8] * S[4]) * S[9]) * 0.025717861905558;
    const double g5 = (((-S[13]) * S[13]) * S[3] - (S[14] * S[14]) * S[3]) * 0.026789439484956;
    const double g6 = (((((-S[14]) * S[7]) * S[9] - (S[13] * S[6]) * S[9]) -
                        (S[14] * S[10]) * S[6]) +
                       (S[13] * S[10]) * S[7]) *
                      0.032147327381947;
    const double g7 = ((S[10] * S[7]) * S[9]) * 0.038576792858337;
    const double g8 = (((-S[11]) * S[6]) * S[8] - (S[12] * S[7]) * S[8]) * 0.12858930952779;
    const double g9 = ((((S[12] * S[5]) * S[9] + (S[11] * S[4]) * S[9]) + (S[12] * S[10]) * S[4]) -
                       (S[11] * S[10]) * S[5]) *
                      0.192883964291685;
    const double g10 =
        ((((S[14] * S[11]) * S[5] + (S[14] * S[12]) * S[4]) + (S[13] * S[11]) * S[4]) -
         (S[13] * S[12]) * S[5]) *
        0.321473273819474;
    return ((((((((g1 + g2) + g3) + g4) + g5) + g6) + g7) + g8) + g9) + g10;
}

// Invariant of orders 1, 3, 4.
double nep_l134_invariant(const double* S) {
    // Reads slots of orders 1, 3 and 4: S[0..2] and S[8..23].
    const double g1 = ((S[15] * (-S[10])) * S[2] - (S[15] * S[1]) * S[9]) * 0.003645164295772;
    const double g2 = ((S[15] * S[0]) * S[8]) * 0.004860219061029;
    const double g3 = (((((-S[1]) * S[13]) * S[18] - S[19] * (S[14] * S[1])) -
                        S[18] * (S[14] * S[2])) +
                       S[19] * (S[13] * S[2])) *
                      0.006075273826286;
    const double g4 = ((((S[10] * S[1]) * S[19] + (S[18] * (-S[10])) * S[2]) +
                        (S[18] * S[1]) * S[9]) +
                       (S[19] * S[2]) * S[9]) *
                      0.018225821478859;
    const double g5 = ((S[17] * S[2]) * S[8] + (S[16] * S[1]) * S[8]) * 0.024301095305146;
    const double g6 = ((((((S[10] * S[0]) * S[17] + (S[16] * S[0]) * S[9]) -
                          S[16] * (S[11] * S[1])) -
                         S[17] * (S[12] * S[1])) -
                        S[16] * (S[12] * S[2])) +
                       S[17] * (S[11] * S[2])) *
                      0.036451642957719;
    const double g7 = ((((S[13] * S[1]) * S[22] + S[23] * (S[14] * S[1])) -
                        S[22] * (S[14] * S[2])) +
                       S[23] * (S[13] * S[2])) *
                      0.042526916784005;
    const double g8 = ((S[12] * S[0]) * S[19] + (S[11] * S[0]) * S[18]) * 0.072903285915437;
    const double g9 = ((S[14] * S[0]) * S[21] + (S[13] * S[0]) * S[20]) * 0.08505383356801;
    const double g10 = (((S[21] * (S[12] * S[1]) + S[20] * (S[11] * S[1])) -
                         S[20] * (S[12] * S[2])) +
                        S[21] * (S[11] * S[2])) *
                       0.25516150070403;
    return ((((((((g1 + g2) + g3) + g4) + g5) + g6) + g7) + g8) + g9) + g10;
}

// Flags 0 to 5 select the six invariants in the order compute_nep_atom writes them; any other
// value falls to the orders-1-3-4 invariant.
double nep_flag_invariant(int flag, const double* S) {
    switch (flag) {
        case 0: return nep_four_body_invariant(S);
        case 1: return nep_l1_quartic_invariant(S);
        case 2: return nep_l112_invariant(S);
        case 3: return nep_l123_invariant(S);
        case 4: return nep_l233_invariant(S);
        default: return nep_l134_invariant(S);
    }
}

// Per-neighbour angular factors: P_lm(uz) and the harmonic parts (Re_m, Im_m).
struct AngularFactors {
    // legendre[l][m] is row (l, m) of kLegendre evaluated at uz; row 0 is never filled.
    double legendre[kMaxL + 1][kMaxL + 1];
    // re[m] and im[m] are the real and imaginary parts of (ux + i uy)^m for m = 1..l_max; index 0
    // is unused.
    double re[kMaxL + 1];
    double im[kMaxL + 1];
};

// Each polynomial is summed term by term over rising powers of uz, from the l - m + 1 coefficients
// of its row.
void angular_factors(int l_max, double ux, double uy, double uz, AngularFactors& out) {
    double power[kMaxL + 1];
    power[0] = 1.0;
    for (int k = 1; k <= l_max; ++k) power[k] = power[k - 1] * uz;
    for (int l = 1; l <= l_max; ++l)
        for (int m = 0; m <= l; ++m) {
            double p = 0.0;
            for (int k = 0; k <= l - m; ++k) p = p + kLegendre[l][m][k] * power[k];
            out.legendre[l][m] = p;
        }
    out.re[1] = ux;
    out.im[1] = uy;
    // Complex multiplication by ux + i uy: for u = (0, 1, 0), re[2] = 0 * 0 - 1 * 1 = -1 and im[2]
    // = 0. With l_max = 1 the loop does not run.
    for (int m = 1; m < l_max; ++m) {
        out.re[m + 1] = out.re[m] * ux - out.im[m] * uy;
        out.im[m + 1] = out.re[m] * uy + out.im[m] * ux;
    }
}

// sum_k f_k c_k from 0.0 in increasing k.
inline double basis_dot(const double* f, const double* c, std::int32_t b) {
    // b is the highest index, so b + 1 terms are summed.
    double s = 0.0;
    for (std::int32_t k = 0; k <= b; ++k) s = s + f[k] * c[k];
    return s;
}

// basis_dot for b = 8, unrolled.
inline double basis_dot_8(const double* f, const double* c) {
    // Same additions in the same order as basis_dot with b = 8, so both give identical results.
    double s = 0.0;
    s = s + f[0] * c[0];
    s = s + f[1] * c[1];
    s = s + f[2] * c[2];
    s = s + f[3] * c[3];
    s = s + f[4] * c[4];
    s = s + f[5] * c[5];
    s = s + f[6] * c[6];
    s = s + f[7] * c[7];
    s = s + f[8] * c[8];
    return s;
}

inline double coefficient_sum(const double* f, const double* c, std::int32_t b) {
    return b == 8 ? basis_dot_8(f, c) : basis_dot(f, c, b);
}

// Slot updates of order l for one neighbour: S(start) = P_l0 g + S(start),
// then S(start + 2m - 1) += P_lm g Re_m and S(start + 2m) += P_lm g Im_m.
inline void accumulate_order(int l, double* S, double g, const AngularFactors& a) {
    // For l = 2 the slots touched are 3 (m = 0), then 4 and 5 (m = 1), then 6 and 7 (m = 2).
    double* block = S + slot_start(l);
    block[0] = a.legendre[l][0] * g + block[0];
    for (int m = 1; m <= l; ++m) {
        const double h = a.legendre[l][m] * g;
        block[2 * m - 1] += h * a.re[m];
        block[2 * m] += h * a.im[m];
    }
}

// q_l = sum over the slots of order l, in slot order, of (S_s w_s) S_s.
inline double order_power(int l, const double* S) {
    // The weight of m applies to both its real and its imaginary slot.
    const double* block = S + slot_start(l);
    double q = 0.0;
    q = q + (block[0] * kWeights[l][0]) * block[0];
    for (int m = 1; m <= l; ++m) {
        q = q + (block[2 * m - 1] * kWeights[l][m]) * block[2 * m - 1];
        q = q + (block[2 * m] * kWeights[l][m]) * block[2 * m];
    }
    return q;
}

// Fixed orders, so the loops over m unroll.
void nep_accumulate_l2(double* S, double g, const AngularFactors& a) { accumulate_order(2, S, g, a); }
void nep_accumulate_l3(double* S, double g, const AngularFactors& a) { accumulate_order(3, S, g, a); }
void nep_accumulate_l4(double* S, double g, const AngularFactors& a) { accumulate_order(4, S, g, a); }
double nep_l3_power(const double* S) { return order_power(3, S); }
double nep_l4_power(const double* S) { return order_power(4, S); }

// Orders 3 and 4 go through the fixed-order wrappers; every order gives what order_power gives.
inline double power_of_order(int l, const double* S) {
    if (l == 3) return nep_l3_power(S);
    if (l == 4) return nep_l4_power(S);
    return order_power(l, S);
}

// Writes f[0..b]; NepScratch sizes the basis buffer for the larger of the two basis sizes.
inline void fill_basis(std::int32_t b, double rc, double r, double* f) {
    if (b == 8)
        nep_chebyshev_basis_8(rc, r, f);
    else
        nep_chebyshev_basis(b, rc, r, f);
}

}  // namespace

// radial holds one sum per n, angular kNepSlotsPerN slots per angular n, features
// angular_block_count blocks of n_max_angular + 1 values, and basis the highest basis index plus
// one.
NepScratch::NepScratch(const NepModel& model)
    : radial(static_cast<std::size_t>(model.n_max_radial) + 1),
      angular((static_cast<std::size_t>(model.n_max_angular) + 1) * kNepSlotsPerN),
      features(static_cast<std::size_t>(model.angular_block_count) *
               (static_cast<std::size_t>(model.n_max_angular) + 1)),
      basis(static_cast<std::size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) +
            1) {}

// f_k = fc * (T_k(a) + 1) / 2 with a = 2u^2 - 1 and u = r / rc - 1; for r = rc / 2, u = -0.5 and a
// = -0.5, fc is about 0.5, so f_0 is about 0.5 and f_1 about 0.125.
void nep_chebyshev_basis(std::int32_t b, double rc, double r, double* f) {
    // Cosine cutoff: 1 at r = 0 and 0 at r = rc.
    const double fc = std::cos((r * 3.141592653589793) / rc) * 0.5 + 0.5;
    f[0] = fc;
    // b = 0 yields only the cutoff itself.
    if (b < 1) return;
    const double u = r / rc - 1.0;
    const double a = (u + u) * u - 1.0;
    double t_prev = 1.0;
    double t = a;
    f[1] = ((t + 1.0) * 0.5) * fc;
    // Chebyshev recurrence T_(k+1) = 2a T_k - T_(k-1), started from T_0 = 1 and T_1 = a.
    for (std::int32_t k = 2; k <= b; ++k) {
        const double t_next = (a + a) * t - t_prev;
        t_prev = t;
        t = t_next;
        f[k] = ((t + 1.0) * 0.5) * fc;
    }
}

// The same operations as nep_chebyshev_basis with b = 8, unrolled, so the two agree bit for bit.
void nep_chebyshev_basis_8(double rc, double r, double* f) {
    const double fc = std::cos((r * 3.141592653589793) / rc) * 0.5 + 0.5;
    const double u = r / rc - 1.0;
    const double a = (u + u) * u - 1.0;
    const double a2 = a + a;
    const double t2 = a2 * a - 1.0;
    const double t3 = a2 * t2 - a;
    const double t4 = a2 * t3 - t2;
    const double t5 = a2 * t4 - t3;
    const double t6 = a2 * t5 - t4;
    const double t7 = a2 * t6 - t5;
    const double t8 = a2 * t7 - t6;
    f[0] = fc;
    f[1] = ((a + 1.0) * 0.5) * fc;
    f[2] = ((t2 + 1.0) * 0.5) * fc;
    f[3] = ((t3 + 1.0) * 0.5) * fc;
    f[4] = ((t4 + 1.0) * 0.5) * fc;
    f[5] = ((t5 + 1.0) * 0.5) * fc;
    f[6] = ((t6 + 1.0) * 0.5) * fc;
    f[7] = ((t7 + 1.0) * 0.5) * fc;
    f[8] = ((t8 + 1.0) * 0.5) * fc;
}

// Accumulates the neighbours of row centre into the scratch sums, reduces them to features and
// writes the scaled row: n_max_radial + 1 radial values, then the angular blocks.
void compute_nep_atom(const NepModel& model, const NeighborList& list, const std::int32_t* types,
                      std::int64_t centre, double* row, NepScratch& scratch,
                      const ComputeControl* control) {
    const std::int32_t type_count = model.type_count;
    const std::int32_t n_radial = model.n_max_radial;
    const std::int32_t n_angular = model.n_max_angular;
    const std::int32_t b_radial = model.basis_size_radial;
    const std::int32_t b_angular = model.basis_size_angular;
    const int l_max = model.l_max;
    const std::size_t radial_stride = static_cast<std::size_t>(b_radial) + 1;
    const std::size_t angular_stride = static_cast<std::size_t>(b_angular) + 1;
    double* radial = scratch.radial.data();
    double* angular = scratch.angular.data();
    double* features = scratch.features.data();
    double* f = scratch.basis.data();
    // Reset per atom because the neighbour loop only adds to radial and angular.
    std::fill(scratch.radial.begin(), scratch.radial.end(), 0.0);
    std::fill(scratch.angular.begin(), scratch.angular.end(), 0.0);
    std::fill(scratch.features.begin(), scratch.features.end(), 0.0);

    const std::int32_t centre_type = types[centre];
    AngularFactors factors;
    const auto begin = static_cast<std::size_t>(list.row_offsets[static_cast<std::size_t>(centre)]);
    const auto end = static_cast<std::size_t>(list.row_offsets[static_cast<std::size_t>(centre) + 1]);
    CancelPoll poll(control);
    for (std::size_t e = begin; e < end; ++e) {
        poll.step();
        const double d2 = list.squared_distances[e];
        // !(d2 > 0.0) skips the centre's own entry at distance zero and NaN distances, which would
        // divide by zero below.
        if (!(d2 > 0.0)) continue;
        const double d = std::sqrt(d2);
        // Ordered pair index: with 2 types, centre type 1 and neighbour type 0 give p = 2; it
        // selects the pair's cutoffs and coefficient blocks.
        const std::size_t p = static_cast<std::size_t>(centre_type) * type_count +
                              static_cast<std::size_t>(types[list.neighbors[e]]);

        const double rc_radial = model.pair_radial_cutoffs[p];
        // Strict comparison: a neighbour exactly at the radial cutoff adds nothing.
        if (d < rc_radial) {
            fill_basis(b_radial, rc_radial, d, f);
            // Each pair holds n_max_radial + 1 rows of basis_size_radial + 1 coefficients, so
            // radial[n] gains sum_k f_k c_(n,k).
            const double* c = model.radial_coefficients.data() +
                              p * (static_cast<std::size_t>(n_radial) + 1) * radial_stride;
            for (std::int32_t n = 0; n <= n_radial; ++n, c += radial_stride)
                radial[n] = coefficient_sum(f, c, b_radial) + radial[n];
        }

        const double rc_angular = model.pair_angular_cutoffs[p];
        // f is refilled with the angular basis here, so the radial sums must be taken first; l_max
        // 0 skips the angular part entirely.
        if (l_max > 0 && d < rc_angular) {
            fill_basis(b_angular, rc_angular, d, f);
            const double inverse = 1.0 / d;
            const double* v = list.vectors.data() + 3 * e;
            angular_factors(l_max, v[0] * inverse, v[1] * inverse, v[2] * inverse, factors);
            const double* c = model.angular_coefficients.data() +
                              p * (static_cast<std::size_t>(n_angular) + 1) * angular_stride;
            for (std::int32_t n = 0; n <= n_angular; ++n, c += angular_stride) {
                const double g = coefficient_sum(f, c, b_angular);
                // Each n has its own block of kNepSlotsPerN slots.
                double* S = angular + static_cast<std::size_t>(n) * kNepSlotsPerN;
                // Orders are added in rising order up to l_max; orders 5 and above use the generic
                // loop.
                accumulate_order(1, S, g, factors);
                if (l_max >= 2) nep_accumulate_l2(S, g, factors);
                if (l_max >= 3) nep_accumulate_l3(S, g, factors);
                if (l_max >= 4) nep_accumulate_l4(S, g, factors);
                for (int l = 5; l <= l_max; ++l) accumulate_order(l, S, g, factors);
            }
        }
    }

    // Feature kind j of n goes to j * block_stride + n; with n_max_angular = 3 the order-2 power
    // of n = 1 sits at 5.
    const std::size_t block_stride = static_cast<std::size_t>(n_angular) + 1;
    const std::array<bool, 6>& flags = model.angular_flags;
    // This case writes the same six blocks in the same order as the generic path below (orders 1
    // to 4, then flags 0 and 1), only without the dispatch.
    const bool fused_l4 = l_max == 4 && flags[0] && flags[1] && !flags[2] && !flags[3] &&
                          !flags[4] && !flags[5];
    for (std::int32_t n = 0; n <= n_angular; ++n) {
        const double* S = angular + static_cast<std::size_t>(n) * kNepSlotsPerN;
        double* out = features + static_cast<std::size_t>(n);
        if (fused_l4) {
            out[0] = order_power(1, S);
            out[block_stride] = order_power(2, S);
            out[2 * block_stride] = nep_l3_power(S);
            out[3 * block_stride] = nep_l4_power(S);
            out[4 * block_stride] = nep_four_body_invariant(S);
            out[5 * block_stride] = nep_l1_quartic_invariant(S);
            continue;
        }
        std::size_t j = 0;
        // j counts the blocks: first one power per order 1..l_max, then one per set flag in flag
        // order.
        for (int l = 1; l <= l_max; ++l, ++j) out[j * block_stride] = power_of_order(l, S);
        for (int flag = 0; flag < 6; ++flag)
            if (flags[static_cast<std::size_t>(flag)])
                out[j++ * block_stride] = nep_flag_invariant(flag, S);
    }

    const double* scale = model.descriptor_scale.data();
    // descriptor_scale covers both parts: entry n scales radial n and entry offset + i scales
    // angular feature i.
    for (std::int32_t n = 0; n <= n_radial; ++n) row[n] = scale[n] * radial[n];
    const std::size_t angular_count =
        static_cast<std::size_t>(model.angular_block_count) * block_stride;
    const std::size_t offset = static_cast<std::size_t>(n_radial) + 1;
    // Angular features are copied in feature-buffer order, so each block of n_max_angular + 1
    // values stays contiguous in the row.
    for (std::size_t i = 0; i < angular_count; ++i)
        row[offset + i] = features[i] * scale[offset + i];
}

}  // namespace korvane
