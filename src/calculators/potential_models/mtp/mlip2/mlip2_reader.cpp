/*
 * Parses an MLIP-2 text potential into an OfficialMtpModel in a single forward pass over a token
 * stream. Mlip2Tokens wraps the stream and the file path, reading words, numbers, single
 * characters and brace lists, and turns every failed read or mismatch into one
 * std::invalid_argument that names the path. read_mlip2_potential walks the fixed sequence of
 * header entries and accepts optional items only at their set places. It then fills the radial
 * coefficients and the three moment tables. Last, check_tables range-checks the tables against
 * counts read earlier, which is why it must run at the end.
 */
#include "calculators/potential_models/mtp/mlip2/mlip2_reader.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/checked.hpp"

namespace korvane {

// Every reader error goes through here, so each message carries the same prefix and the path.
void throw_mlip2_error(const std::string& path, const std::string& message) {
    throw std::invalid_argument("invalid MLIP-2 MTP potential '" + path + "': " + message);
}

namespace {

// Holds references to the caller's stream and path rather than copies, so it must not outlive the
// arguments of read_mlip2_potential; every read goes through operator>> and skips leading
// whitespace first.
class Mlip2Tokens {
public:
    Mlip2Tokens(std::istream& in, const std::string& path) : in_(in), path_(path) {}

    [[noreturn]] void fail(const std::string& message) const { throw_mlip2_error(path_, message); }

    // One blank-delimited word; false at the end of the file.
    bool try_token(std::string& word) { return static_cast<bool>(in_ >> word); }

    std::string read_token(const std::string& label) {
        std::string word;
        if (!try_token(word)) fail("could not read " + label);
        return word;
    }
    // Non-numeric text, a value outside int32 (operator>> sets failbit) and end of file all end in
    // fail with the label.
    std::int32_t read_int(const std::string& label) {
        std::int32_t value = 0;
        if (!(in_ >> value)) fail("could not read " + label);
        return value;
    }
    double read_double(const std::string& label) {
        double value = 0.0;
        if (!(in_ >> value)) fail("could not read " + label);
        return value;
    }
    // Reads one non-blank character; braces and separators are read this way, so blanks around
    // them never matter.
    char read_char(const std::string& label) {
        char c = 0;
        if (!(in_ >> c)) fail("could not read " + label);
        return c;
    }
    // Words are split at whitespace only, so a glued form such as "max_dist=" is one word and
    // fails here.
    void expect_token(const std::string& text) {
        std::string word;
        if (!try_token(word) || word != text) fail("expected '" + text + "'");
    }
    void expect_assignment(const std::string& key) {
        expect_token(key);
        expect_token("=");
    }
    // The next word after an optional item, or `missing` at the end of the file.
    std::string next_word(const std::string& missing) {
        std::string word;
        if (!try_token(word)) fail(missing);
        return word;
    }
    // Drops the rest of the current line, including any value after the word just read; reaching
    // end of file is not an error here.
    void skip_line() {
        std::string rest;
        std::getline(in_, rest);
    }
    bool read_line(std::string& line) { return static_cast<bool>(std::getline(in_, line)); }

    void open_list(const std::string& name) {
        if (read_char(name + " opening brace") != '{') fail("expected opening brace for " + name);
    }
    void close_list(const std::string& name) {
        if (read_char(name + " closing brace") != '}') fail("expected closing brace for " + name);
    }

    // A brace list of n float64 values, appended to `out` as they are read.
    void read_double_array(const std::string& name, std::int64_t n, std::vector<double>& out) {
        read_values(name, n, out);
    }
    // `key = {v, ...}` with n int32 values, appended as they are read.
    void read_int_array(const std::string& key, std::int64_t n, std::vector<std::int32_t>& out) {
        expect_assignment(key);
        read_values(key, n, out);
    }

    // `key = {{a, b, c, d}, ...}` with n rows, appended as they are read.
    void read_int_rows(const std::string& key, std::int64_t n, std::vector<MtpIndexRow>& out) {
        // After the first row, one non-blank character is consumed as the separator, then
        // characters are skipped up to the row's '{'. Inside a row, exactly one non-blank
        // character must sit between the four integers. A 0-row table is just "{}".
        expect_assignment(key);
        open_list(key);
        for (std::int64_t r = 0; r < n; ++r) {
            if (r > 0) read_char(key + " row separator");
            while (read_char(key + " row") != '{') {
            }
            MtpIndexRow row{};
            for (int q = 0; q < 4; ++q) {
                if (q > 0) read_char(key + " separator");
                row[q] = read_int(key + " value");
            }
            if (read_char(key + " row closing brace") != '}')
                fail("expected row closing brace for " + key);
            out.push_back(row);
        }
        close_list(key);
    }

private:
    // A brace list of n values, appended to `out` as they are read.
    template <class T>
    void read_values(const std::string& name, std::int64_t n, std::vector<T>& out) {
        // Any single non-blank character separates values and is not compared to ','; with n = 0
        // only "{}" is read.
        open_list(name);
        for (std::int64_t k = 0; k < n; ++k) {
            if (k > 0) read_char(name + " separator");
            if constexpr (std::is_same_v<T, double>)
                out.push_back(read_double(name + " value"));
            else
                out.push_back(read_int(name + " value"));
        }
        close_list(name);
    }

    std::istream& in_;
    const std::string& path_;
};

// Line 1 or 2: the expected text, optionally followed by a carriage return.
bool line_is(const std::string& line, const std::string& text) {
    return line == text || line == text + "\r";
}

// Blocks must appear in row-major species order, each labelled "i-j". With S = 2 the labels are
// 0-0, 0-1, 1-0, 1-1. Each block holds radial_funcs_count brace lists of radial_basis_size values,
// appended in that order to radial_coeffs.
void read_radial_coefficients(Mlip2Tokens& tokens, OfficialMtpModel& m) {
    const std::int64_t S = m.species_count;
    const std::int64_t size = static_cast<std::int64_t>(m.radial_funcs_count) * m.radial_basis_size;
    // S^2 * P * B values must be addressable by the kernel.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / (S * S);
    if (size > limit) tokens.fail("radial coefficient count is too large");
    for (std::int64_t i = 0; i < S; ++i) {
        for (std::int64_t j = 0; j < S; ++j) {
            const std::string word = tokens.read_token("radial species pair");
            if (word != std::to_string(i) + "-" + std::to_string(j))
                tokens.fail("unexpected radial coefficient block " + word);
            for (std::int32_t mu = 0; mu < m.radial_funcs_count; ++mu)
                tokens.read_double_array("radial coefficients", m.radial_basis_size,
                                         m.radial_coeffs);
        }
    }
}

void check_tables(Mlip2Tokens& tokens, const OfficialMtpModel& m) {
    // Basic rows need a radial index below radial_funcs_count and non-negative powers; times rows
    // need entries 0, 1 and 3 to name moments, and every mapping entry must name a moment.
    for (const MtpIndexRow& row : m.alpha_index_basic)
        if (row[0] < 0 || row[0] >= m.radial_funcs_count || row[1] < 0 || row[2] < 0 || row[3] < 0)
            tokens.fail("alpha_index_basic contains an out-of-range value");
    const auto moment = [&](std::int32_t v) { return v >= 0 && v < m.alpha_moments_count; };
    for (const MtpIndexRow& row : m.alpha_index_times)
        if (!moment(row[0]) || !moment(row[1]) || !moment(row[3]))
            tokens.fail("alpha_index_times contains an out-of-range value");
    for (const std::int32_t v : m.alpha_moment_mapping)
        if (!moment(v)) tokens.fail("alpha_moment_mapping contains an out-of-range value");
    if (!std::isfinite(m.scaling)) tokens.fail("scaling must be finite");
    // The kernel keeps the powers 0..a+b+c of every basic row.
    for (const MtpIndexRow& row : m.alpha_index_basic) {
        const std::optional<std::int32_t> order = try_add(try_add(row[1], row[2]), row[3]);
        // The order must stay below int32 max so that the number of powers, order + 1, still fits
        // an int32.
        if (!order || *order == std::numeric_limits<std::int32_t>::max())
            tokens.fail("alpha_index_basic moment order is too large");
    }
}

}  // namespace

void read_mlip2_potential(std::istream& in, const std::string& path, OfficialMtpModel& m) {
    Mlip2Tokens tokens(in, path);
    std::string line;
    // Both lines are compared whole, so extra spaces reject the file; only a trailing carriage
    // return is tolerated.
    if (!tokens.read_line(line) || !line_is(line, "MTP")) tokens.fail("file is not in MTP format");
    if (!tokens.read_line(line) || !line_is(line, "version = 1.1.0"))
        tokens.fail("only MTP version 1.1.0 is supported");

    // Optional entries are accepted only in this order, potential_name and then scaling, both
    // before species_count; the name's value is read and dropped.
    std::string word = tokens.next_word("missing potential header");
    if (word == "potential_name") {
        tokens.expect_token("=");
        tokens.read_token("potential_name");
        word = tokens.next_word("missing species_count");
    }
    if (word == "scaling") {
        tokens.expect_token("=");
        m.scaling = tokens.read_double("scaling");
        word = tokens.next_word("missing species_count");
    }
    if (word != "species_count") tokens.fail("expected species_count");
    tokens.expect_token("=");
    m.species_count = tokens.read_int("species_count");
    if (m.species_count < 1) tokens.fail("species_count must be positive");
    word = tokens.next_word("missing radial_basis_type");
    // potential_tag is skipped together with the rest of its line, so its value may be empty or
    // contain spaces.
    if (word == "potential_tag") {
        tokens.skip_line();
        word = tokens.next_word("missing radial_basis_type");
    }
    if (word != "radial_basis_type") tokens.fail("expected radial_basis_type");
    tokens.expect_token("=");
    m.radial_basis_type = tokens.read_token("radial_basis_type");
    if (m.radial_basis_type != "RBChebyshev" && m.radial_basis_type != "RBChebyshev_repuls")
        tokens.fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    word = tokens.next_word("missing radial basis parameters");
    // A scaling after radial_basis_type multiplies the header scaling, or the model's initial
    // scaling when the header had none.
    if (word == "scaling") {
        tokens.expect_token("=");
        m.scaling = m.scaling * tokens.read_double("radial basis scaling");
        word = tokens.next_word("missing min_dist");
    }
    if (word != "min_dist") tokens.fail("expected min_dist");
    tokens.expect_token("=");
    m.min_dist = tokens.read_double("min_dist");
    tokens.expect_assignment("max_dist");
    m.max_dist = tokens.read_double("max_dist");
    tokens.expect_assignment("radial_basis_size");
    m.radial_basis_size = tokens.read_int("radial_basis_size");
    // NaN and infinities fail isfinite; the bounds need 0 <= min_dist < max_dist, so min 2.0 with
    // max 2.0 is rejected.
    if (!std::isfinite(m.min_dist) || !std::isfinite(m.max_dist) || m.min_dist < 0.0 ||
        !(m.min_dist < m.max_dist) || m.radial_basis_size < 1)
        tokens.fail("invalid radial basis parameters");
    tokens.expect_assignment("radial_funcs_count");
    m.radial_funcs_count = tokens.read_int("radial_funcs_count");
    if (m.radial_funcs_count < 1) tokens.fail("radial_funcs_count must be positive");
    tokens.expect_token("radial_coeffs");
    read_radial_coefficients(tokens, m);

    tokens.expect_assignment("alpha_moments_count");
    m.alpha_moments_count = tokens.read_int("alpha_moments_count");
    tokens.expect_assignment("alpha_index_basic_count");
    const std::int32_t basic_count = tokens.read_int("alpha_index_basic_count");
    if (m.alpha_moments_count < 1 || basic_count < 1) tokens.fail("alpha counts must be positive");
    // Basic moment j is stored in entry j of the moment list.
    if (basic_count > m.alpha_moments_count)
        tokens.fail("alpha_index_basic_count exceeds alpha_moments_count");
    tokens.read_int_rows("alpha_index_basic", basic_count, m.alpha_index_basic);
    tokens.expect_assignment("alpha_index_times_count");
    const std::int32_t times_count = tokens.read_int("alpha_index_times_count");
    // Zero is allowed; the table is then just "{}".
    if (times_count < 0) tokens.fail("alpha_index_times_count must not be negative");
    tokens.read_int_rows("alpha_index_times", times_count, m.alpha_index_times);
    tokens.expect_assignment("alpha_scalar_moments");
    const std::int32_t scalar_count = tokens.read_int("alpha_scalar_moments");
    if (scalar_count < 1) tokens.fail("alpha_scalar_moments must be positive");
    tokens.read_int_array("alpha_moment_mapping", scalar_count, m.alpha_moment_mapping);
    // Range checks run only here, once every count they compare against has been read.
    check_tables(tokens, m);
}

}  // namespace korvane
