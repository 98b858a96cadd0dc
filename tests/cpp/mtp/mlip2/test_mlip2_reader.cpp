// MLIP-2 reader: fields and layout of a parsed potential, the refusals of
// malformed files, the format choice of the loader, and the radial basis.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip2/mlip2_kernel.hpp"
#include "calculators/potential_models/mtp/mlip2/mlip2_reader.hpp"
#include "calculators/potential_models/mtp/potential_loader.hpp"
#include "support/temp_file.hpp"

namespace {

using korvane::MtpIndexRow;
using korvane::OfficialMtpModel;

// Name given with each in-memory stream; it shows up as 'mem.mtp' in every expected error message.
const char* const kPath = "mem.mtp";

// Two species, three basis functions, two radial functions.
const std::string kGood =
    "MTP\n"
    "version = 1.1.0\n"
    "potential_name = two\n"
    "scaling = 2.0\n"
    "species_count = 2\n"
    "potential_tag = anything { at all\n"
    "radial_basis_type = RBChebyshev_repuls\n"
    "\tscaling = 0.25\n"
    "\tmin_dist = 0.5\n"
    "\tmax_dist = 4.5\n"
    "\tradial_basis_size = 3\n"
    "\tradial_funcs_count = 2\n"
    "\tradial_coeffs\n"
    "\t\t0-0\n\t\t\t{1, 2, 3}\n\t\t\t{4, 5, 6}\n"
    "\t\t0-1\n\t\t\t{7, 8, 9}\n\t\t\t{10, 11, 12}\n"
    "\t\t1-0\n\t\t\t{13, 14, 15}\n\t\t\t{16, 17, 18}\n"
    "\t\t1-1\n\t\t\t{19, 20, 21}\n\t\t\t{22, 23, 24.5e-1}\n"
    "alpha_moments_count = 4\n"
    "alpha_index_basic_count = 3\n"
    "alpha_index_basic = {{0, 0, 0, 0}, {1, 1, 0, 0},\n  {0, 0, 2, 1}}\n"
    "alpha_index_times_count = 1\n"
    "alpha_index_times = {{1, 1, 3, 3}}\n"
    "alpha_scalar_moments = 2\n"
    "alpha_moment_mapping = {3, 0}\n"
    "whatever follows is not read {\n";

// Parses text into a fresh model; failures leave as exceptions, which error_of turns into
// messages.
OfficialMtpModel read(const std::string& text) {
    std::istringstream in(text);
    OfficialMtpModel model;
    korvane::read_mlip2_potential(in, kPath, model);
    return model;
}

// Returns the invalid_argument message, or "no error" on success; other exception types are not
// caught here and so fail the test.
std::string error_of(const std::string& text) {
    try {
        read(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

// Only the first occurrence is replaced. A missing pattern throws logic_error, so a mistyped case
// fails instead of quietly testing the unchanged good text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("test text lacks " + from);
    return text.replace(at, from.size(), to);
}

TEST(Mlip2Reader, ReadsEveryField) {
    const OfficialMtpModel m = read(kGood);
    EXPECT_FALSE(m.is_mlip4);
    EXPECT_EQ(m.species_count, 2);
    // The file scaling 2.0 and the radial basis scaling 0.25 come back as their product, 2.0 *
    // 0.25 = 0.5.
    EXPECT_EQ(m.scaling, 0.5);
    EXPECT_EQ(m.radial_basis_type, "RBChebyshev_repuls");
    EXPECT_EQ(m.min_dist, 0.5);
    EXPECT_EQ(m.max_dist, 4.5);
    EXPECT_EQ(m.radial_basis_size, 3);
    EXPECT_EQ(m.radial_funcs_count, 2);
    EXPECT_EQ(m.alpha_moments_count, 4);
    // 24 = 2 * 2 species pairs * 2 radial functions * 3 basis values.
    ASSERT_EQ(m.radial_coeffs.size(), 24u);
    // ((i * S + j) * P + mu) * B + k
    for (int v = 0; v < 23; ++v) EXPECT_EQ(m.radial_coeffs[v], v + 1.0);
    // ((1 * 2 + 1) * 2 + 1) * 3 + 2 = 23: pair 1-1, second radial function, third basis value.
    EXPECT_EQ(m.radial_coeffs[((1 * 2 + 1) * 2 + 1) * 3 + 2], 2.45);
    // ((0 * 2 + 1) * 2 + 0) * 3 + 0 = 6, the first value of block 0-1, which the file gives as 7.
    EXPECT_EQ(m.radial_coeffs[((0 * 2 + 1) * 2 + 0) * 3 + 0], 7.0);
    const std::vector<MtpIndexRow> basic{{0, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 2, 1}};
    EXPECT_EQ(m.alpha_index_basic, basic);
    EXPECT_EQ(m.alpha_index_times, (std::vector<MtpIndexRow>{{1, 1, 3, 3}}));
    EXPECT_EQ(m.alpha_moment_mapping, (std::vector<std::int32_t>{3, 0}));
    EXPECT_EQ(korvane::mlip2_highest_level(m), 3);
}

TEST(Mlip2Reader, OptionalItemsAndLineEnds) {
    // With both scaling lines gone, the product defaults to 1.0; the name and tag lines are
    // optional too.
    std::string text = replaced(kGood, "potential_name = two\n", "");
    text = replaced(text, "scaling = 2.0\n", "");
    text = replaced(text, "potential_tag = anything { at all\n", "");
    text = replaced(text, "\tscaling = 0.25\n", "");
    const OfficialMtpModel m = read(text);
    EXPECT_EQ(m.scaling, 1.0);
    EXPECT_EQ(m.radial_coeffs.size(), 24u);

    std::string crlf;
    // Every newline becomes CRLF, and the same values are expected back, so no trailing carriage
    // return ends up in a field.
    for (const char c : kGood) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const OfficialMtpModel r = read(crlf);
    EXPECT_EQ(r.scaling, 0.5);
    EXPECT_EQ(r.alpha_moment_mapping, (std::vector<std::int32_t>{3, 0}));

    // A zero times count with empty braces gives an empty list, not an error.
    const OfficialMtpModel empty_times =
        read(replaced(replaced(kGood, "alpha_index_times_count = 1", "alpha_index_times_count = 0"),
                      "{{1, 1, 3, 3}}", "{ }"));
    EXPECT_TRUE(empty_times.alpha_index_times.empty());
}

// One malformed variant of kGood: the first occurrence of from becomes to, and message is the
// expected text after the common prefix.
struct BadCase {
    std::string from;
    std::string to;
    std::string message;
};

// Lets gtest name a failing parameter by its expected message rather than by the struct's raw
// bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << '"' << c.message << '"'; }

class Mlip2ReaderRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(Mlip2ReaderRefuses, WithPrefixedMessage) {
    const BadCase& c = GetParam();
    // Every refusal carries the same prefix, with kPath in quotes.
    EXPECT_EQ(error_of(replaced(kGood, c.from, c.to)),
              std::string("invalid MLIP-2 MTP potential '") + kPath + "': " + c.message);
}

// Each case changes one spot. A tab after MTP, a doubled space after the version's equals sign, or
// 00-1 for 0-1 is enough to refuse, so header text and block labels are matched exactly.
// 99999999999, above 2^31, is reported as unreadable rather than as too large. Cutting "{3, 0}\n"
// to "{3," makes the mapping run into the word "whatever", which is not a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mlip2ReaderRefuses,
    ::testing::Values(
        BadCase{"MTP\n", "MTP\t\n", "file is not in MTP format"},
        BadCase{"version = 1.1.0", "version =  1.1.0", "only MTP version 1.1.0 is supported"},
        BadCase{"scaling = 2.0\n", "scaling = 2.0 potential_name = x\n", "expected species_count"},
        BadCase{"scaling = 2.0", "scaling = x", "could not read scaling"},
        BadCase{"species_count = 2", "species_count = -2", "species_count must be positive"},
        BadCase{"species_count = 2", "species_count = 99999999999", "could not read species_count"},
        BadCase{"radial_basis_type = RBChebyshev_repuls", "radial_basis_type = RBChebyshev_x",
                "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"},
        BadCase{"\tscaling = 0.25", "\tscaling = ,", "could not read radial basis scaling"},
        BadCase{"min_dist = 0.5", "min_dist = 4.5", "invalid radial basis parameters"},
        BadCase{"max_dist = 4.5", "max_dist = nan", "could not read max_dist"},
        BadCase{"max_dist = 4.5", "max_dist=4.5", "expected 'max_dist'"},
        BadCase{"radial_basis_size = 3", "radial_basis_size = x", "could not read radial_basis_size"},
        BadCase{"radial_funcs_count = 2", "radial_funcs_count = -1",
                "radial_funcs_count must be positive"},
        BadCase{"\tradial_coeffs", "\tradial_coefs", "expected 'radial_coeffs'"},
        BadCase{"0-1", "00-1", "unexpected radial coefficient block 00-1"},
        BadCase{"{4, 5, 6}", "{4, 5 6}", "could not read radial coefficients value"},
        BadCase{"{4, 5, 6}", "4, 5, 6}", "expected opening brace for radial coefficients"},
        BadCase{"{4, 5, 6}", "{4, 5, 6]", "expected closing brace for radial coefficients"},
        BadCase{"alpha_moments_count = 4", "alpha_moments_count = -4",
                "alpha counts must be positive"},
        BadCase{"alpha_index_basic_count = 3", "alpha_index_basic_count = 5",
                "alpha_index_basic_count exceeds alpha_moments_count"},
        BadCase{"{1, 1, 0, 0},", "{1, 1, 0, 0 0},", "expected row closing brace for alpha_index_basic"},
        BadCase{"{1, 1, 0, 0},", "{1, 1, 0, x},", "could not read alpha_index_basic value"},
        BadCase{"alpha_index_times_count = 1", "alpha_index_times_count = -3",
                "alpha_index_times_count must not be negative"},
        BadCase{"{{1, 1, 3, 3}}", "{{1, 1, 3, 3}", "expected closing brace for alpha_index_times"},
        BadCase{"alpha_scalar_moments = 2", "alpha_scalar_moments = 0",
                "alpha_scalar_moments must be positive"},
        BadCase{"{3, 0}\n", "{3,", "could not read alpha_moment_mapping value"},
        BadCase{"{0, 0, 2, 1}", "{2, 0, 2, 1}", "alpha_index_basic contains an out-of-range value"},
        BadCase{"{{1, 1, 3, 3}}", "{{1, -1, 9, 3}}",
                "alpha_index_times contains an out-of-range value"},
        BadCase{"{3, 0}", "{4, 0}", "alpha_moment_mapping contains an out-of-range value"},
        BadCase{"{0, 0, 2, 1}", "{0, 2147483647, 0, 0}",
                "alpha_index_basic moment order is too large"},
        BadCase{"{0, 0, 2, 1}", "{0, 2000000000, 200000000, 0}",
                "alpha_index_basic moment order is too large"}));

// Each scaling is finite alone, but 1e300 * 1e300 overflows to infinity, and that product is
// refused.
TEST(Mlip2Reader, ScalingProductMustBeFinite) {
    const std::string text =
        replaced(replaced(kGood, "scaling = 2.0", "scaling = 1e300"), "= 0.25", "= 1e300");
    EXPECT_EQ(error_of(text), "invalid MLIP-2 MTP potential 'mem.mtp': scaling must be finite");
}

TEST(Mlip2Reader, TimesMultiplierIsNotChecked) {
    // Unlike the refused row {{1, -1, 9, 3}}, a lone -7 in the third column passes and is stored
    // as read.
    const OfficialMtpModel m = read(replaced(kGood, "{{1, 1, 3, 3}}", "{{1, 1, -7, 3}}"));
    EXPECT_EQ(m.alpha_index_times[0][2], -7);
}

TEST(Mlip2Reader, TruncatedFilesAreRefused) {
    // Every prefix of the file that ends before the mapping's closing brace.
    const std::size_t end = kGood.find("}\nwhatever");
    for (std::size_t n = 0; n < end; n += 7) {
        const std::string e = error_of(kGood.substr(0, n));
        EXPECT_EQ(e.rfind("invalid MLIP-2 MTP potential 'mem.mtp': ", 0), 0u) << n << ": " << e;
    }
}

TEST(Mlip2Reader, DeclaredCountsDoNotSizeContainers) {
    // A few lines that declare billions of values: refused when the data ends,
    // never by an attempt to allocate for the declared counts.
    EXPECT_EQ(error_of(replaced(kGood, "radial_basis_size = 3", "radial_basis_size = 2000000000")),
              "invalid MLIP-2 MTP potential 'mem.mtp': could not read radial coefficients value");
    // Only two mapping values are present, so the reader fails on the text after the closing
    // brace, long before 2e9 values are reached.
    std::string many = replaced(kGood, "alpha_moments_count = 4", "alpha_moments_count = 2000000000");
    many = replaced(many, "alpha_scalar_moments = 2", "alpha_scalar_moments = 2000000000");
    EXPECT_EQ(error_of(many),
              "invalid MLIP-2 MTP potential 'mem.mtp': could not read alpha_moment_mapping value");
    // (2e9)^2 * 2 * 3 = 2.4e19 is more than any signed 64-bit value (about 9.2e18), so this count
    // is reported as too large rather than as unreadable.
    EXPECT_EQ(error_of(replaced(kGood, "species_count = 2", "species_count = 2000000000")),
              "invalid MLIP-2 MTP potential 'mem.mtp': radial coefficient count is too large");
}

// --- the loader --------------------------------------------------------------

// A potential file named after the running test.
class TempFile : public korvane::testing::TempFile {
public:
    // Writes text to a temporary file through the shared helper, with prefix mtp_loader_ and
    // suffix .txt.
    explicit TempFile(const std::string& text)
        : korvane::testing::TempFile(text, "mtp_loader_", ".txt") {}
};

// Same as error_of, but through the loader, which takes a path instead of a stream.
std::string load_error(const std::string& path) {
    OfficialMtpModel model;
    try {
        korvane::load_official_mtp_model(model, path);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(MtpLoader, ReadsMlip2File) {
    TempFile file(kGood);
    OfficialMtpModel model;
    korvane::load_official_mtp_model(model, file.path());
    EXPECT_EQ(model.species_count, 2);
    EXPECT_EQ(model.alpha_moment_mapping.size(), 2u);
}

TEST(MtpLoader, BlankAndMissingFiles) {
    // Whitespace alone goes to the MLIP-2 reader, which refuses it for lacking the MTP header.
    TempFile blank(" \n\t \n");
    EXPECT_EQ(load_error(blank.path()),
              "invalid MLIP-2 MTP potential '" + blank.path() + "': file is not in MTP format");
    EXPECT_EQ(load_error(blank.path() + ".absent"),
              "invalid MLIP-2 MTP potential '" + blank.path() + ".absent': cannot open file");
    std::string with_nul = blank.path();
    with_nul.push_back('\0');
    // A NUL cannot occur in a file system path, so opening fails; the message writes the NUL as a
    // backslash followed by 0.
    EXPECT_EQ(load_error(with_nul),
              "invalid MLIP-2 MTP potential '" + blank.path() + "\\0': cannot open file");
}

TEST(MtpLoader, JsonFilesGoToTheMlip4Loader) {
    // A { or [ after leading whitespace sends each file to the MLIP-4 JSON loader. Its byte
    // offsets count from the file start, so the two newlines put the end of input at byte 3.
    const std::pair<const char*, const char*> cases[] = {
        {" {\"species_order\": []}", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"},
        {"\n\n[", "invalid MLIP-4 JSON at byte 3: unexpected end of input"},
        {"{", "invalid MLIP-4 JSON at byte 1: expected '\"'"}};
    for (const auto& [text, message] : cases) {
        TempFile file(text);
        EXPECT_EQ(load_error(file.path()), message);
    }
}

// --- radial basis ------------------------------------------------------------

TEST(ChebyshevRadialBasis, RecurrenceThenScale) {
    std::vector<double> out(4);
    korvane::chebyshev_radial_basis(2.0, 1.0, 3.0, 4, 0.5, out.data());
    // a = 0: (r - max)^2 = 1, then 0, -1, 0 before the scale.
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.0, -0.5, 0.0}));
    korvane::chebyshev_radial_basis(1.5, 1.0, 3.0, 3, 2.0, out.data());
    // At r = 1.5 the expected values follow out[1] = a * q0 and out[2] = 2a * out[1] - q0, where
    // q0 = (1.5 - 3)^2 = 2.25, and each is multiplied by the scale 2 at the end.
    const double a = -0.5, q0 = 2.25;
    EXPECT_EQ(out[0], 2.0 * q0);
    EXPECT_EQ(out[1], 2.0 * ((a * -1.5) * -1.5));
    EXPECT_EQ(out[2], 2.0 * ((a + a) * ((a * -1.5) * -1.5) - q0));
    out.assign(4, 7.0);
    korvane::chebyshev_radial_basis(0.0, 1.0, 3.0, 1, 3.0, out.data());
    // With one function only out[0] is written, 3 * (0 - 3)^2 = 27; the 7.0 fill shows that the
    // other slots are left untouched.
    EXPECT_EQ(out, (std::vector<double>{27.0, 7.0, 7.0, 7.0}));
}

}  // namespace
