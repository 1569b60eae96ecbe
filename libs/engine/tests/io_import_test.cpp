// Media import and MIDI export, against files made by sox, ffmpeg and mido.

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/midi_export.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/midi/smf.hpp>

#include "io_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <set>

namespace halvorin::engine::testing {
namespace {

namespace io = engine::io;
using audio_io::FileFormat;
using model::TrackId;
using model::mixer::ChannelFormat;

// The id must belong to a track the session holds: the lookup's pointer is dereferenced with no
// check.
const model::track::Track& track_of(const Engine& e, std::uint64_t id) {
  return *e.session().track(TrackId{id});
}

// The result of io::add_source is checked in two places: the session's source record and the audio
// in the pool. Both must agree on rate and length after resampling.
TEST(AddSource, PlaceholderPathsAreUniqueAndAudioIsAtTheSessionRate) {
  Session s;
  // 441 frames at 44100 Hz last 10 ms, which is the 480 frames at 48000 Hz expected below.
  const auto a = io::add_source(s, "take.wav", sine(2, 441, 44100), std::nullopt, FileFormat::Flac);
  const auto b = io::add_source(s, "take.wav", sine(1, 10, 48000), std::nullopt, FileFormat::Wav);
  // A path passed in is kept as given, with no folder put before it. The name starts with a dot
  // and has no other, so nothing is cut from it as an extension, while `take.wav` becomes `take`.
  const auto c = io::add_source(s, ".hidden", sine(1, 10, 48000), "given/path.wav", FileFormat::Wav);
  // The placeholder takes its extension from the name passed in, not from the format: this source
  // is recorded as Flac and its path still ends in .wav.
  EXPECT_EQ(s.source(a)->path, "Audio Files/take.wav");
  // A second source of the same name gets its number before the extension, so the path still ends
  // in .wav.
  EXPECT_EQ(s.source(b)->path, "Audio Files/take-2.wav");
  EXPECT_EQ(s.source(c)->path, "given/path.wav");
  EXPECT_EQ(s.source(c)->name, ".hidden");
  const auto& src = *s.source(a);
  EXPECT_EQ(src.name, "take");
  EXPECT_EQ(src.sample_rate, 48000u);
  EXPECT_EQ(src.frames, 480u);
  EXPECT_EQ(src.channels, 2u);
  EXPECT_EQ(src.format, FileFormat::Flac);
  EXPECT_TRUE(src.unsaved);
  EXPECT_EQ(s.pool.get(a)->load().value()->sample_rate, 48000u);
  EXPECT_EQ(s.pool.get(a)->frames(), 480u);
}

// Each case goes through one shared engine with no track given, so each import adds a source and a
// track of its own. The indexes after the loop rely on that and on the order of the cases.
TEST(ImportAudio, FilesMadeByPeers) {
  TempDir dir;
  const struct {
    std::string file, command;
    FileFormat format;
    std::size_t channels;
  } cases[] = {
      {"kick.WAV", "sox -n -r 48000 -c 2 -b 16 '{}' synth 0.1 sine 100", FileFormat::Wav, 2},
      {"pad.aiff", "sox -n -r 48000 -c 1 -b 24 '{}' synth 0.1 sine 300", FileFormat::Aiff, 1},
      {"loop.flac", "sox -n -r 48000 -c 2 -b 16 '{}' synth 0.1 sine 500", FileFormat::Flac, 2},
      {"vox.mp3", "ffmpeg -v quiet -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 -ac 1 '{}'",
       FileFormat::Mp3, 1},
      {"six.wav", "sox -n -r 48000 -c 6 -b 16 '{}' synth 0.05 sine 100", FileFormat::Wav, 6},
      {"ten.wav", "sox -n -r 48000 -c 10 -b 16 '{}' synth 0.05 sine 100", FileFormat::Wav, 10},
  };
  Engine e;
  for (const auto& c : cases) {
    const fs::path file = dir / c.file;
    // The command is known only at run time, so fmt::runtime is needed to pass it as a format
    // string. The path lands between the single quotes of the shell command.
    ASSERT_TRUE(sh(fmt::format(fmt::runtime(c.command), file.string()))) << c.command;
    auto result = io::import_audio_bytes(e, c.file, read_bytes(file), file.string(), std::nullopt, 4800);
    ASSERT_TRUE(result) << c.file << ": " << result.error().text();
    const auto& r = *result;
    EXPECT_EQ(r["channels"], c.channels);
    const auto& track = track_of(e, r["track"].get<std::uint64_t>());
    const auto* source = e.session().source(model::SourceId{r["source"].get<std::uint64_t>()});
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->format, c.format) << c.file;
    EXPECT_EQ(source->path, file.string());
    // With no track asked for, the new track and its clip both take the source's name, which has
    // lost its extension.
    EXPECT_EQ(track.name, source->name);
    ASSERT_EQ(track.clips().size(), 1u);
    EXPECT_EQ(track.clips()[0].start, 4800);
    EXPECT_EQ(track.clips()[0].length, static_cast<std::int64_t>(source->frames));
    EXPECT_EQ(track.clips()[0].name, source->name);
    EXPECT_EQ(r["frames"], source->frames);
  }
  const auto& kick = *e.session().tracks[0];
  EXPECT_EQ(kick.name, "kick");
  EXPECT_EQ(kick.format, ChannelFormat(ChannelFormat::Kind::Stereo));
  // 0.1 s at 48000 Hz is 4800 frames. The file is already at the session's rate, so the count is
  // the file's own.
  EXPECT_EQ(e.session().sources[0].frames, 4800u);
  // The track's format follows the channel count: six channels make a 5.1 track. Ten channels get
  // a stereo track, though the source still reports ten.
  EXPECT_EQ(e.session().tracks[4]->format, ChannelFormat(ChannelFormat::Kind::Surround51));
  EXPECT_EQ(e.session().tracks[5]->format, ChannelFormat(ChannelFormat::Kind::Stereo));
}

TEST(ImportAudio, OtherRatesBroadcastTimeAndAGivenTrack) {
  TempDir dir;
  Engine e;
  // The track is made stereo to suit the two-channel file. The import has to use it and add none,
  // which the track count at the end confirms.
  const TrackId target = e.session_mut().add_track(model::track::TrackKind::Audio,
                                                   ChannelFormat(ChannelFormat::Kind::Stereo), "Target");
  audio_io::BwfInfo bwf;
  bwf.time_reference = 123456789;
  auto result = io::import_audio_bytes(
      e, "bwf.wav", wav_bytes(sine(2, 4410, 44100), audio_io::BitDepth::Int24, bwf), std::nullopt, target, 0);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["track"], target.value);
  // 4410 frames at 44100 Hz are 0.1 s, so 4800 frames at the session's rate. The clip's length
  // below is counted at that rate too.
  EXPECT_EQ((*result)["frames"], 4800);
  const auto& src = e.session().sources[0];
  // The time reference stays the number the file carries. Scaled to 48000 Hz like the audio, it
  // would be about 134.4 million.
  EXPECT_EQ(src.time_reference, 123456789u);
  EXPECT_EQ(src.path, "Audio Files/bwf.wav");
  EXPECT_EQ(e.session().tracks.size(), 1u);
  EXPECT_EQ(e.session().tracks[0]->clips()[0].length, 4800);
}

TEST(ImportAudio, RefusedFilesLeaveTheSessionAlone) {
  Engine e;
  // Taken before the first refusal and compared after the second, so one check covers both.
  const auto revision = e.revision();
  const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
  auto bad = io::import_audio_bytes(e, "junk.wav", junk, std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("junk.wav: ")) << bad.error().text();
  audio_io::AudioBuffer empty;
  empty.sample_rate = 48000;
  // One channel with no samples in it: the file has a valid layout and lacks only frames, which
  // leads to the `no audio` error and not to a decoding one.
  empty.channels.assign(1, {});
  auto none = io::import_audio_bytes(e, "empty.wav", wav_bytes(empty), std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "empty.wav: no audio");
  EXPECT_EQ(e.revision(), revision);
  EXPECT_TRUE(e.session().sources.empty());
}

// Every sample of a source's audio, bit for bit.
std::vector<std::uint32_t> sample_bits(const model::source::SourceAudio& audio) {
  auto whole = audio.load();
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value. A
  // failed load is therefore recorded here, and the empty result is returned two lines down.
  EXPECT_TRUE(whole) << whole.error().message();
  std::vector<std::uint32_t> bits;
  if (!whole) return bits;
  // Channels follow one another with no mark between them. Comparing bit patterns is stricter than
  // comparing floats: 0.0 and -0.0 differ, and a NaN equals itself.
  for (const auto& channel : (*whole)->channels)
    for (const float x : channel) bits.push_back(std::bit_cast<std::uint32_t>(x));
  return bits;
}

// Importing a file from its path reads its audio where it lies, or decodes and resamples it a stretch at a
// time into a file of the process's own; either way the session is the one importing its bytes whole
// makes: the same result, records and samples, and a save writes the same media and session file. White
// noise at the session's rate and at others, through the native readers and the decoding library, long
// enough that the decoder's packets and the resampler's runs come many times over.
TEST(ImportAudio, FromItsPathIsTheImportOfItsBytes) {
  TempDir dir;
  // 1.7 s gives 74970 frames at 44100 Hz, 81600 at 48000 Hz and 163200 at 96000 Hz. The -R in the
  // commands makes sox's random noise the same on each run.
  const std::string noise = "synth 1.7 whitenoise gain -1";
  const struct {
    std::string file, command;
  } cases[] = {
      {"at_rate.wav", "sox -R -n -r 48000 -c 2 -b 24 '{}' " + noise},
      {"float.wav", "sox -R -n -r 48000 -c 3 -e floating-point -b 32 '{}' " + noise},
      {"at_rate.aif", "sox -R -n -r 48000 -c 1 -b 16 '{}' " + noise},
      {"cd.wav", "sox -R -n -r 44100 -c 2 -b 16 '{}' " + noise},
      {"hires.aiff", "sox -R -n -r 96000 -c 2 -b 24 '{}' " + noise},
      {"at_rate.flac", "sox -R -n -r 48000 -c 2 -b 24 '{}' " + noise},
      {"cd.flac", "sox -R -n -r 44100 -c 1 -b 16 '{}' " + noise},
      {"cd.mp3", "sox -R -n -r 44100 -c 2 -b 16 -t wav - " + noise + " | ffmpeg -v quiet -i - '{}'"},
      {"at_rate.mp3", "sox -R -n -r 48000 -c 1 -b 16 -t wav - " + noise + " | ffmpeg -v quiet -i - '{}'"},
      {"at_rate.ogg", "sox -R -n -r 48000 -c 2 -b 16 '{}' " + noise},
      {"cd.ogg",
       "sox -R -n -r 44100 -c 1 -b 16 -t wav - " + noise + " | ffmpeg -v quiet -i - -c:a libvorbis '{}'"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.file;
    ASSERT_TRUE(sh(fmt::format(fmt::runtime(c.command), file.string()))) << c.command;
    // Two new engines for each file, so that both imports start from the same state and the ids in
    // their results and records can be compared directly.
    Engine whole;
    Engine streamed;
    auto expected = io::import_audio_bytes(whole, c.file, read_bytes(file), file.string(), std::nullopt, 480);
    ASSERT_TRUE(expected) << c.file << ": " << expected.error().text();
    auto got = io::import_audio_file(streamed, file.string(), std::nullopt, 480);
    ASSERT_TRUE(got) << c.file << ": " << got.error().text();
    EXPECT_EQ(*got, *expected) << c.file;
    // This has to stop the test on failure: the lines below take the id from one session and look
    // it up in the other's pool.
    ASSERT_EQ(streamed.session().sources, whole.session().sources) << c.file;
    const auto id = streamed.session().sources[0].id;
    const auto audio = streamed.session().pool.get(id);
    // Without this check a path import that simply read the file whole would pass the comparisons
    // below. It comes before sample_bits, which loads the audio.
    EXPECT_EQ(audio->in_memory(), nullptr) << c.file << ": the audio is held whole";
    EXPECT_EQ(sample_bits(*audio), sample_bits(*whole.session().pool.get(id))) << c.file;
    EXPECT_EQ(audio->peaks(), whole.session().pool.get(id)->peaks()) << c.file;

    // Both sessions are saved under the same file name in separate folders, so the name cannot
    // make the documents differ.
    ASSERT_TRUE(io::save_session(whole, dir / "whole" / "s.brakel"));
    ASSERT_TRUE(io::save_session(streamed, dir / "streamed" / "s.brakel"));
    // The saved media is a WAV named after the file's stem whatever came in: `cd.mp3` is saved as
    // `Audio Files/cd.wav`.
    const std::string media = "Audio Files/" + fs::path(c.file).stem().string() + ".wav";
    EXPECT_EQ(read_bytes(dir / "streamed" / media), read_bytes(dir / "whole" / media)) << c.file;
    // The documents alike but for the file each fingerprint was taken of (its times and inode).
    const auto bytes_only = [](std::string text) {
      // Works on its own copy of the text. In each fingerprint the first two space-separated
      // fields, hash and size, stay and the rest up to the closing quote goes: `ab 12 34 56`
      // becomes `ab 12`.
      const std::string key = "\"fingerprint\": \"";
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const auto hash_end = text.find(' ', at + key.size());
        const auto size_end = text.find(' ', hash_end + 1);
        const auto close = text.find('"', at + key.size());
        // With just one space in the value, the second space found lies past the closing quote.
        // The test then leaves the text alone, where erasing would reach into the next field.
        if (size_end < close) text.erase(size_end, close - size_end);
      }
      return text;
    };
    EXPECT_EQ(bytes_only(read_string(dir / "streamed" / "s.brakel")),
              bytes_only(read_string(dir / "whole" / "s.brakel")))
        << c.file;
    // Several cases share a stem, such as `at_rate.wav` and `at_rate.aif`, and so a media name.
    // The folders are emptied so that a later save does not meet an earlier case's files.
    fs::remove_all(dir / "whole");
    fs::remove_all(dir / "streamed");
  }
}

// An import's scratch copy lasts as long as something refers to its audio (the session, a step of its undo
// or redo history, the clipboard) and goes with the last of them, long before the process ends: a long
// server that imports, undoes and starts anew does not fill the temporary folder.
TEST(ImportAudio, ScratchCopiesGoWithTheLastReferenceToTheirAudio) {
  TempDir dir;
  write_bytes(dir / "a.wav", wav_bytes(sine(2, 4800, 48000)));
  write_bytes(dir / "b.wav", wav_bytes(sine(1, 4410, 44100)));
  {
    // Saved as `S` and opened further down as `S.brakel`: the save adds the extension. The block
    // ends this engine before the one under test is made.
    Engine writer(tone_session());
    ASSERT_TRUE(io::save_session(writer, dir / "other" / "S"));
  }
  // Held by pointer so that the engine can be destroyed in the middle of the test and the folder
  // looked at afterwards.
  auto e = std::make_unique<Engine>();
  // Hands back the path as a copy and not the audio, so the test is not itself one of the holders
  // that keep a scratch file alive.
  const auto import = [&](const fs::path& file) {
    const auto r = run(*e, "file.import_audio", json::Value{{"path", file.string()}});
    const auto audio = e->session().pool.get(model::SourceId{r["imported"][0]["source"].get<std::uint64_t>()});
    return fs::path(std::string(audio->file_path()));
  };
  const auto copy_all = [&] {
    run(*e, "edit.select_all");
    run(*e, "edit.copy");
  };
  const auto a = import(dir / "a.wav");  // kept as it is
  const auto b = import(dir / "b.wav");  // resampled
  const fs::path folder = a.parent_path();
  ASSERT_EQ(b.parent_path(), folder);
  // Even a file already at the session's rate is copied: the pool's audio lies outside the folder
  // the import read from.
  ASSERT_NE(folder, dir.path);
  // True when the folder holds exactly these files, so a missing file fails as well as one left
  // over. Names starting with a dot are skipped. On a mismatch the files found are reported, since
  // the bool alone would not say which they were.
  const auto kept = [&](std::initializer_list<fs::path> files) {
    std::set<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().front() != '.') listed.insert(entry.path());
    if (listed == std::set<fs::path>(files)) return true;
    for (const auto& file : listed) ADD_FAILURE() << "in the keeping: " << file.filename().string();
    return false;
  };
  EXPECT_TRUE(kept({a, b}));

  // One undo for each import. The session then refers to neither file, and the redo steps are what
  // keeps both.
  run(*e, "edit.undo");
  run(*e, "edit.undo");
  EXPECT_TRUE(kept({a, b})) << "redo still holds them";
  const auto c = import(dir / "a.wav");
  EXPECT_TRUE(kept({c})) << "a new step drops what redo held";

  // `x.wav` was never written, while `a.wav` before it is good. The command fails as a whole, and
  // the copy made for the good file must go too.
  const json::Value both{{"paths", json::Value::array({(dir / "a.wav").string(), (dir / "x.wav").string()})}};
  EXPECT_FALSE(e->execute("file.import_audio", both));
  EXPECT_TRUE(kept({c})) << "a failed import leaves nothing";

  // The copy comes before the new session, which drops the session and its history. From there the
  // clipboard is the last holder of c.
  copy_all();
  run(*e, "session.new");
  EXPECT_TRUE(kept({c})) << "the clipboard holds it";
  const auto d = import(dir / "b.wav");
  // d was never copied to the clipboard, so opening another session takes its last reference. c
  // stays, because the clipboard outlives the change of session.
  run(*e, "session.open", json::Value{{"path", (dir / "other" / "S.brakel").string()}});
  EXPECT_TRUE(kept({c})) << "opening a session drops the one before and its history";
  const auto f = import(dir / "a.wav");
  copy_all();
  EXPECT_TRUE(kept({f})) << "a new copy drops what the clipboard held";
  // Destroying the engine ends the session, the history and the clipboard together. The folder
  // itself must remain, as listing a missing one would throw.
  e.reset();
  EXPECT_TRUE(kept({}));
  (void)d;
}

// A file the path import cannot take fails as the import of its bytes does, and changes nothing.
TEST(ImportAudio, FromItsPathRefusesAsTheBytesImportDoes) {
  TempDir dir;
  write_bytes(dir / "junk.mp3", {'n', 'o', 'p', 'e'});
  audio_io::AudioBuffer empty;
  empty.sample_rate = 44100;
  // Two channels without a sample, at a rate other than the session's.
  empty.channels.assign(2, {});
  write_bytes(dir / "empty.wav", wav_bytes(empty));
  fs::create_directory(dir / "folder.wav");
  // Compressed files cut short: a FLAC stream that ends inside a frame, Ogg pages with no stream headers.
  ASSERT_TRUE(
      sh(fmt::format("sox -R -n -r 44100 -c 2 -b 16 '{}' synth 1 whitenoise", (dir / "full.flac").string())));
  auto flac = read_bytes(dir / "full.flac");
  // White noise hardly compresses, so a second of 16-bit stereo takes far more than the 3000 bytes
  // cut off. The start of the file stays whole, so it still looks like a FLAC file until decoding
  // gets to the cut.
  flac.resize(flac.size() - 3000);
  write_bytes(dir / "cut.flac", flac);
  std::vector<std::uint8_t> pages;
  for (int n = 0; n < 40; ++n) {
    const std::uint8_t page[] = {'O', 'g', 'g', 'S', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                 9,   9,   9,   9,   0, 0, 0, 0, 0, 0, 0, 0, 1, 200};
    pages.insert(pages.end(), std::begin(page), std::end(page));
    // Each turn adds the 28 bytes above and 200 bytes filled with n, 228 in all, so 40 turns make
    // a file of 9120 bytes.
    pages.resize(pages.size() + 200, static_cast<std::uint8_t>(n));
  }
  write_bytes(dir / "pages.ogg", pages);
  for (const std::string name :
       {"junk.mp3", "empty.wav", "missing.wav", "folder.wav", "cut.flac", "pages.ogg"}) {
    const fs::path file = dir / name;
    Engine e;
    const auto revision = e.revision();
    auto got = io::import_audio_file(e, file.string(), std::nullopt, 0);
    ASSERT_FALSE(got) << name;
    // Reading the file here decides which error is expected. The missing file and the folder
    // cannot be read, so the message is the full path and the platform's own text. For the others
    // the bytes import sets the wording.
    auto bytes = platform::read_file(file);
    if (!bytes) {
      EXPECT_EQ(got.error().text(), fmt::format("{}: {}", file.string(), bytes.error().message));
    } else {
      // The bare name goes in as the display name, so equal texts also mean that the path import
      // names the file without its folder. This second import uses the same engine, so the
      // revision check below covers both refusals.
      auto expected = io::import_audio_bytes(e, name, *bytes, file.string(), std::nullopt, 0);
      ASSERT_FALSE(expected) << name;
      EXPECT_EQ(got.error().text(), expected.error().text());
    }
    EXPECT_EQ(e.revision(), revision);
    EXPECT_TRUE(e.session().sources.empty());
  }
}

using Extent = std::pair<std::int64_t, std::int64_t>;
// The second number is the length, not the end: `{600, 400}` covers frames 600 to 1000.
Extent extent(const model::clip::Clip& c) {
  return {c.start, c.length};
}

TEST(ImportAudio, PlacingClearsWhatTheClipCovers) {
  Engine e;
  const TrackId t = e.session_mut().add_track(model::track::TrackKind::Audio,
                                              ChannelFormat(ChannelFormat::Kind::Mono), "T");
  // The first clip covers frames 0 to 1000 and the second is placed over 400 to 600, so the first
  // is cut into a left part of 400 frames and a right part of 400.
  ASSERT_TRUE(io::import_audio_bytes(e, "a.wav", wav_bytes(sine(1, 1000, 48000)), std::nullopt, t, 0));
  ASSERT_TRUE(io::import_audio_bytes(e, "b.wav", wav_bytes(sine(1, 200, 48000)), std::nullopt, t, 400));
  const auto& clips = e.session().track(t)->clips();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(extent(clips[0]), (Extent{0, 400}));
  EXPECT_EQ(extent(clips[1]), (Extent{400, 200}));
  EXPECT_EQ(extent(clips[2]), (Extent{600, 400}));
  // The right part starts 600 frames into its source, so its audio stays where it was in time.
  // With an offset of 0 it would play the start of the file again.
  EXPECT_EQ(clips[2].content.audio()->offset, 600);
}

// A file of four tracks: an empty conductor-like track, an unnamed piano, an empty named track, unnamed
// drums.
const char* kMidoFile = R"(
import mido, sys
f = mido.MidiFile(type=1, ticks_per_beat=480)
meta = mido.MidiTrack(); f.tracks.append(meta)
meta.append(mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(90), time=0))
meta.append(mido.MetaMessage('time_signature', numerator=3, denominator=4, time=0))
meta.append(mido.MetaMessage('text', text='x', time=0))
piano = mido.MidiTrack(); f.tracks.append(piano)
piano.append(mido.Message('note_on', note=60, velocity=90, channel=0, time=0))
piano.append(mido.Message('note_off', note=60, channel=0, time=480))
piano.append(mido.Message('note_on', note=64, velocity=80, channel=9, time=0))
piano.append(mido.Message('note_off', note=64, channel=9, time=480))
named = mido.MidiTrack(); f.tracks.append(named)
named.append(mido.MetaMessage('track_name', name='Empty', time=0))
drums = mido.MidiTrack(); f.tracks.append(drums)
drums.append(mido.Message('note_on', note=36, velocity=100, channel=9, time=960))
drums.append(mido.Message('note_off', note=36, channel=9, time=240))
f.save(sys.argv[1] if len(sys.argv) > 1 else 'in.mid')
)";

TEST(ImportMidi, TracksInstrumentsNamesAndTempo) {
  TempDir dir;
  // The script saves to the relative name `in.mid` when it has no argument, so the working
  // directory is set first.
  python(std::string("import os\nos.chdir('") + dir.path.string() + "')\n" + kMidoFile, dir.path);
  const auto bytes = read_bytes(dir / "in.mid");
  // The file is also read directly to learn how many tracks the reader returns, because the
  // default track names below depend on it.
  auto smf = midi::smf::read_smf(bytes);
  ASSERT_TRUE(smf);
  ASSERT_FALSE(smf->tracks.empty());

  Engine plain;
  // The last argument says whether to take over the file's tempo and meter; here it is false. Of
  // the file's four tracks the two that hold notes are imported.
  auto clips = io::import_midi_bytes(plain, bytes, 48000, false);
  ASSERT_TRUE(clips) << clips.error().text();
  ASSERT_EQ(clips->size(), 2u);
  const auto& s = plain.session();
  ASSERT_EQ(s.tracks.size(), 2u);
  // Tracks are numbered as the reader returns them (the empty conductor track dropped).
  const std::size_t offset = smf->tracks.size() == 4 ? 1 : 0;
  EXPECT_EQ(s.tracks[0]->name, fmt::format("MIDI {}", 1 + offset));
  EXPECT_EQ(s.tracks[1]->name, fmt::format("MIDI {}", 3 + offset));
  EXPECT_EQ(s.tracks[0]->kind, model::track::TrackKind::Instrument);
  // The piano track has a note on channel 9 as well as one on channel 0 and still gets the synth.
  // The drum track's single note is on channel 9, the General MIDI drum channel counted from zero.
  EXPECT_EQ(s.tracks[0]->instrument->plugin, "subtractive_synth");
  EXPECT_EQ(s.tracks[1]->instrument->plugin, "drum_synth");
  // The session keeps its default tempo, although the file sets 90 bpm and 3/4.
  EXPECT_EQ(s.tempo, time::TempoMap{});
  // Two quarter notes at 120 bpm from one second: the clip ends at 2 quarters.
  const auto& piano = s.tracks[0]->clips()[0];
  EXPECT_EQ(piano.start, 48000);
  EXPECT_EQ(piano.length, 48000);
  EXPECT_EQ(piano.content.midi()->sequence->notes.size(), 2u);
  // The drum clip's content ends at tick 1920 + 480.
  EXPECT_EQ(s.tracks[1]->clips()[0].length, 60000);

  Engine tempo;
  ASSERT_TRUE(io::import_midi_bytes(tempo, bytes, 0, true));
  // A MIDI file stores tempo as whole microseconds per quarter. 90 bpm becomes 666667, which reads
  // back as about 89.99996, hence the tolerance.
  EXPECT_NEAR(tempo.session().tempo.tempo_at_tick(0), 90.0, 1e-3);
  EXPECT_EQ(tempo.session().tempo.meter_at_tick(0).numerator, 3u);
  // At 90 bpm a quarter lasts 32000 frames, so the clip's length was worked out with the imported
  // tempo and not the earlier 120 bpm.
  EXPECT_EQ(tempo.session().tracks[0]->clips()[0].length, 64000);  // 2 quarters at 90 bpm

  Engine refused;
  auto bad = io::import_midi_bytes(refused, std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, 0, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a Standard MIDI File (missing MThd header)");
  // The refused engine is compared with a new one, so a refused import must not count as an edit,
  // even with the tempo asked for.
  EXPECT_EQ(refused.revision(), Engine{}.revision());
}

TEST(ExportMidi, MergedTracksAndConductorReadByMido) {
  TempDir dir;
  Engine e;
  auto& s = e.session_mut();
  // Three kinds of track, to show what an export of the whole session takes: the MIDI track, the
  // instrument track even with no clips, and not the audio track.
  const TrackId midi_track =
      s.add_track(model::track::TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono), "Keys");
  const TrackId audio_track =
      s.add_track(model::track::TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "Gtr");
  s.add_track(model::track::TrackKind::Instrument, ChannelFormat(ChannelFormat::Kind::Stereo), "Empty");
  midi::Sequence seq;
  seq.notes.push_back(midi::Note{
      .pitch = 60, .velocity = 100, .release_velocity = 64, .channel = 0, .start = 0, .length = 480});
  auto* keys = s.track_mut(midi_track)->active_mut();
  keys->clips.mut().push_back(model::clip::Clip::midi(s.new_clip_id(), "a", 0, 48000, seq));
  // Starts at 96000 frames, which is 2 s or four quarters at 120 bpm, so its note is expected at
  // tick 3840.
  auto second = model::clip::Clip::midi(s.new_clip_id(), "b", 96000, 48000, seq);
  second.muted = true;
  keys->clips.mut().push_back(second);
  // The marker starts at 48000 frames, two quarters in, and so at tick 1920. Its end is not looked
  // for in the file.
  s.add_marker("Verse", model::markers::MarkerKind::Selection, 48000, 96000);

  // Asking for an audio track alone is an error. With no list of tracks, as below, the same track
  // is just left out.
  EXPECT_FALSE(io::export_midi(e, std::vector<TrackId>{audio_track}));
  EXPECT_EQ(io::export_midi(e, std::vector<TrackId>{audio_track}).error().text(),
            "bad parameters for `file.export_midi`: none of the requested tracks hold MIDI");
  auto bytes = io::export_midi(e, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().text();
  write_bytes(dir / "out.mid", *bytes);
  // The script adds up mido's delta times and prints each event as track, absolute tick, kind and
  // value. A note-on with velocity 0 means note-off in MIDI, so it is not printed.
  const std::string listing = python("import os\nos.chdir('" + dir.path.string() + "')\n" + R"(
import mido
f = mido.MidiFile('out.mid')
print(f.type, f.ticks_per_beat, len(f.tracks))
for i, t in enumerate(f.tracks):
    tick = 0
    for m in t:
        tick += m.time
        if m.type == 'note_on' and m.velocity > 0: print(i, tick, 'note', m.note)
        if m.type == 'marker': print(i, tick, 'marker', m.text)
        if m.type == 'track_name': print(i, tick, 'name', m.name)
        if m.type == 'set_tempo': print(i, tick, 'tempo', round(mido.tempo2bpm(m.tempo)))
)",
                                     dir.path);
  // Type 1, 960 ticks to a quarter and three tracks: the conductor first with tempo and markers,
  // then Keys and Empty. Both clips of Keys share one track.
  EXPECT_NE(listing.find("1 960 3"), std::string::npos) << listing;
  EXPECT_NE(listing.find("0 0 tempo 120"), std::string::npos) << listing;
  EXPECT_NE(listing.find("0 1920 marker Verse"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 0 name Keys"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 0 note 60"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 3840 note 60"), std::string::npos) << listing;  // the muted clip counts
  EXPECT_NE(listing.find("2 0 name Empty"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Gtr"), std::string::npos) << listing;
}

}  // namespace
}  // namespace halvorin::engine::testing
