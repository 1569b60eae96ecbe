/*
 * Builds the sessions, sources and plug-in the renderer's tests run on. A TestPlugin picks its
 * behaviour from its id alone, and its calls are tallied in one process-wide Probe that tests read
 * back. Notes and transports handed to it are held until process, which adds the note impulses,
 * applies gain and delay, then places beats and rolls its transport on. The session helpers take
 * ids from the session's own allocator, put audio in its pool and hang clips on tracks. Sample
 * data comes from fixed formulas, so a run can be repeated exactly.
 */
#include "fixture.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/model/source.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace halvorin::mix::test {

Probe& probe() {
  static Probe p;
  return p;
}

TestPlugin::TestPlugin(std::string id) : id_(std::move(id)) {
  info_.id = id_;
  info_.name = id_;
  info_.short_name = "test";
  info_.params = kTestParams;
  info_.is_instrument = id_ == "clap:test.synth";
  // Any other id keeps delay_ at 0, which makes process skip the ring altogether.
  if (id_ == "clap:test.delay64") delay_ = 64;
  if (id_ == "clap:test.latency100") delay_ = 100;
  ++probe().created;
}

TestPlugin::~TestPlugin() {
  ++probe().destroyed;
}

void TestPlugin::prepare(float rate, std::size_t, std::size_t channels) {
  rate_ = rate;
  // One ring of delay_ zeros per channel, so the first delay_ frames out are silence. Until this
  // has run there are no rings, and process leaves the audio unscaled.
  ring_.assign(channels, std::vector<float>(delay_, 0.0f));
  pos_ = 0;
}

bool TestPlugin::set_param(std::string_view id, float value) {
  // Counted before the id is checked, so refused calls count too.
  ++probe().set_params;
  if (id != "gain") return false;
  gain_ = kTestParams[0].clamp(value);
  return true;
}

std::optional<float> TestPlugin::param(std::string_view id) const {
  if (id != "gain") return std::nullopt;
  return gain_;
}

void TestPlugin::process(dsp::Buffers buffers, std::size_t frames) {
  if (is_audio_thread()) ++probe().on_audio_thread;
  // Impulses go in ahead of the gain: velocity 127 at gain 2 comes out as 2.0. An offset past the
  // block's end is dropped, since the list is cleared afterwards.
  for (const auto& [offset, value] : pending_) {
    for (auto b : buffers)
      if (offset < b.size()) b[offset] += value;
  }
  pending_.clear();
  for (std::size_t c = 0; c < std::min(buffers.size(), ring_.size()); ++c) {
    auto b = buffers[c];
    // Each channel walks its ring from the same position; pos_ moves once, after all of them. With
    // a delay of 64 and blocks of 48 it goes 0, 48, 32.
    std::size_t p = pos_;
    for (std::size_t j = 0; j < std::min(frames, b.size()); ++j) {
      float v = b[j] * gain_;
      if (delay_ > 0) {
        // Stores the scaled sample and takes out the one stored delay_ frames earlier, so a gain
        // change is heard delay_ frames late.
        std::swap(v, ring_[c][p]);
        p = (p + 1) % delay_;
      }
      b[j] = v;
    }
  }
  if (delay_ > 0) pos_ = (pos_ + frames) % delay_;
  if (!now_) return;
  if (id_ == "clap:test.beats" && now_->tempo > 0.0) {
    const double per_beat = 60.0 * rate_ / now_->tempo;
    // The slack keeps a beat that rounding has put just behind the position: at 2.0000005 beats k
    // is still 2 and lands on frame 0. At 120 bpm and 48 kHz a beat is 24000 frames, so from 1.99
    // beat 2 falls on frame 240.
    for (double k = std::ceil(now_->beats - 1e-6);; k += 1.0) {
      const long long at = std::llround((k - now_->beats) * per_beat);
      if (at >= static_cast<long long>(frames)) break;
      if (at < 0) continue;
      for (auto b : buffers)
        if (static_cast<std::size_t>(at) < b.size()) b[static_cast<std::size_t>(at)] += 0.5f;
    }
  }
  // Without this a block with no new transport would repeat the last block's beats.
  now_ = now_->advanced(frames, rate_);
}

void TestPlugin::note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) {
  {
    const std::lock_guard guard(probe().lock);
    probe().events.push_back(fmt::format("on {} {} {}", offset, note, velocity));
  }
  pending_.emplace_back(offset, static_cast<float>(velocity) / 127.0f);
}

void TestPlugin::note_off(std::size_t offset, std::uint8_t note) {
  const std::lock_guard guard(probe().lock);
  probe().events.push_back(fmt::format("off {} {}", offset, note));
}

bool TestPlugin::load_state(std::span<const std::uint8_t> state) {
  probe().loaded_state.assign(state.begin(), state.end());
  // The bytes are recorded even when the state is refused; only a first byte of 'O' is accepted.
  return !state.empty() && state[0] == 'O';
}

bool TestPlugin::set_sample(std::shared_ptr<const dsp::SampleSource> sample) {
  ++probe().samples_set;
  return sample != nullptr;
}

void TestPlugin::set_transport(const dsp::Transport& transport) {
  now_ = transport;
  heard_.push_back(transport);
  const std::lock_guard guard(probe().lock);
  probe().transports.emplace_back(id_, transport);
}

void install_test_plugins() {
  set_external_creator([](std::string_view id) -> std::unique_ptr<dsp::Plugin> {
    if (!id.starts_with("clap:test.")) return nullptr;
    return std::make_unique<TestPlugin>(std::string(id));
  });
}

Session make_session() {
  Session s = Session::make("Test", 48000);
  s.add_track(TrackKind::Master, ChannelFormat::Kind::Stereo);
  return s;
}

model::SourceId add_source(Session& s, std::vector<std::vector<float>> channels) {
  const model::SourceId id{s.alloc()};
  audio_io::AudioBuffer buf;
  buf.channels = std::move(channels);
  buf.sample_rate = s.sample_rate;
  s.pool.insert(id, model::source::SourceAudio::shared(std::move(buf)));
  return id;
}

TrackId add_audio_track(Session& s, ChannelFormat format, model::SourceId source, std::int64_t start,
                        std::int64_t length) {
  const TrackId id = s.add_track(TrackKind::Audio, format);
  auto clip = model::clip::Clip::audio(model::ClipId{s.alloc()}, "clip", source, 0, start, length);
  track_mut(s, id).active_mut()->clips.mut().push_back(clip);
  return id;
}

Track& track_mut(Session& s, TrackId id) {
  return *s.track_mut(id);
}

std::vector<float> ramp(std::size_t n, float step) {
  std::vector<float> v(n);
  // Starts at one step, not zero, so with a nonzero step the first frame differs from silence.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) * step;
  return v;
}

model::SourceId add_file_source(Session& s, const std::string& path, std::size_t channels, std::size_t frames,
                                audio_io::BitDepth depth, std::uint64_t seed, bool odd_floats) {
  auto bytes = audio_io::wav::encode({noise(channels, frames, seed), s.sample_rate}, depth, false,
                                     std::nullopt, false, std::nullopt);
  EXPECT_TRUE(bytes.has_value());
  if (odd_floats && depth == audio_io::BitDepth::Float32) {
    constexpr float kOdd[] = {-0.0f,
                              1e-40f,
                              -1e-40f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::max(),
                              0.0f};
    const std::size_t data = bytes->size() - 4 * channels * frames;  // the samples end the file
    // i counts interleaved samples; the odd stride makes the values land on both channels of a
    // stereo file.
    for (std::size_t i = 0, k = 0; i < channels * frames; i += 61, k = (k + 1) % std::size(kOdd))
      std::memcpy(bytes->data() + data + 4 * i, &kOdd[k], 4);
  }
  EXPECT_TRUE(platform::write_file(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  auto file = platform::ReadFile::open(path);
  EXPECT_TRUE(file.has_value());
  auto pcm = audio_io::PcmFile::open(std::move(*file));
  EXPECT_TRUE(pcm.has_value() && pcm->has_value());
  const model::SourceId id{s.alloc()};
  s.pool.insert(id, model::source::SourceAudio::shared(std::move(**pcm), path));
  return id;
}

std::vector<std::vector<float>> noise(std::size_t channels, std::size_t frames, std::uint64_t seed,
                                      float level) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  // s runs on from channel to channel, so they differ; unsigned overflow simply wraps.
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& ch : out) {
    for (float& x : ch) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the high half, as the low bits of such a generator repeat soonest. Read as signed,
      // 2^30 becomes 0.5 times level.
      x = static_cast<float>(static_cast<std::int32_t>(s >> 32)) * 0x1p-31f * level;
    }
  }
  return out;
}

}  // namespace halvorin::mix::test
