/*
 * Builds the sparse linear map from one atom's full power spectrum to its output columns, and
 * applies it. Each builder emits (column, source, weight) appends: the identity, the trivial
 * selection, or a recipe that folds radial and species indices. from_appends groups these appends
 * by column behind column_starts offsets, and apply_soapturbo_compression walks that layout once
 * per row.
 */
#include "calculators/atom_centred/soapturbo/soapturbo_compression.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace korvane {

namespace {

struct Append {
    std::int64_t column;
    std::int64_t source;
    double weight;
};

// Groups the appends by column, keeping their order within a column.
SoapTurboCompressionMap from_appends(std::int64_t feature_count, const std::vector<Append>& appends) {
    SoapTurboCompressionMap map;
    map.feature_count = feature_count;
    // A counting sort: each append counts at column + 1, so after the prefix sum column_starts[g]
    // is the first slot of column g. Columns {1, 0, 1} over two columns count [0, 1, 2] and give
    // starts [0, 1, 3].
    map.column_starts.assign(static_cast<std::size_t>(feature_count) + 1, 0);
    for (const Append& e : appends) {
        if (e.column < 0 || e.column >= feature_count)
            throw std::logic_error("internal SOAPTurbo feature layout mismatch");
        ++map.column_starts[static_cast<std::size_t>(e.column) + 1];
    }
    std::partial_sum(map.column_starts.begin(), map.column_starts.end(), map.column_starts.begin());
    // next is each column's fill cursor; walking the appends in order keeps their order within a
    // column, and a column with no appends sums to zero.
    std::vector<std::int64_t> next(map.column_starts.begin(), map.column_starts.end() - 1);
    map.entries.resize(appends.size());
    for (const Append& e : appends) {
        const auto k = static_cast<std::size_t>(next[static_cast<std::size_t>(e.column)]++);
        map.entries[k] = SoapTurboMapEntry{e.source, e.weight};
    }
    return map;
}

std::int64_t radial_count(const SoapTurboOptions& o) {
    std::int64_t n = 0;
    for (const std::int32_t a : o.alpha_max) n += a;
    return n;
}

std::vector<Append> trivial_appends(const SoapTurboOptions& o, std::int64_t& columns) {
    const std::int64_t N = radial_count(o);
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    std::vector<char> is_start(static_cast<std::size_t>(N), 0);
    std::int64_t start = 0;
    for (const std::int32_t a : o.alpha_max) {
        is_start[static_cast<std::size_t>(start)] = 1;
        start += a;
    }
    std::vector<Append> out;
    // src advances over every (i, j, l) of the full spectrum, kept or not, so it stays the
    // spectrum index.
    std::int64_t src = 0;
    columns = 0;
    for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t j = i; j < N; ++j)
            for (std::int64_t l = 0; l < L; ++l, ++src)
                if (is_start[static_cast<std::size_t>(i)] || is_start[static_cast<std::size_t>(j)])
                    out.push_back(Append{columns++, src, 1.0});
    return out;
}

std::vector<Append> recipe_appends(const SoapTurboOptions& o, const std::string& c) {
    // Every species is read with the first species' radial count, so radial index k is species k /
    // a, function k % a.
    const std::int64_t a = o.alpha_max[0];
    const auto A = static_cast<std::int64_t>(o.alpha_max.size());
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    // x rules the radial functions and y the species: '0' collapses the index, '1' keeps it only
    // in the first index of a pair (p), '2' keeps it in both p and q.
    const char x = c[0], y = c[2];
    const std::int64_t dx = x > '0' ? a : 1, ex = x == '2' ? a : 1;
    const std::int64_t dy = y > '0' ? A : 1, ey = y == '2' ? A : 1;
    const std::int64_t m = dx * dy;
    const bool symmetric = x != '1' && y != '1';
    const auto p = [&](std::int64_t k) { return ((k / a) % dy) * dx + (k % a) % dx; };
    const auto q = [&](std::int64_t k) { return ((k / a) % ey) * ex + (k % a) % ex; };

    std::vector<Append> out;
    const std::int64_t n = A * a;
    std::int64_t src = 0;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i; j < n; ++j) {
            const std::int64_t pi = p(i), pj = p(j);
            if (symmetric) {
                const std::int64_t lo = std::min(pi, pj), hi = std::max(pi, pj);
                // Column of the unordered pair (lo, hi) in the upper triangle of an m x m grid,
                // row by row: for m = 3, (1, 1) is 3 and (2, 2) is 5, times L, plus l.
                const std::int64_t base = L * (lo * (2 * m - lo + 1) / 2 + hi - lo);
                const double w = (i != j && pi == pj) ? kSqrt2 : 1.0;
                for (std::int64_t l = 0; l < L; ++l, ++src) out.push_back(Append{base + l, src, w});
                continue;
            }
            const std::int64_t G = pi * ex * ey + q(j);
            const std::int64_t H = pj * ex * ey + q(i);
            for (std::int64_t l = 0; l < L; ++l, ++src) {
                // Only j >= i is visited, so an off-diagonal pair stands for both orders. It goes
                // whole to G with sqrt 2 when both orders share a column, else 1/sqrt 2 to each.
                // With x = '1', y = '0', a = 2 and one species, (0, 1) has G = 0, H = 1 and is
                // split.
                if (i == j) {
                    out.push_back(Append{L * G + l, src, 1.0});
                } else if (H == G) {
                    out.push_back(Append{L * G + l, src, kSqrt2});
                } else {
                    out.push_back(Append{L * G + l, src, kSoapTurboInvSqrt2});
                    out.push_back(Append{L * H + l, src, kSoapTurboInvSqrt2});
                }
            }
        }
    return out;
}

}  // namespace

SoapTurboCompressionMap build_soapturbo_compression_map(const SoapTurboOptions& options,
                                                        const std::string& normalized) {
    const std::int64_t count = soapturbo_feature_count(options);
    // An empty name is the identity: column g reads spectrum entry g with weight 1.
    if (normalized.empty()) {
        SoapTurboCompressionMap map;
        map.feature_count = count;
        map.column_starts.resize(static_cast<std::size_t>(count) + 1);
        std::iota(map.column_starts.begin(), map.column_starts.end(), std::int64_t{0});
        map.entries.resize(static_cast<std::size_t>(count));
        for (std::int64_t g = 0; g < count; ++g)
            map.entries[static_cast<std::size_t>(g)] = SoapTurboMapEntry{g, 1.0};
        return map;
    }
    if (normalized == "trivial") {
        std::int64_t columns = 0;
        const std::vector<Append> appends = trivial_appends(options, columns);
        if (columns != count) throw std::logic_error("internal SOAPTurbo feature layout mismatch");
        return from_appends(count, appends);
    }
    return from_appends(count, recipe_appends(options, normalized));
}

void apply_soapturbo_compression(const SoapTurboCompressionMap& map, const double* spectrum,
                                 double* row) {
    const std::int64_t* starts = map.column_starts.data();
    const SoapTurboMapEntry* entries = map.entries.data();
    for (std::int64_t g = 0; g < map.feature_count; ++g) {
        double sum = 0.0;
        for (std::int64_t e = starts[g]; e < starts[g + 1]; ++e)
            sum += spectrum[entries[e].source] * entries[e].weight;
        row[g] = sum;
    }
}

}  // namespace korvane
