// Saving sessions: file names, media folder, backups, crash safety.

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/base/log.hpp>
#include <halvorin/platform/fingerprint.hpp>

#include "io_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <variant>

namespace halvorin::engine::testing {
namespace {

namespace io = engine::io;
using audio_io::FileFormat;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

TEST(SessionFile, ExtensionRule) {
  TempDir dir;
  fs::create_directory(dir / "Folder");
  (void)platform::write_file(dir / "plain", "x");
  const struct {
    fs::path in, out;
  } cases[] = {
      {dir / "Song", dir / "Song.brakel"},     {dir / "Song.json", dir / "Song.json"},
      {dir / "Folder", dir / "Folder.brakel"}, {dir / ".hidden", dir / ".hidden.brakel"},
      {dir / "plain", dir / "plain"},          {dir / "Song.", dir / "Song."},
  };
  for (const auto& c : cases) EXPECT_EQ(io::session_file(c.in), c.out) << c.in;
}

TEST(SessionFile, SanitizeName) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"../a:b", "_a_b"},  {"", "untitled"},
      {"...", "untitled"}, {"  Kick 1  ", "Kick 1"},
      {"a\tb/c", "a_b_c"}, {"Grüße 東京", "Grüße 東京"},
      {"..x", "x"},        {" . y", " y"},
      {"a!b?", "a_b_"},
  };
  for (const auto& c : cases) EXPECT_EQ(io::sanitize_name(c.in), c.out) << c.in;
  // The cut counts characters and comes after trimming, so it may end in a space.
  const std::string long_name = std::string(99, 'e') + " " + std::string(20, 'f');
  EXPECT_EQ(io::sanitize_name(long_name), std::string(99, 'e') + " ");
  EXPECT_EQ(io::sanitize_name(std::string(150, 'x') + "é").size(), 100u);
  // Every ASCII character is kept or replaced alike in an ASCII name and in one that is not.
  for (int c = 0; c < 0x80; ++c) {
    const std::string ascii = std::string("a") + static_cast<char>(c) + "b";
    EXPECT_EQ(io::sanitize_name(ascii) + "é", io::sanitize_name(ascii + "é")) << c;
  }
}

TEST(SessionFile, SamePath) {
  TempDir dir;
  fs::create_directory(dir / "a");
  EXPECT_TRUE(io::same_path(dir / "a", dir / "a"));
  EXPECT_TRUE(io::same_path(dir / "a", dir / "a" / ".." / "a"));
  EXPECT_FALSE(io::same_path(dir / "a", dir / "b"));
  EXPECT_FALSE(io::same_path(dir / "x" / "..", dir / "y" / ".."));  // neither exists
}

Engine engine_with_sources(const std::vector<std::pair<std::string, audio_io::AudioBuffer>>& sources) {
  Engine e;
  auto& s = e.session_mut();
  for (const auto& [name, audio] : sources) io::add_source(s, name, audio, std::nullopt, FileFormat::Wav);
  e.mark_clean();
  return e;
}

constexpr std::int64_t kNoiseFrames = 96'000;

// A session saved in "A" with a noise source per track ("Kick" and "Snare"), opened from there so that
// its media are read from A's files as renders go.
struct OpenedFromA {
  TempDir dir;
  Engine engine;
  std::vector<TrackId> tracks;

  OpenedFromA() {
    Session s = Session::make("S", 48000);
    unsigned seed = 1;
    for (const char* name : {"Kick", "Snare"}) {
      const auto track = add_track(s, name);
      const auto source =
          io::add_source(s, name, noise(2, kNoiseFrames, seed++), std::nullopt, FileFormat::Wav);
      s.track_mut(track)->active_mut()->clips.mut().push_back(
          Clip::audio(s.new_clip_id(), name, source, 0, 0, kNoiseFrames));
      tracks.push_back(track);
    }
    Engine writer(s);
    EXPECT_TRUE(io::save_session(writer, dir / "A" / "S"));
    EXPECT_TRUE(io::open_session(engine, (dir / "A" / "S.brakel").string()));
    for (const auto& [id, audio] : engine.session().pool.entries()) EXPECT_EQ(audio->in_memory(), nullptr);
  }

  fs::path media(const char* name) const { return dir / "A" / "Audio Files" / (std::string(name) + ".wav"); }

  void volume(TrackId track, double db) {
    run(engine, "mix.volume", json::Value{{"tracks", json::Value::array({track.get()})}, {"db", db}});
  }

  // The mix as 32-bit floats, or the error text of the bounce.
  std::variant<std::vector<std::uint8_t>, std::string> bounce() {
    const json::Value params{
        {"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}, {"end", kNoiseFrames}};
    if (auto r = engine.execute("file.bounce_mix", params); !r) return r.error().text();
    auto bytes = read_bytes(dir / "mix.wav");
    fs::remove(dir / "mix.wav");
    return bytes;
  }
};

// After Save As the session is the saved one: the folder it came from can go, and every render, every
// further save and every step of the history reads the media written into the new folder.
TEST(SaveSession, AfterSaveAsTheOldFolderCanGo) {
  OpenedFromA o;
  const auto plain = o.bounce();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(plain));
  o.volume(o.tracks[0], -6.0);
  const auto quieter = o.bounce();
  ASSERT_NE(quieter, plain);
  const json::Value kick_track = json::Value::array({o.tracks[0].get()});
  run(o.engine, "edit.copy", json::Value{{"tracks", kick_track}, {"start", 0}, {"end", kNoiseFrames}});

  run(o.engine, "session.save_as", json::Value{{"path", (o.dir / "B" / "S").string()}});
  fs::remove_all(o.dir / "A");
  EXPECT_EQ(o.bounce(), quieter);
  EXPECT_EQ(run(o.engine, "session.audio_health")["healthy"], true);
  ASSERT_TRUE(o.engine.undo());
  EXPECT_EQ(o.bounce(), plain);
  ASSERT_TRUE(o.engine.redo());
  EXPECT_EQ(o.bounce(), quieter);
  // The clipboard's clip pastes, and plays, from the saved file too.
  run(o.engine, "edit.paste", json::Value{{"tracks", kick_track}, {"at", kNoiseFrames / 2}});
  const auto pasted = o.bounce();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(pasted)) << std::get<std::string>(pasted);
  EXPECT_NE(pasted, quieter);
  ASSERT_TRUE(o.engine.undo());

  // A second Save As reads them too; so does a session opened from it.
  run(o.engine, "session.save_as", json::Value{{"path", (o.dir / "C" / "S").string()}});
  for (const char* name : {"Kick.wav", "Snare.wav"})
    EXPECT_EQ(read_bytes(o.dir / "C" / "Audio Files" / name), read_bytes(o.dir / "B" / "Audio Files" / name));
  fs::remove_all(o.dir / "B");
  EXPECT_EQ(o.bounce(), quieter);
  Engine reopened;
  ASSERT_EQ(io::open_session(reopened, (o.dir / "C" / "S.brakel").string()), std::vector<std::string>{});
}

// Save As takes what only the history and the clipboard hold: a medium cleared from the session comes back
// by undo, and pastes, from the saved folder's "Audio Files" once the folder it came from is gone, though
// the document does not name it; the next save keeps it there, and the reopened session plays it.
TEST(SaveSession, SaveAsKeepsWhatOnlyTheHistoryAndTheClipboardHold) {
  OpenedFromA o;
  const auto plain = o.bounce();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(plain));
  const json::Value kick_track = json::Value::array({o.tracks[0].get()});
  run(o.engine, "edit.copy", json::Value{{"tracks", kick_track}, {"start", 0}, {"end", kNoiseFrames}});
  const auto kick = o.engine.session().sources.at(0).id;
  run(o.engine, "clip.clear",
      json::Value{{"sources", json::Value::array({kick.get()})}, {"with_clips", true}});
  run(o.engine, "session.save_as", json::Value{{"path", (o.dir / "B" / "S").string()}});
  EXPECT_EQ(names_in(o.dir / "B" / "Audio Files"), (std::set<std::string>{"Kick.wav", "Snare.wav"}));
  fs::remove_all(o.dir / "A");

  ASSERT_TRUE(o.engine.undo());
  EXPECT_EQ(o.bounce(), plain);
  EXPECT_EQ(run(o.engine, "session.audio_health")["healthy"], true);
  run(o.engine, "edit.paste", json::Value{{"tracks", kick_track}, {"at", kNoiseFrames / 2}});
  const auto pasted = o.bounce();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(pasted)) << std::get<std::string>(pasted);
  EXPECT_NE(pasted, plain);
  ASSERT_TRUE(o.engine.undo());

  const auto saved = run(o.engine, "session.save");
  EXPECT_FALSE(saved.contains("missing")) << saved.dump();
  EXPECT_EQ(names_in(o.dir / "B" / "Audio Files"), (std::set<std::string>{"Kick.wav", "Snare.wav"}));
  Engine reopened;
  ASSERT_EQ(io::open_session(reopened, (o.dir / "B" / "S.brakel").string()), std::vector<std::string>{});
  o.engine = std::move(reopened);
  EXPECT_EQ(o.bounce(), plain);
}

// A redone step's medium, saved into one folder and then only the redo step's, is taken by the next
// Save As too: that folder and the file imported can both go.
TEST(SaveSession, SaveAsKeepsWhatOnlyTheRedoStepHolds) {
  TempDir dir;
  write_bytes(dir / "in.wav", wav_bytes(noise(2, kNoiseFrames, 7), audio_io::BitDepth::Int24));
  Engine e;
  run(e, "file.import_audio", json::Value{{"path", (dir / "in.wav").string()}});
  const json::Value bounce{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}};
  run(e, "file.bounce_mix", bounce);
  const auto before = read_bytes(dir / "mix.wav");
  run(e, "session.save_as", json::Value{{"path", (dir / "A" / "S").string()}});
  const auto saved_in_a = read_bytes(dir / "A" / "Audio Files" / "in.wav");
  ASSERT_FALSE(saved_in_a.empty());
  ASSERT_TRUE(e.undo());
  run(e, "session.save_as", json::Value{{"path", (dir / "B" / "S").string()}});
  fs::remove_all(dir / "A");
  fs::remove(dir / "in.wav");
  ASSERT_TRUE(e.redo());
  run(e, "file.bounce_mix", bounce);
  EXPECT_EQ(read_bytes(dir / "mix.wav"), before);
  run(e, "session.save", json::Value::object());
  EXPECT_EQ(read_bytes(dir / "B" / "Audio Files" / "in.wav"), saved_in_a);
}

// Audio imported from a file of the user's is read from the session's own copy once saved: the file it was
// imported from can go, and the undone import's step reads the saved copy too.
TEST(SaveSession, AfterASaveTheImportedFilesCanGo) {
  TempDir dir;
  write_bytes(dir / "in.wav", wav_bytes(noise(2, kNoiseFrames, 5), audio_io::BitDepth::Int16));
  Engine e;
  run(e, "file.import_audio", json::Value{{"path", (dir / "in.wav").string()}});
  const json::Value bounce{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}};
  run(e, "file.bounce_mix", bounce);
  const auto before = read_bytes(dir / "mix.wav");
  run(e, "session.save_as", json::Value{{"path", (dir / "S" / "S").string()}});
  fs::remove(dir / "in.wav");
  run(e, "file.bounce_mix", bounce);
  EXPECT_EQ(read_bytes(dir / "mix.wav"), before);
  ASSERT_TRUE(e.undo());
  ASSERT_TRUE(e.redo());
  run(e, "file.bounce_mix", bounce);
  EXPECT_EQ(read_bytes(dir / "mix.wav"), before);
  run(e, "session.save_as", json::Value{{"path", (dir / "T" / "T").string()}});
  EXPECT_EQ(read_bytes(dir / "T" / "Audio Files" / "in.wav"),
            read_bytes(dir / "S" / "Audio Files" / "in.wav"));
}

// An import's copy in the session's keeping already holds what a save writes: the first Save As gives that
// file its name in "Audio Files" (the keeping's name for it goes) instead of writing the audio again, and
// Save Copy copies it. Either way every saved file is, to the bit, what a save writes for the same samples
// held in memory, and the session keeps the fingerprint of its bytes: 24- and 16-bit files at the session's
// rate, one brought to it from 44.1 kHz, a decoded FLAC file, and a float file holding NaNs and infinities
// (read, and so saved, as 0.0); and files whose copies are written a few megabytes at a time (a 24-bit
// three-channel WAV, a big-endian AIFF, long FLAC files, one at 44.1 kHz: each of several such pieces
// and a part).
TEST(SaveSession, TheFirstSaveAfterAnImportPutsItsCopyInPlace) {
  TempDir dir;
  struct Input {
    std::string file;
    audio_io::AudioBuffer audio;
    audio_io::BitDepth depth;
  };
  std::vector<Input> inputs = {
      {"deep.wav", noise(2, kNoiseFrames + 7, 9), audio_io::BitDepth::Int24},
      {"mono.wav", noise(1, 50'001, 3), audio_io::BitDepth::Int16},
      {"cd.wav", noise(2, 44'100, 4), audio_io::BitDepth::Int16},
      {"odd.wav", noise(2, 4800, 11), audio_io::BitDepth::Float32},
      {"wide.wav", noise(3, 1'000'003, 12), audio_io::BitDepth::Int24},
      {"long.aif", noise(2, 1'100'001, 13), audio_io::BitDepth::Int16},
  };
  inputs[2].audio.sample_rate = 44'100;
  for (const auto& in : inputs) {
    if (in.file.ends_with(".aif")) {
      const audio_io::EncodeOptions aiff{
          .format = FileFormat::Aiff, .bit_depth = in.depth, .dither = false, .bwf = std::nullopt};
      write_bytes(dir / in.file, *audio_io::encode(in.audio, aiff));
    } else {
      write_bytes(dir / in.file, wav_bytes(in.audio, in.depth));
    }
  }
  {
    // NaNs and infinities where noise was.
    auto bytes = read_bytes(dir / "odd.wav");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t data = text.find("data") + 8;
    ASSERT_GT(data, 8U);
    for (const auto& [sample, word] : {std::pair<std::size_t, std::uint32_t>{10, 0x7fc00000u},
                                       {21, 0x7f800000u},
                                       {4799 * 2 + 1, 0xff800000u}})
      std::memcpy(bytes.data() + data + 4 * sample, &word, 4);
    write_bytes(dir / "odd.wav", bytes);
  }
  ASSERT_TRUE(sh(
      fmt::format("sox -R -n -r 48000 -c 2 -b 24 '{}' synth 25 whitenoise", (dir / "coded.flac").string())));
  inputs.push_back({"coded.flac", {}, audio_io::BitDepth::Int24});
  // Decoded, then read back from its copy to be brought to the session's rate.
  ASSERT_TRUE(sh(fmt::format("sox -R -n -r 44100 -c 2 -b 16 '{}' synth 12 whitenoise",
                             (dir / "coded44.flac").string())));
  inputs.push_back({"coded44.flac", {}, audio_io::BitDepth::Int16});

  Engine e;
  Engine held;  // the same samples, decoded and brought to the session's rate in memory
  std::vector<fs::path> kept;
  for (const auto& in : inputs) {
    const auto r = run(e, "file.import_audio", json::Value{{"path", (dir / in.file).string()}});
    const auto source = model::SourceId{r["imported"][0]["source"].get<std::uint64_t>()};
    kept.emplace_back(e.session().pool.get(source)->file_path());
    const auto& name = e.session().sources.back().name;
    auto decoded = audio_io::decode(read_bytes(dir / in.file), std::nullopt);
    ASSERT_TRUE(decoded) << in.file;
    io::add_source(held.session_mut(), name, std::move(decoded->second), std::nullopt, FileFormat::Wav);
  }
  ASSERT_TRUE(io::save_session_copy(held, dir / "H" / "S"));
  const json::Value bounce{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}};
  run(e, "file.bounce_mix", bounce);
  const auto before = read_bytes(dir / "mix.wav");

  const auto check_saved = [&](const fs::path& folder, const Session& session) {
    ASSERT_EQ(session.sources.size(), inputs.size());
    for (const auto& source : session.sources) {
      SCOPED_TRACE(source.path);
      const auto bytes = read_bytes(folder / source.path);
      EXPECT_EQ(bytes, read_bytes(dir / "H" / source.path));
      platform::Fingerprint fingerprint;
      fingerprint.add(0, std::span<const std::uint8_t>(bytes));
      ASSERT_TRUE(source.fingerprint);
      EXPECT_EQ(source.fingerprint->fingerprint, fingerprint.value(bytes.size()));
      EXPECT_EQ(source.fingerprint->file, *platform::file_stamp(folder / source.path));
    }
  };
  run(e, "session.save_copy", json::Value{{"path", (dir / "C" / "S").string()}});
  auto copied = Session::from_json(read_string(dir / "C" / "S.brakel"));
  ASSERT_TRUE(copied);
  check_saved(dir / "C", *copied);
  std::vector<struct stat> scratch(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(::stat(kept[i].c_str(), &scratch[i]), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "C" / copied->sources[i].path).c_str(), &st), 0);
    EXPECT_NE(st.st_ino, scratch[i].st_ino) << "Save Copy leaves the session's copies to the session";
  }

  run(e, "session.save_as", json::Value{{"path", (dir / "S" / "S").string()}});
  check_saved(dir / "S", e.session());
  struct stat written {};  // a medium the save wrote
  ASSERT_EQ(::stat((dir / "H" / copied->sources[0].path).c_str(), &written), 0);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].file);
    const fs::path saved = dir / "S" / e.session().sources[i].path;
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    if (st.st_dev == scratch[i].st_dev) {
      EXPECT_EQ(st.st_ino, scratch[i].st_ino) << "the copy, given its name in the session's folder";
    }
    EXPECT_EQ(st.st_nlink, 1U);
    EXPECT_EQ(st.st_mode, written.st_mode);
    EXPECT_FALSE(fs::exists(kept[i]));
    EXPECT_EQ(e.session().pool.get(e.session().sources[i].id)->file_path(), saved.string());
  }
  for (const auto& in : inputs) fs::remove(dir / in.file);
  run(e, "file.bounce_mix", bounce);
  EXPECT_EQ(read_bytes(dir / "mix.wav"), before);
}

// A medium that is gone or changed does not cost the user the rest of the save: the document and every
// other medium are written, the medium is named in the result and the message log as an open names it,
// and the session holds it as a medium that did not load.
TEST(SaveSession, AMediumGoneOrChangedIsReportedAndTheRestIsSaved) {
  struct Case {
    std::string name;
    std::function<std::string(const fs::path&)> change;  // the reason the save gives
  };
  const std::vector<Case> cases = {
      {"moved away",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".away");
         return platform::os_error(ENOENT).message;
       }},
      {"written over, its time put back",
       [](const fs::path& f) {
         struct stat st {};
         EXPECT_EQ(::stat(f.c_str(), &st), 0);
         const int fd = ::open(f.c_str(), O_WRONLY);
         EXPECT_GE(fd, 0);
         const std::vector<char> zeros(1'000, 0);
         EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 100'000), 1'000);
         ::close(fd);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         return std::string("changed on disk since the session was opened");
       }},
  };
  for (const auto& c : cases) {
    for (const char* id : {"session.save", "session.save_as"}) {
      SCOPED_TRACE(c.name + ", " + id);
      OpenedFromA o;
      o.volume(o.tracks[1], -6.0);
      const fs::path kick = o.media("Kick");
      const std::string why = kick.string() + ": " + c.change(kick);
      const bool as = std::string_view(id) == "session.save_as";
      const fs::path target = as ? o.dir / "B" / "S.brakel" : o.dir / "A" / "S.brakel";
      const auto result =
          run(o.engine, id, as ? json::Value{{"path", target.string()}} : json::Value::object());
      EXPECT_EQ(result["missing"], json::Value::array({why}));
      EXPECT_EQ(o.engine.messages().back(), "missing media: " + why);
      EXPECT_FALSE(o.engine.is_dirty());
      EXPECT_EQ(o.engine.session().pool.get(o.engine.session().sources[0].id), nullptr);
      const auto health = run(o.engine, "session.audio_health");
      EXPECT_EQ(health["healthy"], false);
      ASSERT_EQ(health["issues"].size(), 1u);
      EXPECT_EQ(health["issues"][0]["code"], "unavailable_audio");
      EXPECT_EQ(health["issues"][0]["track"], "Kick");

      // The document holds the edit and both media, the lost one where it was.
      Engine reopened;
      auto missing = io::open_session(reopened, target.string());
      ASSERT_TRUE(missing);
      const auto& saved = reopened.session();
      EXPECT_EQ(saved.track(o.tracks[1])->mixer.volume_db, -6.0f);
      ASSERT_EQ(saved.sources.size(), 2u);
      EXPECT_EQ(saved.sources[0].path, as ? kick.string() : "Audio Files/Kick.wav");
      EXPECT_EQ(saved.sources[1].path, "Audio Files/Snare.wav");
      EXPECT_NE(saved.pool.get(saved.sources[1].id), nullptr);
      if (c.name == "moved away") {
        EXPECT_EQ(*missing, std::vector<std::string>{why});
      }
    }
  }
}

// Media are written a stretch at a time; the files are those a whole encode makes, byte for byte, for
// audio held in memory and audio read from files, across the stretches' edges.
TEST(SaveSession, MediaWrittenInStretchesAreTheWholeEncoding) {
  TempDir dir;
  for (const std::size_t channels : {1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    const auto held = noise(channels, 300'001, static_cast<unsigned>(channels));
    auto in_file = noise(channels, 200'003, static_cast<unsigned>(channels + 10));
    write_bytes(dir / "in.wav", wav_bytes(in_file, audio_io::BitDepth::Int24));
    Engine e;
    io::add_source(e.session_mut(), "held", held, std::nullopt, FileFormat::Wav);
    run(e, "file.import_audio", json::Value{{"path", (dir / "in.wav").string()}});
    const fs::path folder = dir / fmt::format("S{}", channels);
    ASSERT_TRUE(io::save_session(e, folder / "S"));
    const auto float_wav = [](const audio_io::AudioBuffer& b) {
      return wav_bytes(b, audio_io::BitDepth::Float32);
    };
    EXPECT_EQ(read_bytes(folder / "Audio Files" / "held.wav"), float_wav(held));
    const auto decoded = audio_io::decode(read_bytes(dir / "in.wav"), std::string_view("wav"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(read_bytes(folder / "Audio Files" / "in.wav"), float_wav(decoded->second));
  }
}

TEST(SaveSession, WritesMediaOnceAndInstallsTheWrittenSession) {
  TempDir dir;
  const auto a = sine(2, 480, 48000, 440);
  const auto b = sine(2, 480, 48000, 220);
  // Two sources named Kick with different audio, a third with Kick's audio again.
  Engine e = engine_with_sources({{"Kick.wav", a}, {"Kick", b}, {"Snare?", a}});
  e.session_mut();  // dirty
  auto written = io::save_session(e, dir / "Song");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"Song.brakel", "Audio Files"}));
  EXPECT_EQ(names_in(dir / "Audio Files"), (std::set<std::string>{"Kick.wav", "Kick_01.wav", "Snare_.wav"}));
  const auto& s = e.session();
  EXPECT_EQ(s.name, "Song");
  EXPECT_EQ(s.sources[0].path, "Audio Files/Kick.wav");
  EXPECT_EQ(s.sources[1].path, "Audio Files/Kick_01.wav");
  for (const auto& src : s.sources) EXPECT_FALSE(src.unsaved);
  EXPECT_EQ(s.path, dir.path.string());
  EXPECT_EQ(e.path(), dir / "Song.brakel");
  EXPECT_FALSE(e.is_dirty());
  EXPECT_FALSE(e.modified());
  // The media file holds 32-bit float audio equal to the pool's.
  auto decoded = audio_io::decode(read_bytes(dir / "Audio Files" / "Kick_01.wav"), "wav");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first.sample_format, audio_io::SampleFormat::Float32);
  EXPECT_EQ(decoded->second.channels, b.channels);
  // The document on disk is what the engine holds.
  auto reread = Session::from_json(read_string(dir / "Song.brakel"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->sources, s.sources);

  // Saving again unchanged writes nothing new and makes no backup.
  auto again = io::save_session(e, dir / "Song.brakel");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_FALSE(fs::exists(dir / "Backups"));
}

TEST(SaveSession, IdenticalAudioSharesOneFile) {
  TempDir dir;
  const auto a = sine(1, 100, 48000);
  Engine e = engine_with_sources({{"Kick", a}, {"Kick", a}});
  auto written = io::save_session(e, dir / "S");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(e.session().sources[0].path, "Audio Files/Kick.wav");
  EXPECT_EQ(e.session().sources[1].path, "Audio Files/Kick.wav");
}

// Take after take of one name, saved one save at a time: each goes under the next free name, and a take
// with the bytes of an earlier file, whichever name that has, is saved in that file.
TEST(SaveSession, ATakeWithTheBytesOfAnEarlierFileIsSavedThere) {
  TempDir dir;
  Engine e = engine_with_sources({{"Take", noise(2, 480, 1)}});
  ASSERT_TRUE(io::save_session(e, dir / "S"));
  for (unsigned seed : {2u, 3u, 4u}) {
    io::add_source(e.session_mut(), "Take", noise(2, 480, seed), std::nullopt, FileFormat::Wav);
    const auto written = io::save_session(e, dir / "S.brakel");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, 1u);
  }
  const std::set<std::string> files{"Take.wav", "Take_01.wav", "Take_02.wav", "Take_03.wav"};
  EXPECT_EQ(names_in(dir / "Audio Files"), files);
  for (const auto& [seed, name] :
       std::vector<std::pair<unsigned, std::string>>{{1, "Take.wav"}, {3, "Take_02.wav"}}) {
    io::add_source(e.session_mut(), "Take", noise(2, 480, seed), std::nullopt, FileFormat::Wav);
    const auto written = io::save_session(e, dir / "S.brakel");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, 0u);
    EXPECT_EQ(e.session().sources.back().path, "Audio Files/" + name);
  }
  EXPECT_EQ(names_in(dir / "Audio Files"), files);
}

TEST(SaveSession, BackupsAreNumberedAndTheNewestTenKept) {
  TempDir dir;
  Engine e;
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  const std::string first = read_string(dir / "Song.brakel");
  e.session_mut().comments = "changed";
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  EXPECT_EQ(names_in(dir / "Backups"), (std::set<std::string>{"Song backup 1.brakel"}));
  EXPECT_EQ(read_string(dir / "Backups" / "Song backup 1.brakel"), first);

  for (int i = 2; i <= 10; ++i)
    (void)platform::write_file(dir / "Backups" / fmt::format("Song backup {}.brakel", i), "x");
  e.session_mut().comments = "changed again";
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  const auto names = names_in(dir / "Backups");
  EXPECT_EQ(names.size(), 10u);
  EXPECT_FALSE(names.contains("Song backup 1.brakel"));
  EXPECT_TRUE(names.contains("Song backup 11.brakel"));
}

// A document of megabytes goes to its file a part at a time: the one it replaces is kept as a backup
// wherever the new one differs (in a late part, or only in its length), and not where it is the same.
TEST(SaveSession, ALargeDocumentIsBackedUpWhereverItDiffers) {
  TempDir dir;
  Engine e;
  auto& markers = e.session_mut().markers;
  for (std::uint32_t i = 0; i < 20'000; ++i)
    markers.push_back(model::markers::MemoryLocation{.id = model::MarkerId(i + 1), .number = i + 1,
                                                     .name = fmt::format("m{}", i), .start = i * 100,
                                                     .end = i * 100});
  e.session_mut().next_id = 30'000;
  const fs::path song = dir / "Song.brakel";
  ASSERT_TRUE(io::save_session(e, song));
  std::string saved = read_string(song);
  ASSERT_GT(saved.size(), std::size_t{2} << 20);
  ASSERT_EQ(saved, *e.session().to_json());
  ASSERT_TRUE(io::save_session(e, song));
  EXPECT_FALSE(fs::exists(dir / "Backups"));
  const std::vector<std::function<void()>> changes{
      [&] { e.session_mut().markers.back().name = "late"; },
      [&] { e.session_mut().markers.pop_back(); },
      [&] {
        auto& now = e.session_mut().markers;
        const auto first = now.front();
        now.push_back(first);
      },
  };
  std::uint64_t n = 0;
  for (const auto& change : changes) {
    change();
    ASSERT_TRUE(io::save_session(e, song));
    const fs::path backup = dir / "Backups" / fmt::format("Song backup {}.brakel", ++n);
    EXPECT_EQ(read_string(backup), saved) << n;
    saved = read_string(song);
    EXPECT_EQ(saved, *e.session().to_json()) << n;
  }
  ASSERT_TRUE(io::save_session(e, song));
  EXPECT_EQ(names_in(dir / "Backups").size(), n);
}

TEST(SaveSession, BareFileNameSavesAndBacksUpInTheWorkingFolder) {
  TempDir dir;
  const auto cwd = fs::current_path();
  fs::current_path(dir.path);
  Engine e;
  auto first = io::save_session(e, "Song");
  e.session_mut().comments = "changed";
  auto second = io::save_session(e, "Song");
  fs::current_path(cwd);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(e.path(), fs::path("Song.brakel"));
  EXPECT_EQ(e.session().path, "");
  EXPECT_TRUE(fs::exists(dir / "Backups" / "Song backup 1.brakel"));
}

TEST(SaveSession, BackupNumberIgnoresOtherNames) {
  TempDir dir;
  Engine e;
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  fs::create_directory(dir / "Backups");
  for (const char* n : {"Song backup 3.brakel", "Song backup +7.brakel", "Song backup x.brakel",
                        "Song backup 5.json", "Song backup 99999999999.brakel"})
    (void)platform::write_file(dir / "Backups" / n, "x");
  e.session_mut().comments = "changed";
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  const auto names = names_in(dir / "Backups");
  EXPECT_TRUE(names.contains("Song backup 8.brakel"));
  EXPECT_EQ(names.size(), 6u);  // nothing deleted
}

TEST(SaveSession, BlockedBackupFolderWarnsAndSaves) {
  TempDir dir;
  Engine e;
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  (void)platform::write_file(dir / "Backups", "a file where the folder should be");
  std::vector<std::string> warnings;
  auto old = base::log::set_sink([&](base::log::Level level, std::string_view target, std::string_view m) {
    if (level == base::log::Level::Warn && target == "halvorin_engine::io") warnings.emplace_back(m);
  });
  e.session_mut().comments = "changed";
  auto saved = io::save_session(e, dir / "Song");
  base::log::set_sink(old);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("no backup of " + (dir / "Song.brakel").string() + ": "))
      << warnings[0];
  EXPECT_NE(read_string(dir / "Song.brakel").find("changed"), std::string::npos);
}

TEST(SaveSession, FailuresKeepTheOldFileAndTheEngine) {
  TempDir dir;
  Engine e;
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  const std::string before = read_string(dir / "Song.brakel");
  e.session_mut().comments = "changed";
  const auto revision = e.revision();

  // Both renames of the save fail: the backup's (which only costs the backup) and the session file's.
  platform::faults::inject(platform::faults::Op::Rename, EACCES, 2);
  auto failed = io::save_session(e, dir / "Song");
  platform::faults::clear();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(failed.error().text().starts_with((dir / "Song.brakel").string() + ": "))
      << failed.error().text();
  EXPECT_EQ(read_string(dir / "Song.brakel"), before);
  EXPECT_FALSE(fs::exists(dir / "Song.brakel.tmp"));
  EXPECT_EQ(e.revision(), revision);
  EXPECT_TRUE(e.is_dirty());

  // A file where the session folder should be.
  (void)platform::write_file(dir / "blocked", "x");
  auto blocked = io::save_session(e, dir / "blocked" / "Song");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with((dir / "blocked").string() + ": "))
      << blocked.error().text();

  // A file where the media folder should be.
  Engine m = engine_with_sources({{"Kick", sine(1, 10, 48000)}});
  fs::create_directory(dir / "m");
  (void)platform::write_file(dir / "m" / "Audio Files", "x");
  auto media = io::save_session(m, dir / "m" / "Song");
  ASSERT_FALSE(media);
  EXPECT_TRUE(media.error().text().starts_with((dir / "m" / "Audio Files").string() + ": "));
  EXPECT_FALSE(fs::exists(dir / "m" / "Song.brakel"));
  EXPECT_TRUE(m.session().sources[0].unsaved);
}

TEST(SaveSession, OtherFolderCopiesDecodedAudioAndPointsAtTheOldFolderOtherwise) {
  TempDir dir;
  Engine e = engine_with_sources({{"Kick", sine(1, 10, 48000)}});
  ASSERT_TRUE(io::save_session(e, dir / "A" / "Song"));
  // A second source whose audio is missing (as after opening with the file gone).
  {
    auto& s = e.session_mut();
    auto src = s.sources[0];
    src.id = model::SourceId{s.alloc()};
    src.path = "Audio Files/gone.wav";
    s.sources.push_back(src);
  }
  auto written = io::save_session(e, dir / "B" / "Song");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  EXPECT_TRUE(fs::exists(dir / "B" / "Audio Files" / "Kick.wav"));
  EXPECT_EQ(e.session().sources[0].path, "Audio Files/Kick.wav");
  EXPECT_EQ(e.session().sources[1].path, (dir / "A" / "Audio Files" / "gone.wav").string());
  // Saving back into A keeps the file in place, writes nothing.
  Engine again = engine_with_sources({});
  auto& s = again.session_mut();
  s = e.session();
  s.path = (dir / "B").string();
  s.sources.resize(1);
  auto in_place = io::write_session(s, dir / "B" / "Song");
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->files_written, 0u);
  EXPECT_EQ(in_place->session.sources[0].path, "Audio Files/Kick.wav");
}

TEST(SaveSession, AbsolutePathInsideTheAudioFolderBecomesRelative) {
  TempDir dir;
  fs::create_directories(dir / "Audio Files");
  (void)platform::write_file(dir / "Audio Files" / "x.wav", "RIFF");
  Session s;
  model::source::Source src;
  src.id = model::SourceId{s.alloc()};
  src.name = "x";
  src.path = (dir / "Audio Files" / "x.wav").string();
  s.sources.push_back(src);
  auto written = io::write_session(s, dir / "Song");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->session.sources[0].path, "Audio Files/x.wav");
  EXPECT_EQ(written->files_written, 0u);
  EXPECT_EQ(written->path, dir / "Song.brakel");
}

TEST(SaveSession, CopyLeavesTheEngineAlone) {
  TempDir dir;
  Engine e = engine_with_sources({{"Kick", sine(1, 10, 48000)}});
  e.session_mut().comments = "dirty";
  const auto revision = e.revision();
  auto written = io::save_session_copy(e, dir / "Copy");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  EXPECT_TRUE(fs::exists(dir / "Copy.brakel"));
  EXPECT_FALSE(e.path().has_value());
  EXPECT_TRUE(e.is_dirty());
  EXPECT_EQ(e.revision(), revision);
  EXPECT_TRUE(e.session().sources[0].unsaved);
  EXPECT_EQ(e.session().sources[0].path, "Audio Files/Kick.wav");
}

TEST(SaveSession, ReplacesRule) {
  TempDir dir;
  (void)platform::write_file(dir / "Other.brakel", "x");
  Engine e;
  EXPECT_TRUE(io::replaces(e, "session.save_as", dir / "Other.brakel"));
  EXPECT_FALSE(io::replaces(e, "session.save_as", dir / "Free.brakel"));
  ASSERT_TRUE(io::save_session(e, dir / "Mine"));
  EXPECT_FALSE(io::replaces(e, "session.save", dir / "Mine.brakel"));
  EXPECT_TRUE(io::replaces(e, "session.save_template", dir / "Mine.brakel"));
  EXPECT_TRUE(io::replaces(e, "session.save_copy", dir / "Other.brakel"));
  EXPECT_FALSE(io::replaces(e, "file.bounce_mix", dir / "Other.brakel"));
}

}  // namespace
}  // namespace halvorin::engine::testing
