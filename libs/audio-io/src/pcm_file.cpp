#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <algorithm>
#include <variant>

#include "big_buffers.hpp"
#include "bytes_io.hpp"
#include "header_bytes.hpp"

namespace halvorin::audio_io {

namespace {

// What the native readers make of the file, none when it is not theirs.
std::optional<Result<Parsed>> parse_native(const platform::ReadFile& file, Bytes head = {}) {
  detail::HeaderBytes in(file, head);
  if (in.size() < 12) return std::nullopt;
  const Bytes magic = in.get(0, 12);
  const bool wav = wav::is_wav(magic);
  const bool aiff = !wav && aiff::is_aiff(magic);
  if (in.failure()) return Result<Parsed>(std::unexpected(read_error(*in.failure())));
  if (!wav && !aiff) return std::nullopt;
  auto parsed = wav ? wav::parse_from(in) : aiff::parse_from(in);
  // A failed read makes the header look broken: the read's error is the true one.
  if (in.failure()) return Result<Parsed>(std::unexpected(read_error(*in.failure())));
  return parsed;
}

}  // namespace

AudioError read_error(const platform::IoError& e) {
  return AudioError::read(e.message);
}

Result<std::optional<PcmFile>> PcmFile::open(platform::ReadFile file) {
  return open(std::move(file), {});
}

Result<std::optional<PcmFile>> PcmFile::open(platform::ReadFile file, Bytes head) {
  auto parsed = parse_native(file, head);
  if (!parsed) return std::nullopt;
  if (!*parsed) return std::unexpected(parsed->error());
  const auto* layout = std::get_if<PcmLayout>(&**parsed);
  if (layout == nullptr) return std::nullopt;
  const auto [offset, size] = pcm::layout_range(file.size(), *layout);
  auto frames = pcm::frames_in(size, layout->coding, layout->info.channels, layout->info.frames);
  if (!frames) return std::unexpected(frames.error());
  PcmFile out;
  out.file_ = std::move(file);
  out.info_ = layout->info;
  out.info_.frames = *frames;
  out.coding_ = layout->coding;
  out.data_offset_ = offset;
  return out;
}

Status PcmFile::read(std::uint64_t start, std::uint64_t n, float* const* out,
                     std::vector<std::uint8_t>& raw) const {
  if (auto st = read_stored(start, n, raw); !st) return st;
  convert_stored(raw, 0, n, out);
  return {};
}

Status PcmFile::read_checked(std::uint64_t start, std::uint64_t n, float* const* out,
                             std::vector<std::uint8_t>& raw) const {
  const std::uint64_t frame_size = info_.channels * coding_.bytes_per_sample;
  raw.resize(n * frame_size);
  const std::uint64_t begin = data_offset_ + start * frame_size;
  if (auto st = file_.read_checked(begin, raw); !st) return std::unexpected(read_error(st.error()));
  read_on(begin, begin + raw.size());
  convert_stored(raw, 0, n, out);
  return {};
}

Status PcmFile::read_stored(std::uint64_t start, std::uint64_t n, std::vector<std::uint8_t>& raw) const {
  raw.resize(n * info_.channels * coding_.bytes_per_sample);
  return read_stored(start, n, std::span<std::uint8_t>(raw));
}

Status PcmFile::read_stored(std::uint64_t start, std::uint64_t n, std::span<std::uint8_t> raw) const {
  const std::uint64_t frame_size = info_.channels * coding_.bytes_per_sample;
  const auto bytes = raw.first(n * frame_size);
  const std::uint64_t begin = data_offset_ + start * frame_size;
  if (auto st = file_.read(begin, bytes); !st) return std::unexpected(read_error(st.error()));
  read_on(begin, begin + bytes.size());
  return {};
}

void PcmFile::read_on(std::uint64_t begin, std::uint64_t end) const noexcept {
  // A read that starts inside the stretch asked for (or where it ends) goes on through the file: the
  // system is asked for the next stretch once the reads come within a megabyte of the end of the last. A
  // read elsewhere starts a stretch of its own there, asked for when the next read goes on from it: a
  // single read (a clip's first) leaves the system's own reading ahead to serve it.
  constexpr std::uint64_t kAhead = std::uint64_t{4} << 20;
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  const std::uint64_t until = ahead_.until.load(std::memory_order_relaxed);
  if (begin > until || begin + 2 * kAhead < until) {
    ahead_.until.store(end, std::memory_order_relaxed);
    return;
  }
  if (end + kAhead <= until + kStep) return;
  const std::uint64_t from = std::max(until, end);
  const std::uint64_t to = end + kAhead;
  ahead_.until.store(to, std::memory_order_relaxed);
  file_.read_ahead(from, to - from);
}

void PcmFile::convert_stored(std::span<const std::uint8_t> raw, std::uint64_t at, std::uint64_t n,
                             float* const* out) const noexcept {
  pcm::read_frames(raw, coding_, info_.channels, at, n, out);
}

void PcmFile::convert_stored_interleaved(std::span<const std::uint8_t> raw, std::uint64_t n,
                                         float* out) const noexcept {
  // Each sample converts alone, whatever channel it belongs to: interleaved frames read as one channel
  // of n * channels frames give every sample in place.
  float* const one[] = {out};
  pcm::read_frames(raw, coding_, 1, 0, n * info_.channels, one);
}

Result<AudioBuffer> PcmFile::decode() const {
  const std::uint64_t frames = info_.frames;
  const std::uint64_t channels = info_.channels;
  std::vector<std::vector<float>> out(channels);
  for (auto& c : out) {
    c.reserve(frames);
    detail::prefer_huge_pages(c.data(), frames * sizeof(float));
  }
  // About 256 KiB of stored bytes at a time into a staging buffer that stays in the cache, converted a
  // stretch at a time into a small planar scratch and appended: the channel lists are written once and
  // never cleared first.
  constexpr std::uint64_t kStageBytes = 256 * 1024;
  constexpr std::uint64_t kScratchSamples = 16384;
  const std::uint64_t frame_size = channels * coding_.bytes_per_sample;
  const std::uint64_t stretch = std::clamp<std::uint64_t>(kScratchSamples / std::max<std::uint64_t>(channels, 1), 1, 4096);
  const std::uint64_t chunk = std::max<std::uint64_t>(1, kStageBytes / frame_size / stretch) * stretch;
  std::vector<float> scratch(channels * std::min(frames, stretch));
  std::vector<float*> lanes(channels);
  for (std::uint64_t ch = 0; ch < channels; ++ch) lanes[ch] = scratch.data() + ch * std::min(frames, stretch);
  std::vector<std::uint8_t> staged;
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t count = std::min(chunk, frames - done);
    staged.resize(count * frame_size);
    if (auto st = file_.read(data_offset_ + done * frame_size, staged); !st)
      return std::unexpected(read_error(st.error()));
    for (std::uint64_t at = 0; at < count; at += stretch) {
      const std::uint64_t n = std::min(stretch, count - at);
      pcm::read_frames(staged, coding_, channels, at, n, lanes.data());
      for (std::uint64_t ch = 0; ch < channels; ++ch) out[ch].insert(out[ch].end(), lanes[ch], lanes[ch] + n);
    }
    done += count;
  }
  return AudioBuffer{std::move(out), info_.sample_rate};
}

Status PcmFile::check() const {
  if (auto st = file_.check(); !st) return std::unexpected(read_error(st.error()));
  return {};
}

Result<AudioInfo> probe(const platform::ReadFile& file, std::optional<std::string_view> ext) {
  if (auto parsed = parse_native(file)) {
    if (!*parsed) return std::unexpected(parsed->error());
    if (const auto* layout = std::get_if<PcmLayout>(&**parsed)) return layout->info;
  }
  auto bytes = file.read_all();
  if (!bytes) return std::unexpected(read_error(bytes.error()));
  return probe(Bytes(*bytes), ext);
}

Result<std::pair<AudioInfo, AudioBuffer>> decode(const platform::ReadFile& file,
                                                 std::optional<std::string_view> ext) {
  auto pcm = PcmFile::open(file);
  if (!pcm) return std::unexpected(pcm.error());
  if (*pcm) {
    auto buffer = (*pcm)->decode();
    if (!buffer) return std::unexpected(buffer.error());
    return std::pair{(*pcm)->info(), std::move(*buffer)};
  }
  auto bytes = file.read_all();
  if (!bytes) return std::unexpected(read_error(bytes.error()));
  return decode(Bytes(*bytes), ext);
}

}  // namespace halvorin::audio_io
