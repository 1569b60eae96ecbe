#include <halvorin/time/error.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace halvorin::time {

std::string format_bpm(double bpm) {
  if (std::isnan(bpm)) return "NaN";
  if (std::isinf(bpm)) return bpm < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest digits that read back; the largest double needs
  // 309 integer digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, bpm, std::chars_format::fixed);
  return std::string(buf, res.ptr);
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
