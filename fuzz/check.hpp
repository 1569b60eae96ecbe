#pragma once
// What every fuzz target shares: a broken expectation is a finding, printed and then turned into an abort
// so libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace halvorin::fuzz {

using Input = std::span<const std::uint8_t>;

inline std::string_view as_text(Input in) {
  return {reinterpret_cast<const char*>(in.data()), in.size()};
}

[[noreturn]] inline void finding(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\n== fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline void expect(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) finding(what, detail);
}

}  // namespace halvorin::fuzz
