/*
 * Parses MLIP-4 potential text into a tree of JsonValue records by recursive descent over a
 * JsonReader. Each parse helper starts at the reader's position and leaves it just past the value
 * it read, so containers call them in sequence, with expect_char between them. parse_json_document
 * is the entry point, and it requires that only blanks follow the root value. Syntax errors throw
 * invalid_argument carrying the byte offset where they were found. The accessors at the end check
 * the kind and range of an already parsed tree and throw with their own messages.
 */
#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <stdlib.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvane {

JsonValue::~JsonValue() {
    // Moves the children of every container onto one work list, so each value
    // destroyed afterwards has no children left and the recursion is one level.
    if (items.empty() && members.empty()) return;
    std::vector<JsonValue> pending;
    auto take = [&pending](JsonValue& v) {
        for (JsonValue& item : v.items) pending.push_back(std::move(item));
        v.items.clear();
        for (auto& member : v.members) pending.push_back(std::move(member.second));
        v.members.clear();
    };
    take(*this);
    while (!pending.empty()) {
        // The value is moved out before pop_back, so the push_backs inside take, which may
        // reallocate pending, never touch a reference into it; when last goes out of scope its
        // containers are already empty.
        JsonValue last = std::move(pending.back());
        pending.pop_back();
        take(last);
    }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void throw_json_error(const JsonReader& reader, const std::string& message) {
    throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(reader.position) +
                                ": " + message);
}

bool at_end(const JsonReader& r) { return r.position >= r.text.size(); }
// No bounds check is made here: every caller tests at_end or compares position with the size
// first.
char peek(const JsonReader& r) { return r.text[static_cast<std::size_t>(r.position)]; }

void skip_blanks(JsonReader& r) {
    while (!at_end(r) && is_blank(peek(r))) ++r.position;
}

// Blanks are skipped before the test, so whitespace may come before any punctuation the parser
// expects.
bool consume_char(JsonReader& r, char c) {
    skip_blanks(r);
    if (!at_end(r) && peek(r) == c) {
        ++r.position;
        return true;
    }
    return false;
}

void expect_char(JsonReader& r, char c) {
    if (!consume_char(r, c)) throw_json_error(r, std::string("expected '") + c + "'");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Converts a NUL-terminated copy of the scanned token with strtod in the "C"
// locale: a global locale with a decimal comma must not change what a file
// means. Returns the number of bytes the conversion consumed.
std::size_t convert_number(const std::string& token, double& value) {
    const char* begin = token.c_str();
    char* end = nullptr;
    // The locale is created on the first call and kept for the rest of the process; if newlocale
    // fails it is null, and strtod runs in whatever locale is current.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (c_locale != static_cast<locale_t>(0))
        value = strtod_l(begin, &end, c_locale);
    else
        value = std::strtod(begin, &end);
    // A count shorter than the token means the scan accepted text that strtod does not: for '1e',
    // strtod stops after '1' and returns 1 of 2 bytes, and the caller rejects it.
    return static_cast<std::size_t>(end - begin);
}

JsonValue parse_json_value(JsonReader& r, int depth);

JsonValue parse_json_string(JsonReader& r) {
    expect_char(r, '"');
    JsonValue out;
    out.kind = JsonValue::String;
    std::string& s = out.string_value;
    const std::uint64_t n = r.text.size();
    for (;;) {
        if (r.position >= n) {
            r.position = n;
            throw_json_error(r, "unterminated string");
        }
        const char c = peek(r);
        ++r.position;
        if (c == '"') return out;
        if (c != '\\') {
            // Every other byte is copied unchanged, control characters and non-ASCII bytes
            // included.
            s += c;
            continue;
        }
        if (r.position >= n) throw_json_error(r, "unterminated string escape");
        const char e = peek(r);
        ++r.position;
        switch (e) {
            case '"': s += '"'; break;
            case '/': s += '/'; break;
            case '\\': s += '\\'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u':
                // The four characters are skipped without checking that they are hex digits.
                if (n - r.position < 4) throw_json_error(r, "short unicode escape");
                r.position += 4;
                s += '?';
                break;
            default: throw_json_error(r, "invalid string escape");
        }
    }
}

JsonValue parse_json_literal(JsonReader& r, const char* literal) {
    const std::size_t len = std::strlen(literal);
    // compare with fewer than len bytes left reports a difference, so a literal cut off by the end
    // of the text throws here; the caller has already checked that position lies inside the text.
    if (r.text.compare(static_cast<std::size_t>(r.position), len, literal) != 0)
        throw_json_error(r, "invalid literal");
    r.position += len;
    JsonValue out;
    // Only true, false and null are passed in, so the first letter picks the result; null keeps
    // the default Null kind.
    if (literal[0] == 'n') return out;
    out.kind = JsonValue::Boolean;
    out.boolean_value = literal[0] == 't';
    return out;
}

JsonValue parse_json_number(JsonReader& r) {
    const std::uint64_t start = r.position;
    const std::uint64_t n = r.text.size();
    std::uint64_t p = start;
    auto at = [&](std::uint64_t q) { return r.text[static_cast<std::size_t>(q)]; };
    if (p < n && (at(p) == '-' || at(p) == '+')) ++p;
    while (p < n && is_digit(at(p))) ++p;
    if (p < n && at(p) == '.') {
        ++p;
        while (p < n && is_digit(at(p))) ++p;
    }
    if (p < n && (at(p) == 'e' || at(p) == 'E')) {
        ++p;
        if (p < n && (at(p) == '-' || at(p) == '+')) ++p;
        while (p < n && is_digit(at(p))) ++p;
    }
    // Only an empty scan fails here; tokens such as '.' or '-' pass the scan and are rejected by
    // the conversion check below.
    if (p == start) throw_json_error(r, "expected a number");
    // Position moves past the token before conversion, so an invalid number is reported at the
    // byte just after it.
    r.position = p;
    const std::string token = r.text.substr(static_cast<std::size_t>(start),
                                            static_cast<std::size_t>(p - start));
    JsonValue out;
    double value = 0.0;
    const std::size_t used = convert_number(token, value);
    // isfinite rejects overflow: strtod turns '1e999' into infinity, which would otherwise be
    // stored.
    if (used == 0 || used != token.size() || !std::isfinite(value))
        throw_json_error(r, "invalid number");
    out.kind = JsonValue::Number;
    out.number_value = value;
    return out;
}

JsonValue parse_json_value(JsonReader& r, int depth) {
    skip_blanks(r);
    if (at_end(r)) throw_json_error(r, "unexpected end of input");
    const char c = peek(r);
    if (c == '"') return parse_json_string(r);
    if (c == '[' || c == '{') {
        // The root sits at depth 0, so 256 nested containers are accepted and the 257th throws;
        // this bounds the recursion of this function.
        if (depth >= kJsonMaxDepth) throw_json_error(r, "nesting is too deep");
    }
    if (c == '[') {
        ++r.position;
        JsonValue out;
        out.kind = JsonValue::Array;
        skip_blanks(r);
        if (!at_end(r) && peek(r) == ']') {
            ++r.position;
            return out;
        }
        for (;;) {
            out.items.push_back(parse_json_value(r, depth + 1));
            skip_blanks(r);
            if (!at_end(r) && peek(r) == ']') {
                ++r.position;
                return out;
            }
            // A trailing comma such as [1,] reaches parse_json_value at ']', which falls through
            // to the number scan and throws 'expected a number'.
            expect_char(r, ',');
        }
    }
    if (c == '{') {
        ++r.position;
        JsonValue out;
        out.kind = JsonValue::Object;
        skip_blanks(r);
        if (!at_end(r) && peek(r) == '}') {
            ++r.position;
            return out;
        }
        for (;;) {
            // Keys must be strings: parse_json_string throws expected '"' on anything else.
            JsonValue key = parse_json_string(r);
            expect_char(r, ':');
            JsonValue member = parse_json_value(r, depth + 1);
            out.members.emplace(std::move(key.string_value), std::move(member));
            skip_blanks(r);
            if (!at_end(r) && peek(r) == '}') {
                ++r.position;
                return out;
            }
            expect_char(r, ',');
        }
    }
    if (c == 't') return parse_json_literal(r, "true");
    if (c == 'f') return parse_json_literal(r, "false");
    if (c == 'n') return parse_json_literal(r, "null");
    // Any other character ends up here; the scan matches nothing and throws 'expected a number'.
    return parse_json_number(r);
}

}  // namespace

JsonValue parse_json_document(JsonReader& reader) {
    skip_blanks(reader);
    JsonValue root = parse_json_value(reader, 0);
    skip_blanks(reader);
    if (!at_end(reader)) throw_json_error(reader, "trailing characters");
    return root;
}

bool json_has_member(const JsonValue& value, const std::string& key) {
    return value.kind == JsonValue::Object && value.members.count(key) != 0;
}

const JsonValue& json_member(const JsonValue& value, const std::string& key) {
    // find runs before the kind test; a non-object and an absent key both throw the same
    // missing-key message.
    const auto it = value.members.find(key);
    if (value.kind != JsonValue::Object || it == value.members.end())
        throw std::invalid_argument("MLIP-4 JSON is missing key '" + key + "'");
    return it->second;
}

const JsonValue& json_element(const JsonValue& value, std::uint64_t index) {
    if (value.kind != JsonValue::Array || index >= value.items.size())
        throw std::invalid_argument("MLIP-4 JSON array index is out of range");
    return value.items[static_cast<std::size_t>(index)];
}

double json_number(const JsonValue& value) {
    if (value.kind != JsonValue::Number || !std::isfinite(value.number_value))
        throw std::invalid_argument("MLIP-4 JSON value is not a finite number");
    return value.number_value;
}

std::int32_t json_int(const JsonValue& value) {
    const double v = json_number(value);
    // The round test rejects fractions such as 3.5, and the bounds are those of int32, so 1e10
    // fails while -2147483648 passes.
    if (v != std::round(v) || v < -2147483648.0 || v > 2147483647.0)
        throw std::invalid_argument("MLIP-4 JSON value is not an integer");
    return static_cast<std::int32_t>(v);
}

const std::string& json_string(const JsonValue& value) {
    if (value.kind != JsonValue::String)
        throw std::invalid_argument("MLIP-4 JSON value is not a string");
    return value.string_value;
}

bool json_bool(const JsonValue& value) {
    if (value.kind != JsonValue::Boolean)
        throw std::invalid_argument("MLIP-4 JSON value is not a boolean");
    return value.boolean_value;
}

}  // namespace korvane
