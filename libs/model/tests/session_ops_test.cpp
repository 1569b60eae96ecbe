// The session record's operations: identifiers, adding tracks, busses and markers, lookups, copies.

#include <halvorin/model/session.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <limits>

using namespace halvorin;
using namespace halvorin::model;
using namespace halvorin::model::session;
using mixer::ChannelFormat;
using track::TrackKind;

namespace {

// The largest 64-bit id. SessionIds puts the counter here because one more increment would wrap it
// to 0.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
const ChannelFormat kMono{ChannelFormat::Kind::Mono};
const ChannelFormat kStereo{ChannelFormat::Kind::Stereo};

// The clip covers `start` up to `start + length`, so audio_clip(51, 100, 50) ends at 150. The
// caller picks the id, and nothing is taken from the session's counter.
clip::Clip audio_clip(std::uint64_t id, std::int64_t start, std::int64_t length, std::uint64_t source = 1) {
  return clip::Clip::audio(ClipId{id}, "c", SourceId{source}, 0, start, length);
}

// Writes a clip straight into one playlist, first padding the track with empty playlists until the
// index exists. On a new track, which has one playlist, index 1 adds a single "alt". The track
// must exist, since the pointer is not checked.
void put(Session& s, TrackId t, std::size_t playlist, clip::Clip c) {
  auto* tr = s.track_mut(t);
  while (tr->playlists.size() <= playlist) tr->playlists.push_back({"alt", {}});
  // Writing goes through mut(), while reads elsewhere use `*` or `->`. SessionCopies relies on
  // such writes leaving other copies of the session alone.
  tr->playlists[playlist].clips.mut().push_back(std::move(c));
  // The clip was appended at the end, so the playlist has to be put back in its start order before
  // anything walks it.
  tr->playlists[playlist].sort();
}

}  // namespace

TEST(SessionNew, DefaultAndMakeAgree) {
  EXPECT_EQ(Session::make("Untitled", 48000), Session{});
  const Session d;
  // Counting starts at 1, so a new session does not hand out id 0.
  EXPECT_EQ(d.next_id, 1u);
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0].name, "Out 1-2");
  EXPECT_EQ(d.outputs[0].first_channel, 0);
  EXPECT_EQ(d.outputs[0].format, kStereo);
  EXPECT_TRUE(d.busses.empty());
  EXPECT_TRUE(d.tempo == time::TempoMap{});
  // A changed copy must compare unequal. Without this, an equality that ignored fields would still
  // satisfy the first check.
  Session other = d;
  other.comments = "changed";
  EXPECT_NE(other, d);
}

// Both rolls are two seconds at the session's rate, so 48000 gives 96000, and a rate of 0 gives 0
// instead of an error.
TEST(SessionNew, RollsFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::int64_t roll;
  };
  // The last rate is the largest 32-bit value. Doubled it is 8589934590, which no longer fits in
  // 32 bits, so the product has to be formed in 64.
  for (const Case& c : {Case{48000, 96000}, Case{44100, 88200}, Case{96000, 192000}, Case{0, 0},
                        Case{4294967295u, 8589934590}}) {
    const Session s = Session::make("", c.rate);
    EXPECT_EQ(s.sample_rate, c.rate);
    EXPECT_EQ(s.edit.pre_roll, c.roll) << c.rate;
    EXPECT_EQ(s.edit.post_roll, c.roll) << c.rate;
    EXPECT_EQ(s.name, "");
  }
}

// alloc returns the counter's value and then steps it. new_clip_id draws from the same counter,
// which is why it gives 3 after two plain calls.
TEST(SessionIds, OneCounterThatNeverWraps) {
  Session s;
  EXPECT_EQ(s.alloc(), 1u);
  EXPECT_EQ(s.alloc(), 2u);
  EXPECT_EQ(s.new_clip_id(), ClipId{3});
  EXPECT_EQ(s.next_id, 4u);
  // A counter of 0 is treated as 1: the call returns 1 and leaves 2 behind.
  s.next_id = 0;
  EXPECT_EQ(s.alloc(), 1u);
  EXPECT_EQ(s.next_id, 2u);
  // At the ceiling the last id is handed out and the counter stays there instead of wrapping to 0.
  s.next_id = kMax;
  EXPECT_EQ(s.alloc(), kMax);
  EXPECT_EQ(s.next_id, kMax);
}

TEST(SessionTracks, NamesColoursAndMasterPlacement) {
  Session s;
  const TrackId a1 = s.add_track(TrackKind::Audio, kMono);
  const TrackId a2 = s.add_track(TrackKind::Audio, kMono);
  EXPECT_EQ(a1, TrackId{1});
  EXPECT_EQ(s.track(a1)->name, "Audio 1");
  // Colours are handed out in palette order, so the exact values here and below depend on how many
  // tracks came before.
  EXPECT_EQ(s.track(a1)->color, (Rgb{0x56, 0x84, 0xd6}));
  EXPECT_EQ(s.track(a2)->name, "Audio 2");
  EXPECT_EQ(s.track(a2)->color, (Rgb{0x5e, 0xaa, 0xd6}));

  const TrackId m = s.add_track(TrackKind::Master, kStereo);
  const auto* master = s.track(m);
  EXPECT_EQ(master->name, "Master 1");
  EXPECT_EQ(master->color, kMasterColor);
  EXPECT_TRUE(master->mixer.input.is_main());
  EXPECT_TRUE(master->mixer.output.is_main());
  // Master is kept at the end of the list. Adding a3 therefore puts it at index 2, after the two
  // audio tracks, and moves Master to index 3.
  EXPECT_EQ(s.tracks.back()->id, m);

  // Inserted before the Master track; the Master track does not advance the palette.
  const TrackId a3 = s.add_track(TrackKind::Audio, kMono);
  EXPECT_EQ(*s.track_index(a3), 2u);
  EXPECT_EQ(s.track(a3)->color, (Rgb{0x50, 0xbe, 0xa8}));
  EXPECT_EQ(s.tracks.back()->id, m);
}

TEST(SessionTracks, UniqueNames) {
  Session s;
  // The number is appended after a space even when the base is empty, hence the leading blank.
  EXPECT_EQ(s.unique_track_name(""), " 1");
  // Video takes its bare name while that is free and counts only from the second track on, unlike
  // MIDI and Inst, which are numbered from the first.
  EXPECT_EQ(s.track(s.add_track(TrackKind::Video, kStereo))->name, "Video");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Video, kStereo))->name, "Video 1");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Video, kStereo))->name, "Video 2");
  // A name given by the caller is kept as it is while free. Repeats get the lowest numbers in
  // turn.
  EXPECT_EQ(s.track(s.add_track(TrackKind::Audio, kMono, "Bass"))->name, "Bass");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Audio, kMono, "Bass"))->name, "Bass 1");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Audio, kMono, "Bass"))->name, "Bass 2");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Audio, kMono, "audio"))->name, "audio");
  // No track is called "Audio" yet, but the name still comes back numbered. The "audio" track is
  // not the cause, as names differing only in case can stand side by side: the lookup test below
  // adds "DRUMS" and "Drums".
  EXPECT_EQ(s.track(s.add_track(TrackKind::Audio, kMono, "Audio"))->name, "Audio 1");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Midi, kStereo))->name, "MIDI 1");
  EXPECT_EQ(s.track(s.add_track(TrackKind::Instrument, kStereo))->name, "Inst 1");
}

TEST(SessionTracks, PaletteWrapsAfterSixteen) {
  Session s;
  s.add_track(TrackKind::Master, kStereo);
  TrackId last;
  // Seventeen tracks use palette positions 0 to 16, and position 16 wraps to entry 0. Had the
  // Master track counted, the last colour would be entry 1.
  for (int k = 0; k < 17; ++k) last = s.add_track(TrackKind::Aux, kStereo);
  EXPECT_EQ(s.track(last)->color, kTrackPalette[0]);
}

TEST(SessionTracks, LookupByNamePrefersExactMatch) {
  Session s;
  s.add_track(TrackKind::Audio, kMono, "DRUMS");
  const TrackId exact = s.add_track(TrackKind::Audio, kMono, "Drums");
  // "DRUMS" comes first in the list, so a single pass ignoring case would return the wrong track.
  // An exact match anywhere in the list has to win.
  EXPECT_EQ(s.track_by_name("Drums")->id, exact);
  // No name matches this spelling exactly, so the first match ignoring case is returned.
  EXPECT_EQ(s.track_by_name("drums")->name, "DRUMS");
  EXPECT_EQ(s.track_by_name("Keys"), nullptr);
  // An unknown id gives a null pointer from track and an empty optional from track_index. Neither
  // one throws.
  EXPECT_EQ(s.track(TrackId{99}), nullptr);
  EXPECT_FALSE(s.track_index(TrackId{99}));
}

TEST(SessionBusses, CaseInsensitiveAndFirstFormatKept) {
  Session s;
  const BusId a = s.add_bus("REVERB", kStereo);
  // add_bus returns the existing bus when the name matches without regard to case. The second
  // format is dropped, so callers cannot use it to change a bus.
  const BusId b = s.add_bus("reverb", kMono);
  EXPECT_EQ(a, b);
  ASSERT_EQ(s.busses.size(), 1u);
  EXPECT_EQ(s.busses[0].name, "REVERB");
  EXPECT_EQ(s.busses[0].format, kStereo);
  EXPECT_EQ(s.bus_by_name("ReVerb")->id, a);
  EXPECT_EQ(s.bus(a)->name, "REVERB");
  EXPECT_EQ(s.bus_by_name("Delay"), nullptr);
}

TEST(SessionMarkers, NumberingOrderAndEnd) {
  Session s;
  // The end passed in, 100, lies before the start. The marker is stored with its end at 500, the
  // start.
  const MarkerId m1 = s.add_marker("a", markers::MarkerKind::Marker, 500, 100);
  EXPECT_EQ(s.marker(m1)->end, 500);
  EXPECT_EQ(s.marker(m1)->number, 1u);
  EXPECT_EQ(s.marker(m1)->ruler, 1);
  s.add_marker("b", markers::MarkerKind::Selection, 100, 200);
  // "b" starts at 100 and has sorted ahead of "a", so index 0 is now "b". This is why the test
  // looks markers up by id after each addition.
  s.markers[0].number = 5;  // numbers in use: 5 and 1
  const MarkerId m3 = s.add_marker("c", markers::MarkerKind::Marker, 500, 500);
  // The next number is the highest in use plus one: 5 + 1 = 6. It is neither the first free
  // number, 2, nor the count plus one, 3.
  EXPECT_EQ(s.marker(m3)->number, 6u);
  ASSERT_EQ(s.markers.size(), 3u);
  // Markers are ordered by start. "a" and "c" both start at 500 and keep the order in which they
  // were added.
  EXPECT_EQ(s.markers[0].name, "b");
  EXPECT_EQ(s.markers[1].name, "a");
  EXPECT_EQ(s.markers[2].name, "c");
  // With the highest number already at the 32-bit limit, the next marker gets that same number
  // instead of wrapping to 0, so numbers can repeat here. Ids are what tell markers apart.
  s.markers[0].number = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(s.marker(s.add_marker("d", markers::MarkerKind::None, 0, 0))->number,
            std::numeric_limits<std::uint32_t>::max());
}

TEST(SessionQueries, ContentEndAndFindClipUseActivePlaylistsOnly) {
  Session s;
  const TrackId t = s.add_track(TrackKind::Audio, kMono);
  EXPECT_EQ(s.content_end(), 0);
  // Playlist 1 exists but playlist 0 is active, so this clip must stay out of both the end and the
  // lookups. The far marker must not extend the content either.
  put(s, t, 1, audio_clip(50, 1000, 500));
  s.add_marker("far", markers::MarkerKind::Marker, 1'000'000, 1'000'000);
  EXPECT_EQ(s.content_end(), 0);
  EXPECT_FALSE(s.find_clip(ClipId{50}));
  EXPECT_EQ(s.find_clip_mut(ClipId{50}), nullptr);
  put(s, t, 0, audio_clip(51, 100, 50));
  EXPECT_EQ(s.content_end(), 150);
  const auto found = s.find_clip(ClipId{51});
  ASSERT_TRUE(found);
  // The result pairs the id of the owning track with a pointer to the clip.
  EXPECT_EQ(found->first, t);
  EXPECT_EQ(found->second->start, 100);
  // Switching playlists changes the answer at once: clip 50 now counts, 1000 + 500 = 1500, and
  // clip 51 no longer does.
  s.track_mut(t)->active_playlist = 1;
  EXPECT_EQ(s.content_end(), 1500);
}

TEST(SessionQueries, MainFormat) {
  Session s;
  EXPECT_EQ(s.main_format(), kStereo);
  // With no outputs at all the answer falls back to stereo.
  s.outputs.clear();
  EXPECT_EQ(s.main_format(), kStereo);
  // The first output's format is passed on only in some cases: 5.1 and ambisonics(3) come back
  // unchanged, while mono and ambisonics(4) are replaced by stereo.
  const struct {
    ChannelFormat first;
    ChannelFormat want;
  } cases[] = {
      {kMono, kStereo},
      {ChannelFormat(ChannelFormat::Kind::Surround51), ChannelFormat(ChannelFormat::Kind::Surround51)},
      {ChannelFormat::ambisonics(3), ChannelFormat::ambisonics(3)},
      {ChannelFormat::ambisonics(4), kStereo}};
  for (const auto& c : cases) {
    s.outputs = {mixer::OutputPath{"Out", 0, c.first}};
    EXPECT_EQ(s.main_format(), c.want) << c.first.label();
  }
}

TEST(SessionQueries, AllClipsWalksEveryPlaylistInOrder) {
  Session s;
  const TrackId t1 = s.add_track(TrackKind::Audio, kMono);
  const TrackId t2 = s.add_track(TrackKind::Audio, kMono);
  put(s, t1, 0, audio_clip(10, 0, 10, 7));
  put(s, t1, 1, audio_clip(11, 0, 10, 8));
  // Makes playlist 0 inactive, so finding clip 10 below shows that all_clips does not stop at the
  // active playlist.
  s.track_mut(t1)->active_playlist = 1;
  put(s, t2, 0, audio_clip(12, 0, 10, 7));
  // This video clip carries the same number, 7, as the audio source. clips_using must leave it
  // out, although all_clips lists it.
  put(s, t2, 0, clip::Clip::video(ClipId{13}, "v", SourceId{7}, 0, 20, 10));
  std::vector<std::uint64_t> ids;
  for (const auto* c : s.all_clips()) ids.push_back(c->id.value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{10, 11, 12, 13}));
  ids.clear();
  for (const auto* c : s.clips_using(SourceId{7})) ids.push_back(c->id.value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{10, 12}));
}

// A source is found by its id whatever order the list is in, as a walk down the list finds it (the first
// of an id listed twice in order), and none for an id the list lacks.
TEST(SessionQueries, SourceByIdInAnyOrder) {
  // Covers empty, single, rising, falling and shuffled lists, one with a repeated id and one
  // containing 0. A search that took the ids to be sorted would pass the third list and fail on
  // the later ones.
  const std::vector<std::vector<std::uint64_t>> orders = {
      {}, {4}, {1, 2, 3, 5, 8, 13}, {13, 8, 5, 3, 2, 1}, {5, 1, 13, 2, 8, 3}, {1, 2, 2, 3, 9}, {9, 3, 14, 0, 7}};
  for (const auto& ids : orders) {
    Session s;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      source::Source x;
      x.id = SourceId{ids[k]};
      x.name = std::to_string(k);
      s.sources.push_back(x);
    }
    // The range spans every id in the lists and the gaps between them, such as 4 in the third
    // list, so misses are tested as well as hits.
    for (std::uint64_t id = 0; id <= 14; ++id) {
      const source::Source* walked = nullptr;
      for (const auto& x : s.sources)
        if (x.id == SourceId{id}) {
          walked = &x;
          break;
        }
      // Compares pointers, not contents. For {1, 2, 2, 3, 9}, id 2 must give the element at
      // position 1, not its twin at position 2.
      EXPECT_EQ(s.source(SourceId{id}), walked) << "id " << id << " of " << ids.size() << " sources";
    }
  }
}

TEST(SessionCopies, ChangingACopyTouchesOnlyWhatChanged) {
  Session s;
  const TrackId t1 = s.add_track(TrackKind::Audio, kMono);
  const TrackId t2 = s.add_track(TrackKind::Midi, kMono);
  put(s, t1, 0, audio_clip(10, 0, 100));
  s.pool.insert(SourceId{1}, source::SourceAudio::shared({{{0.5f, 0.25f}}, 48000}));

  Session copy = s;
  EXPECT_EQ(copy, s);
  // Only the track holding the clip may be split off by this write. Track 1 must still be the same
  // in both sessions afterwards, which is what keeps copies cheap.
  copy.find_clip_mut(ClipId{10})->name = "renamed";
  EXPECT_EQ(s.find_clip(ClipId{10})->second->name, "c");
  EXPECT_NE(copy, s);
  EXPECT_FALSE(copy.tracks[0].same(s.tracks[0]));
  EXPECT_TRUE(copy.tracks[1].same(s.tracks[1]));
  EXPECT_EQ(s.track(t2)->name, copy.track(t2)->name);
  // The raw pointers are equal, so copying a session does not duplicate its audio.
  EXPECT_EQ(copy.pool.get(SourceId{1}).get(), s.pool.get(SourceId{1}).get());

  // Pools compare by the identity of the shared audio, not by the samples.
  Session again = s;
  again.pool.insert(SourceId{1}, source::SourceAudio::shared({{{0.5f, 0.25f}}, 48000}));
  EXPECT_NE(again, s);
}

TEST(SessionPool, InsertRemoveAndFrames) {
  // The channels differ in length on purpose: frames() reports the shorter, 90, and there is one
  // overview per channel.
  const auto audio = source::SourceAudio::make({{std::vector<float>(100), std::vector<float>(90)}, 48000});
  EXPECT_EQ(audio.peaks().size(), 2u);
  EXPECT_EQ(audio.frames(), 90u);
  const auto empty = source::SourceAudio::make({});
  EXPECT_TRUE(empty.peaks().empty());
  EXPECT_EQ(empty.frames(), 0u);

  // Overviews come when first asked, from several threads at once, and belong to their own samples.
  std::vector<float> ramp(5000);
  // The ramp repeats every 97 samples, from -0.5 to just under 0.5, so its overview cannot be
  // mistaken for that of the constant second channel.
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k % 97) / 97.0f - 0.5f;
  const auto shared = source::SourceAudio::shared({{ramp, std::vector<float>(5000, 0.25f)}, 48000});
  std::vector<std::thread> askers;
  // No overview has been asked for yet, so the four threads compete to be first. They hold
  // `shared` by reference and must be joined before it goes away.
  for (int k = 0; k < 4; ++k) askers.emplace_back([&] { (void)shared->peaks(); });
  for (auto& t : askers) t.join();
  ASSERT_EQ(shared->peaks().size(), 2u);
  EXPECT_EQ(shared->peaks()[0], audio_io::peaks::Peaks::build(ramp));
  source::SourceAudio changed = *shared;
  EXPECT_EQ(changed.peaks()[0], audio_io::peaks::Peaks::build(ramp));
  const std::vector<float> ones(5000, 1.0f);
  // `changed` has already given out overviews of the ramp. Assigning new samples must drop those,
  // and must not disturb `shared`, from which it was copied.
  changed = source::SourceAudio::make({{ones, ones}, 48000});
  EXPECT_EQ(changed.peaks()[0], audio_io::peaks::Peaks::build(ones));
  EXPECT_EQ(shared->peaks()[0], audio_io::peaks::Peaks::build(ramp));

  source::SourcePool pool;
  pool.insert(SourceId{3}, std::make_shared<const source::SourceAudio>(audio));
  const auto replacement = std::make_shared<const source::SourceAudio>(empty);
  // Inserting under an id already present replaces the entry, so the size stays 1.
  pool.insert(SourceId{3}, replacement);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.get(SourceId{3}), replacement);
  // Removing an absent id returns null and changes nothing. Removing a present one hands back the
  // audio.
  EXPECT_EQ(pool.remove(SourceId{4}), nullptr);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.remove(SourceId{3}), replacement);
  EXPECT_FALSE(pool.contains(SourceId{3}));
}

TEST(TrackModel, NewTracksByKind) {
  const auto t = track::Track::make(TrackId{1}, "Keys", TrackKind::Midi, kStereo, Rgb{1, 2, 3});
  // Stereo was asked for, but a MIDI track is always made mono, and its mixer is built from that
  // corrected format. An instrument track keeps the format it is given.
  EXPECT_EQ(t.format, kMono);
  EXPECT_EQ(t.mixer, mixer::Mixer::make(kMono));
  EXPECT_EQ(t.view, "notes");
  EXPECT_TRUE(t.ticks_timebase);
  EXPECT_TRUE(t.folder_open);
  ASSERT_EQ(t.playlists.size(), 1u);
  EXPECT_EQ(t.playlists[0].name, "Keys");
  EXPECT_TRUE(t.playlists[0].clips->empty());
  EXPECT_EQ(t.height, track::TrackHeight::Medium);

  const auto inst = track::Track::make(TrackId{2}, "I", TrackKind::Instrument, kStereo, Rgb{});
  EXPECT_EQ(inst.format, kStereo);
  EXPECT_TRUE(inst.ticks_timebase);
  for (auto k : {TrackKind::Master, TrackKind::Aux, TrackKind::Vca, TrackKind::Folder})
    EXPECT_EQ(track::Track::make(TrackId{3}, "x", k, kStereo, Rgb{}).view, "volume");
  for (auto k : {TrackKind::Audio, TrackKind::Video}) {
    const auto x = track::Track::make(TrackId{3}, "x", k, kStereo, Rgb{});
    EXPECT_EQ(x.view, "waveform");
    EXPECT_FALSE(x.ticks_timebase);
  }
}

TEST(TrackModel, KindAndHeightIds) {
  using track::TrackHeight;
  EXPECT_EQ(track::track_kind_from_id("AUDIO"), TrackKind::Audio);
  EXPECT_EQ(track::track_kind_from_id("Audio Track"), TrackKind::Audio);
  // Only whole known spellings are accepted, in any case. " Track" is not simply stripped, as
  // "Folder Track" is refused below, and neither are surrounding spaces.
  EXPECT_EQ(track::track_kind_from_id("routing folder track"), TrackKind::Folder);
  EXPECT_EQ(track::track_kind_from_id("vca master"), TrackKind::Vca);
  for (const char* bad : {"Folder Track", " audio", "", "Midi Track "})
    EXPECT_FALSE(track::track_kind_from_id(bad)) << bad;
  EXPECT_EQ(track::track_height_from_id("Jumbo"), TrackHeight::Jumbo);
  EXPECT_EQ(track::track_height_from_id("EXTREME"), TrackHeight::Extreme);
  // "Fit" is a real TrackHeight value, but this lookup does not offer it.
  for (const char* bad : {"fit", "medium ", "Fit", ""}) EXPECT_FALSE(track::track_height_from_id(bad)) << bad;
}

TEST(TrackModel, LanesAndActivePlaylist) {
  using automation::AutoParam;
  auto t = track::Track::make(TrackId{1}, "A", TrackKind::Audio, kMono, Rgb{});
  EXPECT_EQ(t.lane(AutoParam::volume()), nullptr);
  // lane only looks and returns null when there is nothing, whereas lane_mut creates the lane,
  // enabled and empty. Later calls return the same lane, with its point.
  auto& lane = t.lane_mut(AutoParam::volume());
  EXPECT_TRUE(lane.enabled);
  EXPECT_TRUE(lane.points.empty());
  lane.set_point(10, -6.0f);
  EXPECT_EQ(t.lane_mut(AutoParam::volume()).points.size(), 1u);
  // Parameter names keep their case, so "Gain" and "gain" are two lanes. With volume that makes
  // three.
  t.lane_mut(AutoParam::plugin(0, "Gain"));
  t.lane_mut(AutoParam::plugin(0, "gain"));
  EXPECT_EQ(t.automation.size(), 3u);
  EXPECT_NE(t.lane(AutoParam::plugin(0, "gain")), nullptr);

  t.playlists.push_back({"two", {}});
  t.playlists[0].clips.mut().push_back(audio_clip(1, 0, 10));
  // There are two playlists, so index 5 points past the end. clips() is then empty and active()
  // null, with no read out of range.
  t.active_playlist = 5;
  EXPECT_TRUE(t.clips().empty());
  EXPECT_EQ(t.active(), nullptr);
  t.active_playlist = 0;
  EXPECT_EQ(t.clips().size(), 1u);
}

TEST(TrackModel, PlaylistEndSortAndLookup) {
  track::Playlist p{"p", {}};
  EXPECT_EQ(p.end(), 0);
  // Start plus length would overflow here, so the end is held at the largest value.
  p.clips.mut().push_back(audio_clip(1, std::numeric_limits<std::int64_t>::max(), 10));
  EXPECT_EQ(p.end(), std::numeric_limits<std::int64_t>::max());
  // Order is by start, then by id: 9 at 0 comes first, then 3 and 7, which share start 100 and
  // were stored the other way round.
  p.clips = std::vector<clip::Clip>{audio_clip(7, 100, 1), audio_clip(9, 0, 1), audio_clip(3, 100, 1)};
  p.sort();
  std::vector<std::uint64_t> ids;
  for (const auto& c : *p.clips) ids.push_back(c.id.value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{9, 3, 7}));
  ASSERT_NE(p.clip_mut(ClipId{3}), nullptr);
  EXPECT_EQ(p.clip_mut(ClipId{3})->start, 100);
  EXPECT_EQ(p.clip_mut(ClipId{4}), nullptr);
}

TEST(EditStateModel, FlagsValuesAndIds) {
  EditState e;
  EXPECT_TRUE(e.flag("waveform.peak"));
  EXPECT_TRUE(e.flag("view.clip.name"));
  EXPECT_FALSE(e.flag("waveform.power"));
  EXPECT_EQ(e.value("absent", 3.5), 3.5);
  e.values["gain"] = -6.0;
  // A stored NaN counts as absent, so value returns the caller's fallback.
  e.values["nan"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(e.value("gain", 99.0), -6.0);
  EXPECT_EQ(e.value("nan", 2.0), 2.0);
  // The flag is already on by default, so setting it again leaves the five default flags as they
  // are.
  e.set_flag("waveform.peak", true);
  EXPECT_EQ(e.flags.size(), 5u);
  // Flags are matched as whole strings. Clearing "mode" must not remove "mode=fast", and
  // "mode=fast" does not make "mode" read as set.
  e.flags.insert("mode=fast");
  e.set_flag("mode", false);
  EXPECT_TRUE(e.flags.contains("mode=fast"));
  EXPECT_FALSE(e.flag("mode"));
  e.set_flag("waveform.peak", false);
  EXPECT_FALSE(e.flag("waveform.peak"));

  EditState a, b;
  b.values["x"] = 1.0;
  EXPECT_NE(a, b);
  // Equality compares the doubles directly, and NaN differs from itself. A state holding one is
  // never equal, even to itself.
  a.zoom.samples_per_px = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(a, a);

  EXPECT_EQ(tool_from_id("SMART"), Tool::Smart);
  EXPECT_EQ(tool_from_id("Smart"), Tool::Smart);
  for (const char* bad : {" smart", "smart tool", ""}) EXPECT_FALSE(tool_from_id(bad)) << bad;
  // Several spellings lead to one mode, in any case, but the underscore is required:
  // "gridrelative" is refused.
  EXPECT_EQ(edit_mode_from_id("Absolute_Grid"), EditMode::Grid);
  EXPECT_EQ(edit_mode_from_id("REL_GRID"), EditMode::GridRelative);
  EXPECT_EQ(edit_mode_from_id("grid_relative"), EditMode::GridRelative);
  for (const char* bad : {"gridrelative", "relative", ""}) EXPECT_FALSE(edit_mode_from_id(bad)) << bad;
}
