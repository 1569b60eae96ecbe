#pragma once
// Rows that flip one switch of the settings store. A table row holds a plain function pointer, so the
// switch's name is a template argument and each row gets a handler function of its own.

#include <halvorin/engine/settings_store.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace halvorin::engine::cmd {

// A text usable as a template argument: `switch_row<"view.clip.name">`.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A boolean "value" sets the switch `F`; anything else toggles it.
template <Name F>
CmdResult switch_row(Engine& engine, const json::Value& params) {
  return more_util::toggle_flag(engine, params, F.view());
}

}  // namespace halvorin::engine::cmd
