/*
 * Computes the weight and the broadened contribution of single MBTR terms, and normalises finished
 * rows. mbtr_add_angle turns three sides into an angle or cosine and passes it, with a weight from
 * mbtr_weight, to mbtr_add_gaussian, which adds it to a block through mbtr_gaussian_bins.
 * mbtr_normalize must run only once a row is complete, because the l2 norm depends on every value
 * in the row.
 */
#include "functions/mbtr/mbtr_terms.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"

namespace korvane {

namespace {

// f falls from 1 at u = 0 to 0 at u = r_cut; the clamp holds it at 0 beyond r_cut. With p = 2 and
// q = 0.5 it gives (0.125 * 2 + 1) - 0.25 * 3 = 0.5.
double smooth_factor(double u, double r_cut, double p) {
    const double q = std::clamp(u / r_cut, 0.0, 1.0);
    return (std::pow(q, p + 1.0) * p + 1.0) - std::pow(q, p) * (p + 1.0);
}

void scale_block(double* block, std::int32_t n, double factor) {
    for (std::int32_t g = 0; g < n; ++g) block[g] = block[g] * factor;
}

}  // namespace

double mbtr_weight(const MbtrOptions& o, double x, double y, double z) {
    switch (o.weighting) {
        case MbtrWeighting::exponential: {
            // Angle terms pass three distances and pair terms pass only x, so the exponent is the
            // summed path length.
            const double e = std::exp(-o.scale * ((x + y) + z));
            return e < o.threshold ? 0.0 : e;
        }
        case MbtrWeighting::inverse_square:
            // The 1e-30 floor turns a zero distance into a weight of 1e30 instead of a division by
            // zero.
            return x > o.r_cut ? 0.0 : 1.0 / std::max(1e-30, x * x * x);
        case MbtrWeighting::smooth_cutoff:
            // Pair terms pass y = 0, whose factor is 1, so only f(x) remains.
            if (x > o.r_cut || y > o.r_cut) return 0.0;
            return smooth_factor(y, o.r_cut, o.sharpness) * smooth_factor(x, o.r_cut, o.sharpness);
        default:
            return 1.0;
    }
}

void mbtr_add_gaussian(double* block, double v, double w, const MbtrOptions& o) {
    if (!mbtr_gaussian_reaches_grid(v, w, o)) return;
    // A first bin of 0 and a step of 1 visit the whole grid.
    mbtr_gaussian_bins(v, w, o, 0, 1,
                       [block](std::int64_t i, double p) { block[i] = p + block[i]; });
}

double mbtr_angle_degrees(double cosine, const double* u, const double* v) {
    // Beyond this |cos| (within 2.6 degrees of 0 or 180) acos would lose digits.
    constexpr double kNearlyStraight = 0.999;
    // The negated test also sends a NaN cosine to acos.
    if (!(std::fabs(cosine) > kNearlyStraight)) return std::acos(cosine) * 180.0 / kPi;
    const double cx = u[1] * v[2] - u[2] * v[1];
    const double cy = u[2] * v[0] - u[0] * v[2];
    const double cz = u[0] * v[1] - u[1] * v[0];
    const double cross = std::sqrt((cx * cx + cy * cy) + cz * cz);
    const double dot = (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
    // atan2 of |u x v| and u . v gives the angle whatever the lengths of u and v.
    return std::atan2(cross, dot) * 180.0 / kPi;
}

void mbtr_add_angle(double* block, double b, double c, double d, const double* u,
                    const double* v, double w, const MbtrOptions& o) {
    // Law of cosines with f = 2bc. The clamp absorbs rounding just past ±1. For example, b = c = 1
    // and d = sqrt 2 give cosine 0, that is 90 degrees.
    const double f = (b + b) * c;
    const double cosine = f > 0.0 ? std::clamp(((b * b + c * c) - d * d) / f, -1.0, 1.0) : 1.0;
    double value = cosine;
    if (o.geometry != MbtrGeometry::cosine)
        value = f > 0.0 ? mbtr_angle_degrees(cosine, u, v) : std::acos(cosine) * 180.0 / kPi;
    mbtr_add_gaussian(block, value, w, o);
}

void mbtr_normalize(double* row, std::int64_t C, const MbtrOptions& o, std::int64_t atom_count,
                    const std::vector<std::int64_t>& counts, double volume) {
    switch (o.normalization) {
        case MbtrNormalization::l2: {
            double sum = 0.0;
            for (std::int64_t c = 0; c < C; ++c) sum = sum + row[c] * row[c];
            const double norm = std::sqrt(sum);
            // An all-zero row is left as it is rather than divided by 0.
            if (norm > 0.0)
                for (std::int64_t c = 0; c < C; ++c) row[c] = row[c] / norm;
            return;
        }
        case MbtrNormalization::atom_count:
            if (atom_count > 0) {
                const auto n = static_cast<double>(atom_count);
                for (std::int64_t c = 0; c < C; ++c) row[c] = row[c] / n;
            }
            return;
        case MbtrNormalization::cell_volume:
            break;
        default:
            return;
    }
    // Block (i, j) is multiplied by volume / (4 pi ni nj), using ni ni / 2 when i == j. For
    // example, ni = 2 with i == j gives volume / (8 pi).
    if (counts.empty() || o.geometry == MbtrGeometry::atomic_number) return;
    const auto s = static_cast<std::int64_t>(counts.size());
    const std::int32_t n = o.grid_n;
    if (o.geometry == MbtrGeometry::distance || o.geometry == MbtrGeometry::inverse_distance) {
        for (std::int64_t i = 0; i < s; ++i)
            for (std::int64_t j = i; j < s; ++j) {
                const double ni = static_cast<double>(counts[i]);
                const double e = i == j ? ni * 0.5 : static_cast<double>(counts[j]);
                const double ed = e * ni;
                if (ed > 0.0)
                    scale_block(row + mbtr_pair_block(i, j, s) * n, n, volume / ((ed * 4.0) * kPi));
            }
        return;
    }
    // Angle blocks sit at c * pairs + the pair block (i, k), and each is multiplied by volume /
    // (nc ni nk).
    const std::int64_t pairs = s * (s + 1) / 2;
    for (std::int64_t i = 0; i < s; ++i)
        for (std::int64_t c = 0; c < s; ++c)
            for (std::int64_t k = i; k < s; ++k) {
                const double e = static_cast<double>(counts[c]) * static_cast<double>(counts[i]) *
                                 static_cast<double>(counts[k]);
                if (e > 0.0)
                    scale_block(row + (c * pairs + mbtr_pair_block(i, k, s)) * n, n, volume / e);
            }
}

}  // namespace korvane
