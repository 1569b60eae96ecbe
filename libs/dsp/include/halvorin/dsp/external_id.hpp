#pragma once
// Which plug-in ids name the external plug-ins this program hosts itself, and so may run apart in a
// process of their own: CLAP and VST3 ones.

#include <string_view>

namespace halvorin::dsp::external {

inline bool is_clap_or_vst3(std::string_view id) noexcept {
  return id.starts_with("clap:") || id.starts_with("vst3:");
}

}  // namespace halvorin::dsp::external
