#pragma once
// The message of the exception of type Error that a call throws.

#include <string>

namespace korvane::testing {

// "<no exception>" when f returns normally; other exception types propagate.
template <class Error, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace korvane::testing
