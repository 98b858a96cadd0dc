// NEP model reader: tokens, numbers, counts and the loaded record.

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/nep/nep_reader.hpp"
#include "support/messages.hpp"

namespace korvane {
namespace {

using testing::message_of;

// The file lives under gtest's TempDir and is overwritten; the temporary ofstream is flushed and
// closed at the end of the statement, so the text is complete before the path is returned.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(NepTokens, CommentsAndWhiteSpace) {
    // Space, tab, vertical tab, form feed and carriage return all separate tokens, and everything
    // from the first # on is dropped.
    EXPECT_EQ(split_nep_line(" l_max\t4 2\v1\f\r # 9 9"),
              (std::vector<std::string>{"l_max", "4", "2", "1"}));
    EXPECT_TRUE(split_nep_line("   # only a comment").empty());
    EXPECT_TRUE(split_nep_line("").empty());
    // A # inside a token also starts a comment, so "a#b" yields only "a".
    EXPECT_EQ(split_nep_line("a#b c"), (std::vector<std::string>{"a"}));
}

TEST(NepTokens, BlankAndCommentLinesAreDropped) {
    // Covers a CRLF line, a line of only blanks, and a final line with no newline, which is kept.
    const std::string path = write_file("nep_tokens.txt", "# head\n\nnep4 1 Si\r\n \t\nlast");
    const auto lines = read_nep_token_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"nep4", "1", "Si"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"last"}));
}

TEST(NepNumbers, IntegersAreRangeChecked) {
    EXPECT_EQ(parse_nep_int("+7", "x"), 7);
    // Written as long long so the literal -2147483648 is not formed by negating an out-of-range
    // int.
    EXPECT_EQ(parse_nep_int("-2147483648", "x"), -2147483648LL);
    EXPECT_EQ(parse_nep_int("2147483647", "x"), 2147483647);
    // Values outside int32 are refused even when they fit 64 bits, and so are empty, fractional,
    // hex, trailing-garbage and double-sign tokens; the message is "invalid <what>: <token>".
    for (const char* bad : {"2147483648", "-2147483649", "4294967297", "9223372036854775808", "",
                            "1.0", "0x10", "5x", "+-1", "-"}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { parse_nep_int(bad, "thing"); }),
                  std::string("invalid thing: ") + bad);
    }
    // A failed conversion leaves errno set; the next one must not see it.
    EXPECT_THROW(parse_nep_int("99999999999999999999", "x"), std::invalid_argument);
    EXPECT_EQ(parse_nep_int("3", "x"), 3);
    // errno is preset to ERANGE; the double parse must still succeed, so it cannot trust a stale
    // errno.
    errno = ERANGE;
    EXPECT_EQ(parse_nep_double("2.5", "x"), 2.5);
}

TEST(NepNumbers, DoublesAgreeWithTheCLibraryInTheCLocale) {
    // The reference result comes from strtod, which follows LC_NUMERIC, so the test requires the C
    // locale.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    const std::vector<std::string> tokens = {
        "5.0", "-0.0", "+1e3", ".5", "5.", "1e-300", "1e-310", "4.9e-324", "1e-400",
        "2.2250738585072014e-308", "2.2250738585072011e-308", "1.7976931348623157e308",
        "1.7976931348623159e308", "1e999", "0x1.8p1", "0X.8p-2", "0x", "inf", "-Infinity", "nan",
        "nan(1)", "1e", "1e+", "e5", "1,5", "1.5.2", "--1", "0.1000000000000000055511151231257827",
        "123456789012345678901234567890", "3.141592653589793238462643383279"};
    for (const std::string& token : tokens) {
        errno = 0;
        char* end = nullptr;
        const double expected = std::strtod(token.c_str(), &end);
        // A token counts as valid only when strtod consumes all of it, reports no ERANGE and gives
        // a finite value; whatever strtod decides for subnormals, hex floats, inf and nan is taken
        // as the rule.
        const bool accepted = end != token.c_str() && end == token.c_str() + token.size() &&
                              errno != ERANGE && std::isfinite(expected);
        if (accepted) {
            const double got = parse_nep_double(token, "value");
            // memcmp compares bits, so -0.0 must come back as -0.0 and not as +0.0.
            EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << token;
        } else {
            EXPECT_THROW(parse_nep_double(token, "value"), std::invalid_argument) << token;
        }
    }
}

// A locale with a decimal comma, built into a private directory when the
// system has the sources for it.
bool use_decimal_comma_locale() {
    const std::string dir = ::testing::TempDir() + "nep_locales";
    // localedef builds the locale inside the temporary directory, and LOCPATH below makes
    // setlocale look there.
    const std::string command = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir +
                                "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return false;
    // The locale counts only if its decimal point really is a comma.
    return std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}

TEST(NepNumbers, ProcessLocaleDoesNotChangeParsing) {
    // The model file is written before the locale changes.
    const std::string path = write_file(
        "nep_locale.txt",
        "nep3 1 Si\ncutoff 5.5 4.25 0 0\nn_max 0 0\nbasis_size 0 0\nl_max 1 0 0\nANN 1 0\n"
        "0.5 0.5 0.5 0.5 0.5\n0.125 0.375 1.5 2.5\n");
    if (!use_decimal_comma_locale()) {
        // The C locale is restored before skipping so later tests still see it.
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no decimal-comma locale available";
    }
    char* end = nullptr;
    std::strtod("5.0", &end);
    // Under the comma locale strtod stops at the '.', which proves the locale took effect.
    const bool locale_active = *end == '.';
    const double value = parse_nep_double("5.0", "x");
    const std::string comma = message_of<std::invalid_argument>([] { parse_nep_double("5,0", "x"); });
    std::shared_ptr<NepModel> model;
    std::string load_error;
    // Load errors are caught rather than allowed to end the test, so the locale is reset before
    // any assertion can return early.
    try {
        model = load_nep_model(path);
    } catch (const std::exception& e) {
        load_error = e.what();
    }
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(locale_active);
    EXPECT_EQ(value, 5.0);
    EXPECT_EQ(comma, "invalid x: 5,0");
    ASSERT_TRUE(model) << load_error;
    EXPECT_EQ(model->radial_cutoff, 5.5);
    EXPECT_EQ(model->angular_cutoff, 4.25);
    EXPECT_EQ(model->descriptor_scale, (std::vector<double>{1.5, 2.5}));
}

TEST(NepCounts, CheckedProducts) {
    // 2^32 * (2^32 - 1) still fits in 64 bits; 2^32 * 2^32 does not and throws "NEP <what> is too
    // large".
    EXPECT_EQ(checked_nep_size(1ULL << 32, (1ULL << 32) - 1, "x"), (1ULL << 32) * ((1ULL << 32) - 1));
    // A zero factor gives 0 even when the other factor is the maximum.
    EXPECT_EQ(checked_nep_size(~0ULL, 0, "x"), 0u);
    EXPECT_EQ(checked_nep_size(~0ULL, 1, "x"), ~0ULL);
    EXPECT_EQ(message_of<std::overflow_error>([] { checked_nep_size(1ULL << 32, 1ULL << 32, "radial basis"); }),
              "NEP radial basis is too large");
    EXPECT_EQ(checked_nep_sum(~0ULL - 1, 1, "x"), ~0ULL);
    // ~0ULL + 1 would wrap to 0, so it throws instead.
    EXPECT_THROW(checked_nep_sum(~0ULL, 1, "x"), std::overflow_error);
}

// Two types (C twice would map to the first), per-type cutoffs, l_max 4 with
// flags "2 1": D = 2 * 6 + 2 = 14 for n_max 1 1.
std::string two_type_model() {
    std::string text =
        "nep4 3 C H C   # repeated carbon\n"
        "cutoff 6 4 5 3.5 4 2 x y\n"
        "n_max 1 1\nbasis_size 1 0\nl_max 4 2 1   # trailing\nANN 1 0\n";
    // network: 1 x (14 + 2) x 3 = 48 values, then the bias
    for (int i = 0; i < 49; ++i) text += "9 ";
    text += "\n";
    // radial: (n, k) with n, k in {0, 1}, then 9 pairs: value 1000 n + 100 k + p
    for (int n = 0; n < 2; ++n)
        for (int k = 0; k < 2; ++k)
            for (int p = 0; p < 9; ++p) text += std::to_string(1000 * n + 100 * k + p) + " ";
    text += "\n";
    // The angular block holds 2 * 9 = 18 values, -(1000 n + p).
    for (int n = 0; n < 2; ++n)
        for (int p = 0; p < 9; ++p) text += std::to_string(-(1000 * n + p)) + " ";
    text += "\n";
    // Fourteen descriptor scales 0.5 to 13.5, one per feature; the two numbers after them are not
    // checked by the test.
    for (int i = 0; i < 14; ++i) text += std::to_string(i) + ".5 ";
    text += "77 78\n";
    return text;
}

TEST(NepModelFile, RecordFields) {
    const auto model = load_nep_model(write_file("nep_two.txt", two_type_model()));
    EXPECT_EQ(model->nep_version, 4);
    EXPECT_EQ(model->type_count, 3);
    // Atomic numbers follow the file order, so carbon appears twice, but the lookup map keeps just
    // two entries, with carbon mapped to its first type, 0.
    EXPECT_EQ(model->species, (std::vector<std::int32_t>{6, 1, 6}));
    EXPECT_EQ(model->type_of_atomic_number.at(6), 0);
    EXPECT_EQ(model->type_of_atomic_number.at(1), 1);
    EXPECT_EQ(model->type_of_atomic_number.size(), 2u);
    EXPECT_EQ(model->angular_flags, (std::array<bool, 6>{true, true, false, false, false, false}));
    EXPECT_EQ(model->angular_block_count, 6);
    EXPECT_EQ(model->feature_count, 14);
    EXPECT_EQ(model->radial_cutoff, 6.0);
    EXPECT_EQ(model->angular_cutoff, 4.0);
    EXPECT_EQ(model->type_radial_cutoffs, (std::vector<double>{6, 5, 4}));
    EXPECT_EQ(model->type_angular_cutoffs, (std::vector<double>{4, 3.5, 2}));
    // Pair cutoffs are symmetric and match the mean of the per-type values: (6 + 5) / 2 = 5.5 and
    // (3.5 + 2) / 2 = 2.75.
    EXPECT_EQ(model->pair_radial_cutoffs[0 * 3 + 1], 5.5);
    EXPECT_EQ(model->pair_radial_cutoffs[1 * 3 + 0], 5.5);
    EXPECT_EQ(model->pair_angular_cutoffs[1 * 3 + 2], 2.75);
    // The raw arrays keep the 36 and 18 values as read, while the arrays below are reordered.
    ASSERT_EQ(model->raw_radial_coefficients.size(), 36u);
    ASSERT_EQ(model->raw_angular_coefficients.size(), 18u);
    for (int p = 0; p < 9; ++p)
        for (int n = 0; n < 2; ++n) {
            for (int k = 0; k < 2; ++k)
                EXPECT_EQ(model->radial_coefficients[(p * 2 + n) * 2 + k], 1000 * n + 100 * k + p);
            EXPECT_EQ(model->angular_coefficients[p * 2 + n], -(1000 * n + p));
        }
    ASSERT_EQ(model->descriptor_scale.size(), 14u);
    EXPECT_EQ(model->descriptor_scale.front(), 0.5);
    EXPECT_EQ(model->descriptor_scale.back(), 13.5);
}

TEST(NepModelFile, OpenFailures) {
    EXPECT_EQ(message_of<std::runtime_error>([] { load_nep_model("/nonexistent/nep.txt"); }),
              "could not open NEP model: /nonexistent/nep.txt");
    const std::string real = write_file("nep_nul.txt", two_type_model());
    // Opening the name up to the NUL would succeed; the path is refused whole.
    const std::string with_nul = real + std::string("\0tail", 5);
    EXPECT_EQ(message_of<std::runtime_error>([&] { load_nep_model(with_nul); }),
              "could not open NEP model: " + real);
}

TEST(NepModelFile, TypeCountBeyondInt32IsRefused) {
    // 4294967297 is 2^32 + 1, so it has to be refused rather than wrapped to 1 type.
    const std::string path = write_file("nep_types.txt", "nep4 4294967297 Si\n");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { load_nep_model(path); }),
              "invalid number of NEP atom types: 4294967297");
}

}  // namespace
}  // namespace korvane
