/*
 * Formats numbers, strings and whole Value trees as JSON text. Floating-point numbers go through
 * shortest, which splits them into sign, digits and a power of ten, and then through layout, which
 * picks plain or exponent form; format_f64_plain shares the first step but never uses an exponent.
 * dump and dump_pretty run the same recursive walk with an indent of 0 or 2, and strings and keys
 * in it are escaped by the routine behind quote and quote_into.
 */
#include <halvorin/json/value.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

namespace halvorin::json {
namespace {

struct Decimal {
  bool negative = false;
  std::string digits;  // shortest significant digits, no leading or trailing zeros (except "0")
  int exponent = 0;    // value = 0.digits... scaled: digits x 10^exponent
};

// Splits a finite number into its Decimal. to_chars without a precision gives the fewest digits
// that read back to the same F, so 0.1f yields one digit as a float but 17 once widened to double.
// Callers must sort out NaN and infinities first, since their text has no exponent for stoi to
// read.
template <class F>
Decimal shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  // 123.456 arrives as 1.23456e+02, which gives digits 123456 and exponent 2 - 6 + 1 = -3.
  const auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp10 = std::stoi(std::string(s.substr(e + 1)));
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // mant is d.ddd x 10^exp10, so digits x 10^(exp10 - (len - 1)).
  d.exponent = exp10 - static_cast<int>(d.digits.size()) + 1;
  return d;
}

// Shortest form with the layout rules of the common round-trip printers: plain decimals for moderate
// magnitudes (always with a fraction), exponent form outside them.
std::string layout(const Decimal& d, int max_int_digits) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  // For 123.456 this is 6 - 3 = 3, so three digits stand before the point; 0.0001 gives 1 - 4 =
  // -3, meaning three zeros right after it.
  const int kk = len + k;  // position of the decimal point relative to the digits
  // The sign is already written, so -0.0 keeps its minus.
  if (d.digits == "0") {
    out += "0.0";
  } else if (k >= 0 && kk <= max_int_digits) {
    // With a limit of 16, 1e15 has kk 16 and is filled up with zeros here, while 1e16 has kk 17
    // and falls through to exponent form.
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (len == 1) {
    out += d.digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(d.digits[0]);
    out.push_back('.');
    out += d.digits.substr(1);
    // The exponent belongs to the first digit, hence one less than kk: 1.5e-7 has digits 15 and kk
    // -6.
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

void escape_into(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs of bytes that need no escape are copied whole: long texts (a pretty report inside a reply) are
  // mostly such runs.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As unsigned, UTF-8 bytes above 0x7f can't compare as negative and be taken for control
    // characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

// level is the depth of v itself: its items go one deeper and the closing bracket returns to
// level. An indent of 0 turns off the line breaks and the space after a colon.
void dump_into(std::string& out, const Value& v, int indent, int level) {
  const auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Value::value_t::null:
    // Discarded and binary values have no JSON form, so both become null.
    case Value::value_t::discarded: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: out += format_f64(v.get<double>()); break;
    case Value::value_t::string: escape_into(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        dump_into(out, e, indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        escape_into(out, k);
        out += indent ? ": " : ":";
        dump_into(out, e, indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string format_f64(double v) {
  // NaN and infinities have no JSON spelling, and shortest can't take them.
  if (!std::isfinite(v)) return "null";
  return layout(shortest(v), 16);
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  return layout(shortest(v), 13);
}

// The NaN and inf spellings here aren't JSON. With no limit on magnitude the text grows with the
// exponent: 1e300 takes over 300 characters.
std::string format_f64_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const Decimal d = shortest(v);
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int kk = len + d.exponent;
  if (d.digits == "0") {
    out += "0.0";
  } else if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent), '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  escape_into(out, s);
  return out;
}

void quote_into(std::string& out, std::string_view s) {
  escape_into(out, s);
}

std::string dump(const Value& v) {
  std::string out;
  dump_into(out, v, 0, 0);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  dump_into(out, v, 2, 0);
  return out;
}

}  // namespace halvorin::json
