// MLIP-4 JSON reader: the tree it builds, the byte positions of its errors,
// the nesting bound, locale independence and the accessors.

#include <clocale>
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"
#include "mtp/mlip4/mlip4_json_text.hpp"

namespace {

using korvane::JsonReader;
using korvane::JsonValue;

using korvane::testing::parse_json_text;

JsonValue parse(const std::string& text) { return parse_json_text(text); }

// Returns the invalid_argument message or "no error"; any other exception type escapes.
std::string parse_error(const std::string& text) {
    try {
        parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

// The same for any callable, so each accessor call can be checked in place.
template <class F>
std::string accessor_error(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(Mlip4Json, BuildsTree) {
    // Whitespace around the value is skipped, and the key "b" appears twice, so three members
    // remain.
    const JsonValue v = parse(" {\"b\": [1, -2.5e1, true, false, null], \"a\": \"x\\ty\",\n"
                              "\"b\": 7, \"c\": {}} ");
    ASSERT_EQ(v.kind, JsonValue::Object);
    ASSERT_EQ(v.members.size(), 3u);
    const JsonValue& b = v.members.at("b");  // the first of a repeated key wins
    ASSERT_EQ(b.kind, JsonValue::Array);
    ASSERT_EQ(b.items.size(), 5u);
    EXPECT_EQ(b.items[0].number_value, 1.0);
    // -2.5e1 reads as -25.
    EXPECT_EQ(b.items[1].number_value, -25.0);
    EXPECT_TRUE(b.items[2].boolean_value);
    EXPECT_EQ(b.items[3].kind, JsonValue::Boolean);
    EXPECT_FALSE(b.items[3].boolean_value);
    EXPECT_EQ(b.items[4].kind, JsonValue::Null);
    EXPECT_EQ(v.members.at("a").string_value, "x\ty");
    EXPECT_EQ(v.members.at("c").kind, JsonValue::Object);
    EXPECT_TRUE(v.members.at("c").members.empty());
}

TEST(Mlip4Json, StringsAndEscapes) {
    // Every single-character escape is decoded, "\/" included.
    EXPECT_EQ(parse("\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"").string_value, "\"/\\\b\f\n\r\t");
    EXPECT_EQ(parse("\"a\\uZZ!9b\"").string_value, "a?b");
    // A raw newline inside a string is kept rather than refused.
    EXPECT_EQ(parse("\"raw\nline\"").string_value, "raw\nline");
}

TEST(Mlip4Json, NumberForms) {
    // Looser than strict JSON: a trailing or leading dot, a plus sign and leading zeros all read
    // as numbers.
    EXPECT_EQ(parse("1.").number_value, 1.0);
    EXPECT_EQ(parse(".5").number_value, 0.5);
    EXPECT_EQ(parse("+7").number_value, 7.0);
    EXPECT_EQ(parse("007").number_value, 7.0);
    EXPECT_EQ(parse("1e308").number_value, 1e308);
    const double neg_zero = parse("-0").number_value;
    // -0 equals 0.0 under ==, so the sign bit is checked separately.
    EXPECT_EQ(neg_zero, 0.0);
    EXPECT_TRUE(std::signbit(neg_zero));
}

struct ErrorCase {
    const char* text;
    const char* message;
};

class Mlip4JsonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Mlip4JsonErrors, ReportsBytePosition) {
    EXPECT_EQ(parse_error(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mlip4JsonErrors,
    ::testing::Values(
        ErrorCase{"", "invalid MLIP-4 JSON at byte 0: unexpected end of input"},
        ErrorCase{" \t\r\n", "invalid MLIP-4 JSON at byte 4: unexpected end of input"},
        ErrorCase{"1 2", "invalid MLIP-4 JSON at byte 2: trailing characters"},
        ErrorCase{"[1,]", "invalid MLIP-4 JSON at byte 3: expected a number"},
        ErrorCase{"[1 2]", "invalid MLIP-4 JSON at byte 3: expected ','"},
        ErrorCase{"{\"a\" 1}", "invalid MLIP-4 JSON at byte 5: expected ':'"},
        ErrorCase{"{a:1}", "invalid MLIP-4 JSON at byte 1: expected '\"'"},
        ErrorCase{"[1", "invalid MLIP-4 JSON at byte 2: expected ','"},
        ErrorCase{"tru", "invalid MLIP-4 JSON at byte 0: invalid literal"},
        ErrorCase{"truex", "invalid MLIP-4 JSON at byte 4: trailing characters"},
        ErrorCase{"NaN", "invalid MLIP-4 JSON at byte 0: expected a number"},
        ErrorCase{" Infinity", "invalid MLIP-4 JSON at byte 1: expected a number"},
        ErrorCase{"-", "invalid MLIP-4 JSON at byte 1: invalid number"},
        ErrorCase{".", "invalid MLIP-4 JSON at byte 1: invalid number"},
        ErrorCase{"1e", "invalid MLIP-4 JSON at byte 2: invalid number"},
        ErrorCase{"[e5]", "invalid MLIP-4 JSON at byte 3: invalid number"},
        ErrorCase{"1e309", "invalid MLIP-4 JSON at byte 5: invalid number"},
        ErrorCase{"\"abc", "invalid MLIP-4 JSON at byte 4: unterminated string"},
        ErrorCase{"\"abc\\", "invalid MLIP-4 JSON at byte 5: unterminated string escape"},
        ErrorCase{"\"\\u12", "invalid MLIP-4 JSON at byte 3: short unicode escape"},
        ErrorCase{"\"\\q\"", "invalid MLIP-4 JSON at byte 3: invalid string escape"},
        ErrorCase{"\xEF\xBB\xBF{}", "invalid MLIP-4 JSON at byte 0: expected a number"},
        ErrorCase{"\f{}", "invalid MLIP-4 JSON at byte 0: expected a number"}));

TEST(Mlip4Json, NestingBound) {
    // kJsonMaxDepth nested arrays parse; one more fails at the extra '[', which sits at byte limit
    // because all brackets open first.
    const int limit = korvane::kJsonMaxDepth;
    std::string ok(static_cast<std::size_t>(limit), '[');
    ok += std::string(static_cast<std::size_t>(limit), ']');
    EXPECT_EQ(parse(ok).kind, JsonValue::Array);
    std::string deep(static_cast<std::size_t>(limit + 1), '[');
    deep += std::string(static_cast<std::size_t>(limit + 1), ']');
    EXPECT_EQ(parse_error(deep), "invalid MLIP-4 JSON at byte " + std::to_string(limit) +
                                     ": nesting is too deep");
}

TEST(Mlip4Json, DeepTreeIsFreedWithoutRecursion) {
    // A chain far deeper than the parser allows, built by hand: its release
    // must not take one stack frame per level.
    JsonValue root;
    root.kind = JsonValue::Array;
    JsonValue* cur = &root;
    // Each pass appends one array item, and every other pass adds an object whose member holds the
    // next array, so freeing must walk both items and members.
    for (int i = 0; i < 1000000; ++i) {
        cur->items.emplace_back();
        cur = &cur->items.back();
        cur->kind = i % 2 ? JsonValue::Array : JsonValue::Object;
        if (cur->kind == JsonValue::Object) {
            cur->members.emplace("k", JsonValue());
            cur = &cur->members.begin()->second;
            cur->kind = JsonValue::Array;
        }
    }
    // The test passes once root is destroyed at the end of this scope.
    SUCCEED();
}

TEST(Mlip4Json, NumbersIgnoreGlobalLocale) {
    // If neither comma-decimal locale exists the checks still run under the current locale.
    const char* chosen = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (!chosen) chosen = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    EXPECT_EQ(parse("2.5").number_value, 2.5);
    // The comma ends the number at byte 1 whatever the locale.
    EXPECT_EQ(parse_error("2,5"), "invalid MLIP-4 JSON at byte 1: trailing characters");
    // Reached even when an expectation above failed, since EXPECT does not return.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Mlip4Json, Accessors) {
    const JsonValue v = parse("{\"n\": 3.0, \"h\": 2.5, \"big\": 2147483648, \"min\": -2147483648,"
                              " \"t\": true, \"s\": \"w\", \"a\": [1]}");
    // json_int accepts 3.0 and exactly -2147483648, but refuses 2.5 and 2147483648 as not integers
    // and true as not a number.
    EXPECT_EQ(korvane::json_int(v.members.at("n")), 3);
    EXPECT_EQ(korvane::json_int(v.members.at("min")), -2147483647 - 1);
    EXPECT_EQ(korvane::json_string(v.members.at("s")), "w");
    EXPECT_TRUE(korvane::json_bool(v.members.at("t")));
    EXPECT_EQ(korvane::json_number(korvane::json_element(v.members.at("a"), 0)), 1.0);
    EXPECT_EQ(accessor_error([&] { korvane::json_int(v.members.at("h")); }),
              "MLIP-4 JSON value is not an integer");
    EXPECT_EQ(accessor_error([&] { korvane::json_int(v.members.at("big")); }),
              "MLIP-4 JSON value is not an integer");
    EXPECT_EQ(accessor_error([&] { korvane::json_int(v.members.at("t")); }),
              "MLIP-4 JSON value is not a finite number");
    EXPECT_EQ(accessor_error([&] { korvane::json_string(v.members.at("n")); }),
              "MLIP-4 JSON value is not a string");
    EXPECT_EQ(accessor_error([&] { korvane::json_bool(v.members.at("n")); }),
              "MLIP-4 JSON value is not a boolean");
    // json_member on an array and json_element on an object fail as a missing key and an index
    // past the end do.
    EXPECT_EQ(accessor_error([&] { korvane::json_member(v, "zz"); }),
              "MLIP-4 JSON is missing key 'zz'");
    EXPECT_EQ(accessor_error([&] { korvane::json_member(v.members.at("a"), "n"); }),
              "MLIP-4 JSON is missing key 'n'");
    EXPECT_EQ(accessor_error([&] { korvane::json_element(v, 0); }),
              "MLIP-4 JSON array index is out of range");
    EXPECT_EQ(accessor_error([&] { korvane::json_element(v.members.at("a"), 1); }),
              "MLIP-4 JSON array index is out of range");
}

}  // namespace
