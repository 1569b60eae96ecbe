#pragma once
// In-memory JSON values and their text forms.
//
// `Value` is nlohmann's json with std::map objects: keys are kept in ascending byte order and unsigned,
// signed and float numbers stay apart (a 32-bit float is stored as the 64-bit float of exactly the same
// value). Text is written by our own writer so floats print in their shortest round-trip form.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halvorin::json {

using Value = nlohmann::json;

// Shortest text that reads back to the same 64-bit float; integral values keep ".0" ("1.0"), large and
// small magnitudes use an exponent ("1e20", "1.5e-7"). Non-finite values give "null".
std::string format_f64(double v);
// The same for 32-bit floats, shortest as a 32-bit float (0.1f gives "0.1").
std::string format_f32(float v);
// Plain positional form used in error texts ("2.0", "100000000000000000000.0", "0.0000001").
std::string format_f64_plain(double v);

// A JSON string literal with quotes and escapes.
std::string quote(std::string_view s);
// The same, appended to `out`.
void quote_into(std::string& out, std::string_view s);

// Compact text: no white space between tokens.
std::string dump(const Value& v);
// Pretty text: two spaces per level, one member or element per line, ": " after keys, [] and {} inline,
// no trailing newline.
std::string dump_pretty(const Value& v);

}  // namespace halvorin::json
