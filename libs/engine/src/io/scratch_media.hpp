#pragma once
// Audio a session keeps for itself before it has a folder of its own: an import decoded or brought to the
// session's rate (float WAV files), or a copy of a WAV or AIFF file imported as it is, in a folder of this
// process's under the system's temporary folder. They are read a stretch at a time like any medium, so the
// audio is never held whole in memory, and nothing the user later does to the file imported reaches them.
// Each file goes when nothing holds its audio any longer (the session, its undo history, the clipboard);
// saving writes their audio into "Audio Files" (a float WAV file that already holds exactly what a save
// writes is put there as it is); the folder goes when the process ends.

#include <halvorin/audio_io/float_wav_file.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/model/source.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine::io {

// A copy of the regular file at `original`, taken through one open descriptor into the scratch folder and
// named "{n}.{extension}": a clone sharing the original's blocks where the file system can make one (no
// bytes are copied, and a later write to either file does not reach the other), else a copy the kernel
// makes without passing the bytes through this process. The original has to stay the same file, at the
// same size, while it is copied.
std::expected<std::filesystem::path, EngineError> keep_copy(const std::filesystem::path& original,
                                                            std::string_view extension);

// Whether `file` lies in the scratch folder: audio the session keeps for itself, which nothing outside
// the process removes or changes.
bool in_keeping(const std::filesystem::path& file);

// Audio read from a file the session does not keep (a saved folder's, a file of the user's), taken into
// the session's keeping: a copy of its file, as `keep_copy` makes it, read as the audio was. Fails when the
// file is no longer the one the audio was opened from, or cannot be copied; the audio is then as it was.
std::expected<model::source::SourcePool::Entry, EngineError> keep_audio(
    const model::source::SourceAudio& audio);

// The fingerprint of `file` when it is a float WAV file of the scratch folder holding exactly the bytes a
// save writes for its audio (every sample it was given finite, every frame written once), as it was
// written; none for any other file.
std::optional<std::uint64_t> stored_form(std::string_view file);

// How `place_kept` gave a file its bytes.
enum class Placed { Linked, Copied };

// Gives the file `to` (which must not exist) the bytes of `kept`, a file of the scratch folder of `size`
// bytes: the same file under a second name when `link` allows it, both lie on one file system and a file
// made in `to`'s folder would get the owner, group and permissions `kept` has; else a copy (a clone where
// the file system makes one). The system's error otherwise, `to` then absent. Nothing is flushed to the
// disk here: a save flushes the media it places together, before anything names them.
std::expected<Placed, int> place_kept(const std::filesystem::path& kept, std::uint64_t size,
                                      const std::filesystem::path& to, bool link);

// Takes the scratch folder's own name away from a file `place_kept` linked elsewhere, now that the
// session reads it under that other name.
void drop_scratch_name(const std::filesystem::path& kept);

// One float WAV file in the scratch folder, its frames written in order or by position, opened as a
// source's audio when complete. Dropped before then, the file goes with it. It is fingerprinted as it is
// written, so that a save can put it in place of the bytes it would write (`stored_form`). Frames appended
// in order go to the disk a few megabytes at a time past the system's cache, where the file system allows
// it: a save flushes them anyway, and copying them into the cache first and writing them out from there
// later costs more than the conversion that made them.
class ScratchWav {
 public:
  static std::expected<ScratchWav, EngineError> create(std::uint64_t channels, std::uint32_t sample_rate);
  ScratchWav(ScratchWav&& other) noexcept;
  ScratchWav& operator=(ScratchWav&&) = delete;
  ~ScratchWav();

  std::uint64_t channels() const noexcept { return file_.channels(); }
  // Appends interleaved frames after the last ones appended.
  std::expected<void, EngineError> append(const float* interleaved, std::uint64_t frames);
  // The same for frames that `fill` writes, interleaved, where it is given (room for `frames` frames,
  // which it must fill): straight where they go to the file, with no copy between. `finite` tells that
  // every sample it writes is a finite number (converted from integers), so none need looking at.
  template <class Fill>
  std::expected<void, EngineError> append_filled(std::uint64_t frames, bool finite, const Fill& fill) {
    float* room = room_for(frames);
    fill(room);
    return appended(room, frames, finite);
  }
  // Appends frames given a channel at a time: frames [0, frames) of planes[c] for every channel c.
  std::expected<void, EngineError> append_planar(std::span<const float* const> planes, std::uint64_t frames);
  // Writes interleaved frames [first, first + frames); safe from several threads for distinct frames.
  std::expected<void, EngineError> write_at(std::uint64_t first, const float* interleaved,
                                            std::uint64_t frames) const;
  // Frames [first, first + n) of every channel as written, channel c into out[c]; `interleaved` is the
  // caller's buffer. Safe from several threads at once with their own buffers.
  std::expected<void, EngineError> read(std::uint64_t first, std::uint64_t n, float* const* out,
                                        std::vector<float>& interleaved) const;
  // Completes the file as one of `frames` frames and opens it.
  std::expected<model::source::SourcePool::Entry, EngineError> finish(std::uint64_t frames);

 private:
  struct Written;

  struct Staged;
  ScratchWav(audio_io::FloatWavFile file, std::uint32_t sample_rate, std::uint64_t header_bytes,
             std::unique_ptr<Staged> staged);

  // Takes in frames [first, first + frames) as they go to the file; `finite` when they are known to be.
  void note(std::uint64_t first, const float* interleaved, std::uint64_t frames, bool finite = false) const;
  // Where the next `frames` frames appended are to be put, then those frames appended from there.
  float* room_for(std::uint64_t frames);
  std::expected<void, EngineError> appended(const float* interleaved, std::uint64_t frames, bool finite);
  // Every frame appended written to the file, before it is read, written elsewhere or finished.
  std::expected<void, EngineError> settle() const;

  audio_io::FloatWavFile file_;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t header_bytes_ = 0;
  std::unique_ptr<Written> written_;
  std::unique_ptr<Staged> staged_;  // none: appends are written as they come
  std::uint64_t appended_ = 0;  // frames appended so far
  bool kept_ = false;           // finished: the file now belongs to the audio read from it
};

// Adds a source for audio already at the session's rate and already in the session's keeping (a render
// written into a file of its own as it was made), its placeholder path taken from `paths` when given.
model::SourceId add_source(model::session::Session& session, std::string_view name,
                           model::source::SourcePool::Entry audio, PlaceholderPaths* paths = nullptr);

// New audio a command renders into the session, written into the session's keeping as it is made, a
// stretch at a time, rather than held until a save: the file is fingerprinted as it is written, and a save
// puts it in place rather than writing the audio again. `render(sink)` hands the stretches in order to
// `sink(planes, frames)` (which gives false once writing failed, when the render may stop); the render's
// own failure comes back as it is. Dropped on any failure, the file goes.
// A render of at most `kRenderHeldBytes` of samples is gathered in memory and written whole into a file
// of the keeping that it shares with other such renders, at an offset of its own, in the bytes a float WAV
// file of its own would hold: it reads, saves and undoes as a render in a file of its own, without the
// cost of one (its creation, opens and checks) and without holding memory once made.
using KeptSink = std::function<bool(std::span<const float* const> planes, std::uint64_t frames)>;
inline constexpr std::uint64_t kRenderHeldBytes = 256 * 1024;
std::expected<model::source::SourcePool::Entry, EngineError> render_kept(
    std::uint64_t channels, std::uint32_t sample_rate,
    const std::function<std::expected<void, EngineError>(const KeptSink&)>& render);

// Where a conversion reads its input: frames [start, start + n) of every channel into out[c].
using ReadInput =
    std::function<std::expected<void, EngineError>(std::uint64_t start, std::uint64_t n, float* const* out)>;
// `channels` channels of `frames` frames read through `input`, brought from `from_rate` to `rate` as
// `dsp::offline::resample` converts the whole audio, a stretch at a time into a new scratch file, never
// held whole; the file tells `stored_rate` when given (a change of speed keeps the session's), else `rate`.
std::expected<model::source::SourcePool::Entry, EngineError> resample_to_scratch(
    std::uint64_t channels, std::uint64_t frames, std::uint32_t from_rate, std::uint32_t rate,
    const ReadInput& input, std::optional<std::uint32_t> stored_rate = std::nullopt);

// The same for audio already rendered whole (an offline process, a stretch), which then need not stay in
// memory once the command is done.
std::expected<model::source::SourcePool::Entry, EngineError> keep_rendered(
    std::span<const std::vector<float>> channels, std::uint32_t sample_rate);

}  // namespace halvorin::engine::io
