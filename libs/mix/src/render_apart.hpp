#pragma once
// A render whose session uses external plug-ins, run whole in a child started fresh from this program
// with its plug-ins in process there: one process for the render instead of a round trip per plug-in
// per block. The child streams the finished frames back in large runs. A plug-in that crashes or does
// not return from a call within the time-out costs the child only: the render's result is silent from
// there on and the fault, naming the plug-in, is recorded as a plug-in helper's would be.
//
// Which plug-in a crash or hang is in, the parent reads from a page both processes map: for each of the
// child's threads, the plug-in it is in (if any) and since when.

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/mix/matrix.hpp>
#include <halvorin/model/session.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace halvorin::mix::apart {

// Whether renders of `session` run apart: external plug-ins are isolated and the session uses one.
bool wanted(const model::session::Session& session);

struct Call {
  enum class Kind : std::uint8_t { Range, Bus };
  Kind kind = Kind::Range;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::size_t block_size = 0;
  std::uint64_t bus = 0;
};

// Frames [from, from + n) of the result, in order.
using Sink = std::function<void(std::span<const float* const> channels, std::size_t from, std::size_t n)>;

// Runs `call` in a child and hands its result, `frames` frames of `channels` channels, to `sink` in
// order. False when no child could run it (nothing reached the sink): the caller renders here.
bool render(const model::session::Session& session, const Call& call, std::size_t channels,
            std::size_t frames, const Sink& sink);

// In the child: external plug-ins are made here, each watched while its code runs.
bool watching() noexcept;
std::unique_ptr<dsp::Plugin> create_watched(std::string_view id);

}  // namespace halvorin::mix::apart

namespace halvorin::mix::detail {
// The program that plug-in helpers and renders apart start from, when external plug-ins are isolated.
std::optional<std::filesystem::path> isolation_program();
}  // namespace halvorin::mix::detail
