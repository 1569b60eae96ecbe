// A render of one bus or of one track's stem hears only what can reach it: the tracks it cannot hear are
// neither read nor processed, and what it gives is the render of the whole session, bit for bit.

#include "direct.hpp"
#include "fixture.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvorin::mix {
namespace {

namespace fs = std::filesystem;
using namespace test;
using model::automation::AutoParam;
using model::mixer::Insert;
using model::mixer::Route;
using model::mixer::SendSlot;
using K = ChannelFormat::Kind;

constexpr std::size_t kFrames = 20011;

void draw(Session& s, TrackId t, const AutoParam& param,
          std::initializer_list<std::pair<std::int64_t, float>> points) {
  auto& lane = track_mut(s, t).lane_mut(param);
  for (const auto& [at, value] : points) lane.set_point(at, value);
}

// What the bus holds over the whole session's render: every track processed and routed, the frames as
// late as everything before the bus made them left out.
Channels bus_of_whole(const Session& s, model::BusId bus, std::size_t block) {
  auto probe = MixEngine::make(48000.0f, block);
  probe.render(s, 0, block, {});
  const auto it = probe.bus_bufs.find(bus);
  const std::uint64_t latency = it != probe.bus_bufs.end() ? it->second.latency : probe.source_latency;
  const std::size_t total = kFrames + latency;
  auto engine = MixEngine::make(48000.0f, block);
  engine.ahead_end = static_cast<std::int64_t>(total);
  engine.metering = false;
  const std::size_t channels = s.bus(bus)->format.channels();
  Channels out(channels);
  for (std::size_t k = 0; k < total; k += block) {
    const std::size_t f = std::min(block, total - k);
    engine.render(s, static_cast<std::int64_t>(k), f, {});
    const Channels& sum = engine.bus_bufs.at(bus).buffers;
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t j = 0; j < f; ++j) out[c].push_back(std::isfinite(sum[c][j]) ? sum[c][j] : 0.0f);
  }
  for (auto& ch : out) ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(latency));
  return out;
}

// Whether the two are the same bits, and whether they hold any sound (silence proves nothing).
bool same_bits(const Channels& expected, const Channels& got, const std::string& what) {
  EXPECT_EQ(expected.size(), got.size()) << what;
  bool sound = false;
  for (std::size_t c = 0; c < std::min(expected.size(), got.size()); ++c) {
    EXPECT_EQ(expected[c].size(), got[c].size()) << what;
    for (std::size_t j = 0; j < std::min(expected[c].size(), got[c].size()); ++j) {
      sound = sound || expected[c][j] != 0.0f;
      if (std::bit_cast<std::uint32_t>(expected[c][j]) != std::bit_cast<std::uint32_t>(got[c][j])) {
        ADD_FAILURE() << what << ": channel " << c << ", frame " << j << ": " << got[c][j] << " for "
                      << expected[c][j];
        return sound;
      }
    }
  }
  return sound;
}

class Reach : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_plugins();
    dir_ = *platform::make_temp_dir("halvorin-reach-test");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A track playing a noise file of its own from the start, read from the file as the render goes.
  TrackId file_track(Session& s, ChannelFormat format, std::uint64_t seed) {
    const auto id = add_file_source(s, (dir_ / ("s" + std::to_string(seed) + ".wav")).string(),
                                    format.channels(), kFrames, audio_io::BitDepth::Int24, seed);
    const TrackId track = add_audio_track(s, format, id, 0, static_cast<std::int64_t>(kFrames));
    audio_[track] = s.pool.get(id);
    return track;
  }

  // Reads of each track's file while `render` runs.
  std::map<TrackId, std::uint64_t> reads_during(const std::function<void()>& render) const {
    std::map<TrackId, std::uint64_t> before;
    for (const auto& [track, audio] : audio_) before[track] = audio->reads();
    render();
    std::map<TrackId, std::uint64_t> made;
    for (const auto& [track, audio] : audio_) made[track] = audio->reads() - before[track];
    return made;
  }

  // The bus rendered from the session cut down to what reaches it, beside the whole session's render of it:
  // the reads of each track's file and the blocks summed straight from their sources that it made.
  struct BusRender {
    Channels whole;
    Channels bus;
    std::map<TrackId, std::uint64_t> reads;
    std::uint64_t direct = 0;
  };
  BusRender bus_both_ways(const Session& s, model::BusId bus, std::size_t block) const {
    BusRender out;
    out.whole = bus_of_whole(s, bus, block);
    const std::uint64_t direct = detail::direct_blocks();
    out.reads = reads_during([&] { out.bus = render_bus(s, bus, 0, kFrames, block); });
    out.direct = detail::direct_blocks() - direct;
    return out;
  }

  fs::path dir_;
  std::map<TrackId, std::shared_ptr<const model::source::SourceAudio>> audio_;
};

// A session with every way into a bus: a post-fader send with its level drawn, a track routed into a
// sub-bus whose Aux feeds the bus, a mono track's panned pre-fader send; beside them tracks that reach it
// by no route (one sending elsewhere, one only to the main mix) and an Aux listening to the bus. Cases
// add latent plug-ins where they are heard and where they are not, solos, mutes and a solo-safe track,
// in block grids no latency is a whole number of.
TEST_F(Reach, BusAndStemsHearOnlyWhatReachesThemAndGiveTheWholeRendersSamples) {
  Session base = make_session();
  const auto fx = base.add_bus("FX", K::Stereo);
  const auto sub = base.add_bus("Sub", K::Stereo);
  const auto other = base.add_bus("Other", K::Stereo);
  const TrackId a = file_track(base, K::Stereo, 1);
  const TrackId b = file_track(base, K::Stereo, 2);
  const TrackId m = file_track(base, K::Mono, 3);
  const TrackId elsewhere = file_track(base, K::Stereo, 4);
  const TrackId main_only = file_track(base, K::Stereo, 5);
  const TrackId sub_aux = base.add_track(TrackKind::Aux, K::Stereo);
  const TrackId listener = base.add_track(TrackKind::Aux, K::Stereo);
  const TrackId other_aux = base.add_track(TrackKind::Aux, K::Stereo);
  track_mut(base, sub_aux).mixer.input = Route::bus(sub);
  track_mut(base, sub_aux).mixer.output = Route::bus(fx);
  track_mut(base, listener).mixer.input = Route::bus(fx);
  track_mut(base, other_aux).mixer.input = Route::bus(other);
  SendSlot send;
  send.target = Route::bus(fx);
  send.level_db = -3.0f;
  track_mut(base, a).mixer.sends[0] = send;
  track_mut(base, b).mixer.output = Route::bus(sub);
  send.pre_fader = true;
  send.pan = 0.4f;
  track_mut(base, m).mixer.sends[1] = send;
  send.target = Route::bus(other);
  track_mut(base, elsewhere).mixer.sends[0] = send;
  draw(base, a, AutoParam::send_level(0), {{3000, -30.0f}, {12000, 0.0f}});
  draw(base, a, AutoParam::volume(), {{0, 0.0f}, {7000, -12.0f}});
  draw(base, b, AutoParam::mute(), {{0, 0.0f}, {9000, 1.0f}, {11000, 0.0f}});
  draw(base, sub_aux, AutoParam::volume(), {{1000, -20.0f}, {15000, 2.0f}});

  struct Case {
    std::string name;
    std::function<void(Session&)> change;
    std::size_t block;
  };
  auto insert = [](TrackId t, const char* plugin) {
    return [t, plugin](Session& s) { track_mut(s, t).mixer.inserts[0] = Insert::make(plugin); };
  };
  const std::vector<Case> cases{
      {"plain", [](Session&) {}, 256},
      {"latent plug-in where the bus does not hear it", insert(elsewhere, "clap:test.latency100"), 441},
      {"latent plug-in on a track heard", insert(a, "clap:test.delay64"), 1000},
      {"latent plug-in on the sub-bus's Aux", insert(sub_aux, "clap:test.latency100"), 441},
      {"latent plug-in on the Aux listening", insert(listener, "clap:test.delay64"), 256},
      {"a track the bus does not hear soloed, one it hears solo-safe",
       [&](Session& s) {
         track_mut(s, main_only).mixer.solo = true;
         track_mut(s, a).mixer.solo_safe = true;
       },
       256},
      {"a track heard soloed, another solo-safe",
       [&](Session& s) {
         track_mut(s, b).mixer.solo = true;
         track_mut(s, elsewhere).mixer.solo_safe = true;
       },
       512},
      {"muted tracks",
       [&](Session& s) {
         track_mut(s, a).mixer.mute = true;
         track_mut(s, main_only).mixer.mute = true;
       },
       256},
  };
  for (const auto& c : cases) {
    Session s = base;
    c.change(s);
    const auto r = bus_both_ways(s, fx, c.block);
    EXPECT_TRUE(same_bits(r.whole, r.bus, c.name + ", the bus")) << c.name << ": the bus is silent";
    for (const auto& [track, n] : r.reads) {
      const bool heard = track == a || track == b || track == m;
      EXPECT_EQ(n > 0, heard) << c.name << ": the bus read track " << track.value << "'s file " << n
                              << " times";
    }

    // Each playing track's stem: the main mix with it soloed alone.
    bool sound = false;
    for (const TrackId stem : {a, b, m, elsewhere, main_only}) {
      if (s.track(stem)->mixer.mute) continue;
      Session soloed = s;
      for (auto& t : soloed.tracks)
        if (t->mixer.solo != (t->id == stem)) t.mut().mixer.solo = t->id == stem;
      const auto expected = render_range(soloed, 0, kFrames, c.block);
      Channels got;
      const auto stem_reads =
          reads_during([&] { got = render_range(stem_session(s, stem), 0, kFrames, c.block); });
      const std::string what = c.name + ", the stem of track " + std::to_string(stem.value);
      sound = same_bits(expected, got, what) || sound;
      for (const auto& [track, n] : stem_reads) {
        const bool heard = track == stem || s.track(track)->mixer.solo_safe;
        EXPECT_EQ(n > 0, heard) << what << ": read track " << track.value << "'s file " << n << " times";
      }
    }
    EXPECT_TRUE(sound) << c.name << ": every stem is silent";
  }
}

// A bus fed only by sends after the fader at unity and by tracks routed into it is the main mix of those
// tracks with the sends' panning: it renders as one, its plain tracks summed straight from their files,
// and gives the very samples its sends give, whatever the Master does and whatever else plays.
TEST_F(Reach, ABusOfUnitySendsRendersAsAMainMix) {
  Session base = make_session();
  const auto fx = base.add_bus("FX", K::Stereo);
  const TrackId a = file_track(base, K::Stereo, 11);
  const TrackId m = file_track(base, K::Mono, 12);
  const TrackId routed = file_track(base, K::Stereo, 13);
  const TrackId main_only = file_track(base, K::Stereo, 14);
  const TrackId vca = base.add_track(TrackKind::Vca, K::Stereo);
  const TrackId master = std::find_if(base.tracks.begin(), base.tracks.end(),
                                      [](const auto& t) { return t->kind == TrackKind::Master; })
                             ->get()
                             .id;
  SendSlot send;
  send.target = Route::bus(fx);
  track_mut(base, a).mixer.sends[2] = send;
  track_mut(base, a).mixer.vca = vca;
  track_mut(base, a).mixer.pan = {-0.5f, 0.25f};  // the main mix's, never the send's
  send.pan = -0.7f;
  track_mut(base, m).mixer.sends[0] = send;
  track_mut(base, routed).mixer.output = Route::bus(fx);
  track_mut(base, routed).mixer.pan = {-0.3f, 0.6f};
  track_mut(base, master).mixer.inserts[0] = Insert::make("clap:test.latency100");
  draw(base, a, AutoParam::volume(), {{0, 0.0f}, {7000, -12.0f}});
  draw(base, a, AutoParam::pan(0), {{0, -1.0f}, {9000, 1.0f}});
  draw(base, vca, AutoParam::volume(), {{2000, 0.0f}, {15000, -6.0f}});
  draw(base, routed, AutoParam::pan(1), {{4000, 1.0f}, {12000, -1.0f}});
  draw(base, master, AutoParam::volume(), {{0, 0.0f}, {10000, -20.0f}});

  struct Case {
    std::string name;
    std::function<void(Session&)> change;
    std::size_t block;
  };
  const std::vector<Case> cases{
      {"plain", [](Session&) {}, 256},
      {"a track the bus does not hear soloed, one it hears solo-safe",
       [&](Session& s) {
         track_mut(s, main_only).mixer.solo = true;
         track_mut(s, a).mixer.solo_safe = true;
       },
       441},
      {"a track it hears soloed", [&](Session& s) { track_mut(s, m).mixer.solo = true; }, 1000},
      {"muted and muting",
       [&](Session& s) {
         track_mut(s, m).mixer.mute = true;
         draw(s, routed, AutoParam::mute(), {{0, 0.0f}, {5000, 1.0f}, {8000, 0.0f}});
       },
       256},
  };
  for (const auto& c : cases) {
    Session s = base;
    c.change(s);
    const auto r = bus_both_ways(s, fx, c.block);
    EXPECT_GT(r.direct, 0u) << c.name << ": no track was summed straight from its file";
    EXPECT_TRUE(same_bits(r.whole, r.bus, c.name)) << c.name << ": the bus is silent";
    EXPECT_EQ(r.reads.at(main_only), 0u) << c.name << ": read a track the bus does not hear";
  }
}

}  // namespace
}  // namespace halvorin::mix
