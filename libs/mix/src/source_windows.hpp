#pragma once
// The windows of source files each worker keeps hold only within one render: the next render reads its
// files again, so that a file written over since is met by the read's check (and the command fails) rather
// than played from what a window kept of it.

#include <halvorin/model/clip.hpp>
#include <halvorin/model/source.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace halvorin::mix::detail {

// Called as a render starts: every worker's windows read before it are let go when the worker next reads.
void forget_source_windows() noexcept;

// Frames [first, first + n) of every channel of audio left in its file into out[c], the floats its `read`
// gives, converted from this worker's windows of the file's stored bytes. A window missing is read now,
// `ahead` frames from `first` where the file and the window's room allow (the caller means to read on
// that far). False when the read failed (counted on the audio).
bool read_stored_frames(const model::source::SourceAudio& audio, std::uint64_t first, std::uint64_t n,
                        std::uint64_t ahead, float* const* out);

// The same read, for audio left in its file, giving the stored bytes themselves: those of this worker's
// window from frame `first` on to the window's end (frames `first` to `first + n` at least), valid until
// this worker's next read. None when the read failed (counted on the audio).
std::optional<std::span<const std::uint8_t>> read_stored_bytes(const model::source::SourceAudio& audio,
                                                               std::uint64_t first, std::uint64_t n,
                                                               std::uint64_t ahead);

// The one gain a clip's render gives each sample over offsets [first, last] from the clip's start (1 where
// it adds the samples as they are); none where the gain changes there.
std::optional<float> clip_gain_over(const model::clip::Clip& clip, std::int64_t first,
                                    std::int64_t last) noexcept;

}  // namespace halvorin::mix::detail
