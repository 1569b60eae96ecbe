#pragma once
// The metronome: one short decaying sine per beat of the session's meter, a higher one on each bar's first
// beat, fully described by the session's "click." settings.

#include <halvorin/model/session.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvorin::mix::click {

// Adds the click over [start, start + frames) into every output buffer.
void render(const model::session::Session& session, std::int64_t start, std::size_t frames,
            std::span<std::vector<float>> outputs) noexcept;

}  // namespace halvorin::mix::click
