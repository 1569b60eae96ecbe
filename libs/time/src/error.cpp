#include <halvorin/time/error.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace halvorin::time {

std::string format_bpm(double bpm) {
  if (std::isnan(bpm)) return "NaN";
  if (std::isinf(bpm)) return bpm < 0 ? "-inf" : "inf";
  // The shortest digits that read back come from the scientific form; fixed notation would print every
  // digit of the binary value of a large number (1e300 as 301 digits that are not all zeros). The digits
  // are then laid out positionally.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, bpm, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr);
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const long point = long{exponent} + 1;  // digits before the decimal point
  const auto n = static_cast<long>(digits.size());
  if (point <= 0)
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else if (point >= n)
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  else
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  return out;
}

namespace {
struct MessageOf {
  std::string operator()(const TimeError::Parse& e) const {
    return fmt::format("cannot parse `{}` as a {} value", e.text, e.kind);
  }
  std::string operator()(const TimeError::InvalidSampleRate& e) const {
    return fmt::format("invalid sample rate {}", e.rate);
  }
  std::string operator()(const TimeError::InvalidTempo& e) const {
    return fmt::format("invalid tempo {}", format_bpm(e.bpm));
  }
  std::string operator()(const TimeError::InvalidMeter& e) const {
    return fmt::format("invalid meter {}/{}", e.numerator, e.denominator);
  }
};
}  // namespace

std::string TimeError::message() const {
  return std::visit(MessageOf{}, detail);
}

}  // namespace halvorin::time
