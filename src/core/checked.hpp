#pragma once
// Checked integer arithmetic for sizes and counts taken from options or files.
// The try_ forms return nothing instead of wrapping; the others throw
// `Error(message)`.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace korvane {

// a + b and a * b in T, or nothing when the exact result does not fit. The
// second operand is converted to the type of the first.
template <class T>
std::optional<T> try_add(T a, std::common_type_t<T> b) {
    static_assert(std::is_integral_v<T>);
    T out{};
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <class T>
std::optional<T> try_mul(T a, std::common_type_t<T> b) {
    static_assert(std::is_integral_v<T>);
    T out{};
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// The same on a result that may already have failed, for chained sums and
// products.
template <class T>
std::optional<T> try_add(std::optional<T> a, std::common_type_t<T> b) {
    if (!a) return std::nullopt;
    return try_add(*a, b);
}

template <class T>
std::optional<T> try_mul(std::optional<T> a, std::common_type_t<T> b) {
    if (!a) return std::nullopt;
    return try_mul(*a, b);
}

template <class Error = std::invalid_argument>
std::int64_t checked_add(std::int64_t a, std::int64_t b, const std::string& message) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw Error(message);
    return out;
}

template <class Error = std::invalid_argument>
std::int64_t checked_mul(std::int64_t a, std::int64_t b, const std::string& message) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw Error(message);
    return out;
}

// Converts between integer types, refusing values the target cannot hold.
template <class To, class Error = std::invalid_argument, class From>
To checked_cast(From value, const std::string& message) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    To out{};
    if (__builtin_add_overflow(value, From{0}, &out)) throw Error(message);
    return out;
}

// True when a double lies in the range of To (NaN gives false); tested before
// every double-to-integer conversion of a computed count.
template <class To>
bool fits_integer(double value) {
    static_assert(std::is_integral_v<To>);
    const double lo = static_cast<double>(std::numeric_limits<To>::min());
    const double hi = std::ldexp(1.0, std::numeric_limits<To>::digits);  // max + 1
    return value >= lo && value < hi;
}

}  // namespace korvane
