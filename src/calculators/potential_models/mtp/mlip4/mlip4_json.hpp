#pragma once
// The JSON reader of MLIP-4 potential files: the whole text becomes a tree of
// JsonValue records. Close to JSON: a number may carry a leading '+', leading
// zeros, or a bare leading or trailing dot; \u escapes read as one '?'.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

struct JsonValue {
    enum Kind : std::int32_t { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    JsonValue() = default;
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    // Releases deep trees iteratively, without one stack frame per level.
    ~JsonValue();

    std::int32_t kind = Null;
    bool boolean_value = false;
    double number_value = 0.0;
    std::string string_value;
    std::vector<JsonValue> items;                 // arrays, in document order
    std::map<std::string, JsonValue> members;     // objects, by key; first repeat wins
};

// Parser state: the text and the current byte offset into it.
struct JsonReader {
    std::string text;
    std::uint64_t position = 0;
};

// Deepest nesting of arrays and objects the reader accepts.
constexpr int kJsonMaxDepth = 256;

// Parses the whole text as one value. Syntax errors throw invalid_argument
// "invalid MLIP-4 JSON at byte <position>: <reason>".
JsonValue parse_json_document(JsonReader& reader);

// Accessors for the loader; each throws invalid_argument with its own message.
const JsonValue& json_member(const JsonValue& value, const std::string& key);
const JsonValue& json_element(const JsonValue& value, std::uint64_t index);
double json_number(const JsonValue& value);
std::int32_t json_int(const JsonValue& value);
const std::string& json_string(const JsonValue& value);
bool json_bool(const JsonValue& value);

// True when the value is an object holding `key`.
bool json_has_member(const JsonValue& value, const std::string& key);

}  // namespace korvane
