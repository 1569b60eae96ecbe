#pragma once
// Small in-memory sessions and a scriptable plug-in for the renderer's tests.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/mix/engine.hpp>
#include <halvorin/model/session.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::mix::test {

using model::TrackId;
using model::mixer::ChannelFormat;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

inline constexpr std::array<dsp::ParamInfo, 1> kTestParams{{{"gain", "Gain", 0.0f, 4.0f, 1.0f}}};

// What the test plug-ins did, for the assertions.
struct Probe {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> set_params{0};
  std::atomic<int> all_notes_off{0};
  std::atomic<int> on_audio_thread{0};
  std::atomic<int> samples_set{0};
  std::vector<std::uint8_t> loaded_state;
  std::mutex lock;                  // plug-ins on the renderer's workers add to the lists below at once
  std::vector<std::string> events;  // "on off pitch vel" / "off off pitch"
  std::vector<std::pair<std::string, dsp::Transport>> transports;  // (plug-in id, transport) as handed
};

Probe& probe();

// Ids under "clap:test.": "gain" scales by its parameter, "delay64" delays by 64 samples and reports it,
// "latency100" the same with 100, "synth" writes velocity/127 at each note-on offset into every channel,
// "beats" scales and adds 0.5 to every channel at each beat of the transport it was told last (rolled on
// by the frames it processed since, as the plug-in hosts roll it), reckoned from its position and tempo.
class TestPlugin final : public dsp::Plugin {
 public:
  explicit TestPlugin(std::string id);
  ~TestPlugin() override;
  const dsp::PluginInfo& info() const override { return info_; }
  void prepare(float, std::size_t max_block, std::size_t channels) override;
  void reset() override {}
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override;
  void process(dsp::Buffers buffers, std::size_t frames) override;
  std::size_t latency() const override { return delay_; }
  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void all_notes_off() override { ++probe().all_notes_off; }
  bool load_state(std::span<const std::uint8_t> state) override;
  bool set_sample(std::shared_ptr<const dsp::SampleSource> sample) override;
  void set_transport(const dsp::Transport& transport) override;
  // Every transport this instance was handed, in order.
  const std::vector<dsp::Transport>& heard() const { return heard_; }

 private:
  std::string id_;
  dsp::PluginInfo info_;
  float gain_ = 1.0f;
  std::size_t delay_ = 0;
  std::vector<std::vector<float>> ring_;
  std::size_t pos_ = 0;
  std::vector<std::pair<std::size_t, float>> pending_;
  std::vector<dsp::Transport> heard_;
  std::optional<dsp::Transport> now_;  // the transport at the next call's first frame
  double rate_ = 48000.0;
};

// Installs the test plug-ins as the external hosts for the lifetime of the test binary.
void install_test_plugins();

// A session at 48 kHz with a Master track and one stereo output path.
Session make_session();

// Adds a source of the given channels to the pool and returns its id.
model::SourceId add_source(Session& s, std::vector<std::vector<float>> channels);

// Adds a track with one audio clip of the whole source at `start`.
TrackId add_audio_track(Session& s, ChannelFormat format, model::SourceId source, std::int64_t start,
                        std::int64_t length);

Track& track_mut(Session& s, TrackId id);

std::vector<float> ramp(std::size_t n, float step = 0.001f);

// Noise of `channels` x `frames` (as `noise` gives it for `seed`) left in a WAV file of `depth` at `path`,
// read from the file as a render goes: its id in the pool. `odd_floats` puts values the float readers must
// take care over (-0, numbers too small to be normal, infinities, not a number, the largest) among the
// noise of a 32-bit float file.
model::SourceId add_file_source(Session& s, const std::string& path, std::size_t channels, std::size_t frames,
                                audio_io::BitDepth depth, std::uint64_t seed, bool odd_floats = false);

// White noise near full scale (peaks near `level`), `channels` of `frames`, the same for the same seed: every
// bit of every sample matters to the sums.
std::vector<std::vector<float>> noise(std::size_t channels, std::size_t frames, std::uint64_t seed,
                                      float level = 0.95f);

}  // namespace halvorin::mix::test
