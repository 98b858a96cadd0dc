#include "functions/ead/ead_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/cancel_poll.hpp"
#include "core/constants.hpp"
#include "core/global_batch.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"
#include "functions/ead/ead_moments.hpp"

namespace korvane {

namespace {

// One thread's values for the atom it is working on.
struct EadScratch {
    std::vector<double> moments;  // u(m, e, r) at (m E + e) R + r
    std::vector<double> radial;   // exp(-eta_e (d - rs_r)^2) of one neighbour
    std::vector<double> powers;   // x^l, then y^l, then z^l, l = 0 .. L
};

using EadThread = RowWorker<EadScratch>;

double power(double x, std::int32_t l) {
    return l == 2 ? x * x : std::pow(x, static_cast<double>(l));
}

// Marks a column whose value is taken from the scaled moments below.
constexpr double kRedo = std::numeric_limits<double>::quiet_NaN();

// Accumulates into u, for one neighbour with vector (x, y, z), atomic number
// Z and cutoff factor fc, u(m, e, r) += ((radial(e, r) A_m) Z) fc over the
// moments m, with A_m = (y^ly x^lx) z^lz / factor[m].
void add_neighbour_moments(const std::vector<EadMoment>& moments, const double* factor, double x,
                           double y, double z, double Z, double fc, std::int64_t L,
                           std::int64_t ER, EadScratch& w) {
    double* px = w.powers.data();
    double* py = px + (L + 1);
    double* pz = py + (L + 1);
    for (std::int32_t l = 0; l <= L; ++l) {
        px[l] = power(x, l);
        py[l] = power(y, l);
        pz[l] = power(z, l);
    }
    double* u = w.moments.data();
    for (std::size_t m = 0; m < moments.size(); ++m) {
        const EadMoment& q = moments[m];
        const double A = ((py[q.ly] * px[q.lx]) * pz[q.lz]) / factor[m];
        double* um = u + static_cast<std::int64_t>(m) * ER;
        for (std::int64_t er = 0; er < ER; ++er)
            um[er] = ((w.radial[er] * A) * Z) * fc + um[er];
    }
}

}  // namespace

void compute_ead_descriptor(const StructureBatch& batch, const EadOptions& o, double* out,
                            ComputeControl* control) {
    validate_global_batch(batch);
    validate_ead_options(o);
    const EadSizes sizes = ead_sizes(o);
    const std::int64_t C = sizes.columns;

    throw_if_cancelled(control);
    if (control != nullptr) control->reset(batch.n_structures);
    // Everything below runs after the reset, so a cancel from now on is seen.
    // An atom of a structure writes every column of its row, so only a batch
    // without structures has rows to clear.
    ComputeControl no_control;
    ComputeControl& token = control != nullptr ? *control : no_control;
    check_neighbor_cutoff(o.cutoff);
    if (batch.n_structures == 0) zero_result(out, batch.n_atoms * C, 0, &token);

    const std::vector<EadMoment> moments = build_ead_moments(o.max_degree);

    const auto E = static_cast<std::int64_t>(o.eta.size());
    const auto R = static_cast<std::int64_t>(o.rs.size());
    const std::int64_t L = o.max_degree;
    const auto M = static_cast<std::int64_t>(moments.size());
    std::vector<double> norm(static_cast<std::size_t>(M));
    for (std::int64_t m = 0; m < M; ++m) {
        const EadMoment& q = moments[m];
        norm[m] = std::sqrt((std::tgamma(q.ly + 1.0) * std::tgamma(q.lx + 1.0)) *
                            std::tgamma(q.lz + 1.0));
    }
    std::vector<double> column_scale(static_cast<std::size_t>(L + 1)),
        column_divisor(static_cast<std::size_t>(L + 1));
    // Columns whose cutoff^(2k) is a normal number; the others take the scaled path.
    std::vector<char> divisor_normal(static_cast<std::size_t>(L + 1));
    for (std::int64_t k = 0; k <= L; ++k) {
        column_scale[k] = std::tgamma(static_cast<double>(k) + 1.0);
        column_divisor[k] = std::pow(o.cutoff, static_cast<double>(2 * k));
        divisor_normal[k] = std::isnormal(column_divisor[k]);
    }
    // The scaled path, where k! sum or cutoff^(2k) leaves the double range: with
    // x' = x / cutoff and w_m the moments of A'_m = (y'^ly x'^lx) z'^lz
    // sqrt(L! / (lx! ly! lz!)) (|A'_m| <= 1), W_L = sum over degree L of w_m^2,
    // column k is c_k = (c_{k-1} / cutoff) (k / cutoff) + W_k, c_0 = W_0.
    std::vector<double> scaled_factor(static_cast<std::size_t>(M));
    for (std::int64_t m = 0; m < M; ++m)
        scaled_factor[m] =
            norm[m] / std::sqrt(std::tgamma(static_cast<double>(moments[m].degree) + 1.0));
    std::vector<double> step_factor(static_cast<std::size_t>(L + 1));
    for (std::int64_t k = 0; k <= L; ++k) step_factor[k] = static_cast<double>(k) / o.cutoff;

    const EadScratch sized{std::vector<double>(static_cast<std::size_t>(sizes.scratch)),
                           std::vector<double>(static_cast<std::size_t>(E * R)),
                           std::vector<double>(static_cast<std::size_t>(3 * (L + 1)))};
    // Each structure is checked and its search set up as the structure starts;
    // each atom then reads its own row. A lone structure's atoms run on every
    // thread; several structures run one per thread. A structure is counted
    // when all its atoms ran; one that meets a cancel is not.
    run_structures(
        batch, 0, &token, StructureCount::kCompleted, EadThread{sized, NeighborList{}},
        [&](const StructureStep& step, PerThread<EadThread>&) {
            return structure_search(step, o.cutoff, &token);
        },
        [&](const StructureSearch& search, EadThread& own, const StructureStep& step,
            std::int64_t t) {
            search.row(t, true, own.row, &token);
            const NeighborList& list = own.row;
            const StructureBatch& view = *step.view;
            const std::int64_t begin = step.first_atom;
            EadScratch& w = own.kernel;
            std::vector<double>& u = w.moments;
            std::fill(u.begin(), u.end(), 0.0);
            // The neighbours used, each as (x, y, z, Z, fc) with the radial terms
            // in w.radial, for every one of them in turn.
            auto each_neighbour = [&](auto&& use) {
                // An atom of a tiny cell has millions of neighbours: they poll.
                CancelPoll poll(&token);
                for (std::int64_t p = list.row_offsets[t]; p < list.row_offsets[t + 1]; ++p) {
                    poll.step();
                    const std::int32_t j = list.neighbors[p];
                    if (is_self_entry(list, t, p)) continue;
                    const double d = std::sqrt(std::max(list.squared_distances[p], 0.0));
                    if (!(d > 0.0 && d < o.cutoff)) continue;
                    const double Z = static_cast<double>(view.numbers[j]);
                    const double fc = (std::cos(d * kPi / o.cutoff) + 1.0) * 0.5;
                    for (std::int64_t e = 0; e < E; ++e)
                        for (std::int64_t r = 0; r < R; ++r) {
                            const double sr = d - o.rs[r];
                            w.radial[e * R + r] = std::exp((-o.eta[e] * sr) * sr);
                        }
                    use(list.vectors.data() + 3 * p, Z, fc);
                }
            };
            each_neighbour([&](const double* v, double Z, double fc) {
                add_neighbour_moments(moments, norm.data(), v[0], v[1], v[2], Z, fc, L, E * R, w);
            });
            // Degrees are cumulative: the running sum over the moments in list
            // order is written out at the last moment of each degree. A column
            // whose k! sum or cutoff^(2k) is not a finite normal number is
            // marked, to be taken from the scaled moments.
            double* row = out + (begin + t) * C;
            bool redo = false;
            for (std::int64_t e = 0; e < E; ++e)
                for (std::int64_t r = 0; r < R; ++r) {
                    double sum = 0.0;
                    for (std::int64_t m = 0; m < M; ++m) {
                        const double v = u[(m * E + e) * R + r];
                        sum = sum + v * v;
                        const std::int32_t k = moments[m].degree;
                        if (m + 1 == M || moments[m + 1].degree != k) {
                            const double scaled = column_scale[k] * sum;
                            const bool exact = divisor_normal[k] && std::isfinite(scaled);
                            row[(k * E + e) * R + r] = exact ? scaled / column_divisor[k] : kRedo;
                            redo = redo || !exact;
                        }
                    }
                }
            if (!redo) return;
            std::fill(u.begin(), u.end(), 0.0);
            each_neighbour([&](const double* v, double Z, double fc) {
                add_neighbour_moments(moments, scaled_factor.data(), v[0] / o.cutoff,
                                      v[1] / o.cutoff, v[2] / o.cutoff, Z, fc, L, E * R, w);
            });
            for (std::int64_t e = 0; e < E; ++e)
                for (std::int64_t r = 0; r < R; ++r) {
                    double c = 0.0, degree_sum = 0.0;
                    for (std::int64_t m = 0; m < M; ++m) {
                        const double v = u[(m * E + e) * R + r];
                        degree_sum = degree_sum + v * v;
                        const std::int32_t k = moments[m].degree;
                        if (m + 1 == M || moments[m + 1].degree != k) {
                            // c > 0 keeps 0 * inf (k / cutoff beyond the range) out.
                            c = (c > 0.0 ? (c / o.cutoff) * step_factor[k] : 0.0) + degree_sum;
                            degree_sum = 0.0;
                            double& value = row[(k * E + e) * R + r];
                            if (std::isnan(value)) value = c;
                        }
                    }
                }
        },
        NoStructureEnd{});
}

}  // namespace korvane
