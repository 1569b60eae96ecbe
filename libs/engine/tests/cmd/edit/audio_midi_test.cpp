// Audio to MIDI: the pitch of the selected audio is followed and copied to the clipboard as notes.

#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

// A track holding half a second of A 440 at 48 kHz from sample `at`; the right channel may be inverted.
TrackId tone_track(Session& s, std::string name, std::int64_t at, bool opposite) {
  const auto track = add_track(s, std::move(name));
  audio_io::AudioBuffer buf;
  buf.sample_rate = 48000;
  buf.channels.assign(2, std::vector<float>(24000));
  for (std::size_t i = 0; i < 24000; ++i) {
    const auto v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    buf.channels[0][i] = v;
    buf.channels[1][i] = opposite ? -v : v;
  }
  const auto source = io::add_source(s, "tone", std::move(buf), std::nullopt, audio_io::FileFormat::Wav);
  auto& list = s.track_mut(track)->active_mut()->clips.mut();
  list.push_back(Clip::audio(s.new_clip_id(), "tone", source, 0, at, 24000));
  return track;
}

TEST(AudioAsMidi, TracksPitchOntoTheClipboard) {
  Session s;
  s.sample_rate = 48000;
  const auto tone = tone_track(s, "Tone", 48000, false);
  const auto silent = tone_track(s, "Silent", 0, true);
  const auto synth = add_track(s, "Synth", TrackKind::Instrument);
  Engine e(std::move(s));
  const auto revision = e.revision();
  const auto undo = e.undo_stack().size();

  auto r =
      e.execute("edit.copy_audio_as_midi", Value{{"track", tone.value}, {"start", 48000}, {"end", 72000}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)["length"], 24000);
  ASSERT_EQ((*r)["notes"], 1);
  ASSERT_EQ(e.clipboard().clips.size(), 1u);
  ASSERT_EQ(e.clipboard().clips[0].size(), 1u);
  EXPECT_EQ(e.clipboard().automation.size(), 1u);
  EXPECT_EQ(e.clipboard().length, 24000);
  const auto& clip = e.clipboard().clips[0][0];
  EXPECT_EQ(clip.name, "Audio as MIDI");
  EXPECT_EQ(clip.length, 24000);
  const auto& notes = clip.content.midi()->sequence->notes;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].pitch, 69);
  EXPECT_EQ(notes[0].channel, 0);
  EXPECT_EQ(notes[0].release_velocity, 64);
  EXPECT_LT(notes[0].start, 960 / 4);  // 120 BPM: half a second is 960 ticks
  EXPECT_GT(notes[0].length, 960 / 2);
  EXPECT_EQ(e.revision(), revision);
  EXPECT_EQ(e.undo_stack().size(), undo);

  r = e.execute("edit.copy_audio_as_midi", Value{{"track", silent.value}, {"start", 0}, {"end", 24000}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["notes"], 0);

  r = e.execute("edit.copy_audio_as_midi",
                Value{{"track", tone.value}, {"start", 1000000}, {"end", 2000000}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Value{{"length", 0}, {"notes", 0}}));
  EXPECT_EQ(e.clipboard().clips[0][0].length, 1);

  EXPECT_EQ(
      error_text(e, "edit.copy_audio_as_midi", Value{{"track", synth.value}, {"start", 0}, {"end", 10}}),
      "bad parameters for `edit.copy_audio_as_midi`: select audio on an audio track");
  EXPECT_EQ(error_text(e, "edit.copy_audio_as_midi", Value{{"track", synth.value}, {"start", 5}, {"end", 5}}),
            "bad parameters for `edit.copy_audio_as_midi`: select some audio first");
}

// A clip whose medium is not loaded plays as silence, but what it holds is unknown: no note is taken from
// inside one, though the tone heard under it goes on. The tone at 0 is heard alone until the unheard clip
// laid over it at 12000, so its note ends there; the one at 48000 starts under the unheard clip at 40000.
TEST(AudioAsMidi, TakesNoNoteFromInsideAClipWhoseMediumIsNotLoaded) {
  Session s;
  s.sample_rate = 48000;
  const auto track = tone_track(s, "Tone", 0, false);
  audio_io::AudioBuffer unknown;
  unknown.sample_rate = 48000;
  unknown.channels.assign(2, std::vector<float>(24000));
  const auto gone = io::add_source(s, "gone", std::move(unknown), std::nullopt, audio_io::FileFormat::Wav);
  s.pool.remove(gone);
  auto& clips = s.track_mut(track)->active_mut()->clips.mut();
  const auto tone = clips.front().content.audio()->source;
  clips.push_back(Clip::audio(s.new_clip_id(), "gone", gone, 0, 12000, 24000));
  clips.push_back(Clip::audio(s.new_clip_id(), "gone", gone, 0, 40000, 24000));
  clips.push_back(Clip::audio(s.new_clip_id(), "tone", tone, 0, 48000, 24000));
  Engine e(std::move(s));

  const auto r =
      e.execute("edit.copy_audio_as_midi", Value{{"track", track.value}, {"start", 0}, {"end", 72000}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ((*r)["notes"], 1) << r->dump();
  EXPECT_EQ((*r)["missing"].size(), 1u) << r->dump();
  const auto& note = e.clipboard().clips[0][0].content.midi()->sequence->notes[0];
  EXPECT_EQ(note.pitch, 69);
  EXPECT_LT(note.start, 960 / 4);
  EXPECT_EQ(note.start + note.length, 480);  // 120 BPM: 12000 samples are 480 ticks
}

}  // namespace
}  // namespace halvorin::engine
