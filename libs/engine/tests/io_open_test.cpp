// Opening session files: round trips, missing media, resampling, moved movies, refused documents.

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include "io_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace halvorin::engine::testing {
namespace {

namespace io = engine::io;
using audio_io::FileFormat;

// A record of a source whose file `name` lies in the session's folder, added to `s`.
const model::source::Source& add_source_record(Session& s, std::string name, std::uint16_t channels,
                                               std::uint64_t frames, std::uint32_t rate, FileFormat format) {
  model::source::Source src;
  src.id = model::SourceId{s.alloc()};
  src.name = name;
  src.path = std::move(name);
  src.channels = channels;
  src.frames = frames;
  src.sample_rate = rate;
  src.format = format;
  s.sources.push_back(std::move(src));
  return s.sources.back();
}

// Writes `s` as "S.brakel" in `dir` and opens it in `e`, every medium found.
void open_written(Engine& e, const fs::path& dir, const Session& s) {
  (void)platform::write_file(dir / "S.brakel", *s.to_json());
  auto missing = io::open_session(e, (dir / "S.brakel").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

struct Saved {
  TempDir dir;
  fs::path file;
  audio_io::AudioBuffer kick = sine(2, 300, 48000, 100);
  audio_io::AudioBuffer snare = sine(1, 200, 48000, 900);

  Saved() {
    Engine e;
    auto& s = e.session_mut();
    io::add_source(s, "Kick", kick, std::nullopt, FileFormat::Wav);
    io::add_source(s, "Snare", snare, std::nullopt, FileFormat::Wav);
    auto written = io::save_session(e, dir / "Song");
    EXPECT_TRUE(written);
    file = dir / "Song.brakel";
  }
};

TEST(OpenSession, RoundTripDecodesEverySourceIntoThePool) {
  Saved saved;
  Engine e;
  e.session_mut().comments = "old";
  auto missing = io::open_session(e, saved.file.string());
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(e.messages().empty());
  const auto& s = e.session();
  EXPECT_EQ(s.name, "Song");
  ASSERT_EQ(s.pool.size(), 2u);
  EXPECT_EQ(s.pool.get(s.sources[0].id)->load().value()->channels, saved.kick.channels);
  EXPECT_EQ(s.pool.get(s.sources[1].id)->load().value()->channels, saved.snare.channels);
  EXPECT_EQ(s.path, saved.dir.path.string());
  EXPECT_EQ(e.path(), saved.file);
  EXPECT_FALSE(e.is_dirty());
  EXPECT_TRUE(e.undo_stack().empty());
  // Saving back into the same folder keeps every file in place.
  auto again = io::save_session(e, saved.file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(OpenSession, MissingAndUndecodableMediaAreListed) {
  Saved saved;
  fs::remove(saved.dir / "Audio Files" / "Kick.wav");
  (void)platform::write_file(saved.dir / "Audio Files" / "Snare.wav", "not audio at all");
  Engine e;
  auto missing = io::open_session(e, saved.file.string());
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 2u);
  // The entry says why the file could not be read.
  const std::string kick =
      (saved.dir / "Audio Files" / "Kick.wav").string() + ": " + platform::os_error(ENOENT).message;
  EXPECT_EQ((*missing)[0], kick);
  EXPECT_TRUE((*missing)[1].starts_with((saved.dir / "Audio Files" / "Snare.wav").string() + ": "))
      << (*missing)[1];
  ASSERT_EQ(e.messages().size(), 2u);
  EXPECT_EQ(e.messages()[0], "missing media: " + kick);
  EXPECT_EQ(e.session().sources.size(), 2u);
  EXPECT_TRUE(e.session().pool.empty());
}

TEST(OpenSession, OtherRatesAreResampledButTheRecordStays) {
  TempDir dir;
  write_bytes(dir / "a.wav", wav_bytes(sine(1, 4410, 44100)));
  Session s;
  const auto& src = add_source_record(s, "a.wav", 1, 4410, 44100, FileFormat::Wav);
  Engine e;
  ASSERT_NO_FATAL_FAILURE(open_written(e, dir.path, s));
  const auto audio = e.session().pool.get(src.id);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->load().value()->sample_rate, 48000u);
  EXPECT_EQ(audio->frames(), 4800u);
  EXPECT_EQ(e.session().sources[0].sample_rate, 44100u);
  EXPECT_EQ(e.session().sources[0].frames, 4410u);
}

// Sources decode side by side and their files are given back as they go: every source still holds exactly
// the samples a plain decode of its file gives, whatever its coding, and the pool follows the records.
TEST(OpenSession, ManySourcesDecodeAsTheirFilesSay) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t channels, frames;
    audio_io::BitDepth depth;
    audio_io::FileFormat format;
  } cases[] = {
      {"long24.wav", 2, 800'000, audio_io::BitDepth::Int24, FileFormat::Wav},
      {"long16.wav", 3, 900'000, audio_io::BitDepth::Int16, FileFormat::Wav},
      {"float.wav", 1, 1'200'000, audio_io::BitDepth::Float32, FileFormat::Wav},
      {"short.aif", 2, 1000, audio_io::BitDepth::Int24, FileFormat::Aiff},
      {"long32.aif", 2, 700'000, audio_io::BitDepth::Int32, FileFormat::Aiff},
      {"tiny.wav", 1, 1, audio_io::BitDepth::Int16, FileFormat::Wav},
  };
  Session s;
  std::vector<audio_io::AudioBuffer> expected;
  for (const auto& c : cases) {
    const auto bytes =
        *audio_io::encode(sine(c.channels, c.frames, 48000, 100.0 + static_cast<double>(c.frames % 977)),
                          {.format = c.format, .bit_depth = c.depth, .dither = false, .bwf = std::nullopt});
    write_bytes(dir / c.name, bytes);
    expected.push_back(audio_io::decode(bytes, std::nullopt)->second);
    add_source_record(s, c.name, static_cast<std::uint16_t>(c.channels), c.frames, 48000, c.format);
  }
  Engine e;
  ASSERT_NO_FATAL_FAILURE(open_written(e, dir.path, s));
  ASSERT_EQ(e.session().pool.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto audio = e.session().pool.get(e.session().sources[k].id);
    ASSERT_TRUE(audio) << cases[k].name;
    EXPECT_EQ(audio->frames(), cases[k].frames) << cases[k].name;
    EXPECT_TRUE(audio->load().value()->channels == expected[k].channels) << cases[k].name;
  }
}

// A WAV or AIFF source at the session's rate stays in its file and is read as the render goes: the bounce
// is the bounce of the same audio held in memory, byte for byte, through clips that start anywhere in the
// file, fade, carry gain and an envelope, or play at another speed. A file cut short after the opening
// fails every render that reads it with the reason, never a signal, and the session stays as it was.
TEST(OpenSession, SourcesAtTheSessionRateAreReadFromTheirFilesAsTheRenderGoes) {
  // A source of many channels is read through windows of their own size.
  for (const std::size_t channels : {std::size_t{2}, std::size_t{40}}) {
    SCOPED_TRACE(channels);
    TempDir dir;
    Session s = Session::make("S", 48000);
    const auto track = add_track(s, "t");
    const auto source =
        io::add_source(s, "long", sine(channels, 120'000, 48000, 321.0), std::nullopt, FileFormat::Wav);
    auto& clips = s.track_mut(track)->active_mut()->clips.mut();
    clips.push_back(Clip::audio(s.new_clip_id(), "plain", source, 0, 0, 100'000));
    Clip shaped = Clip::audio(s.new_clip_id(), "shaped", source, 40'001, 3'000, 70'000);
    shaped.gain_db = -3.0f;
    shaped.fade_in = {5'000, model::clip::FadeShape::Linear};
    shaped.fade_out = {20'000, model::clip::FadeShape::Linear};
    shaped.gain_env = {{0, 0.0f}, {30'000, -12.0f}};
    clips.push_back(shaped);
    Clip slow = Clip::audio(s.new_clip_id(), "slow", source, 17, 50'000, 60'000);
    slow.stretch = 1.37;
    clips.push_back(slow);
    const audio_io::EncodeOptions float_wav{.format = FileFormat::Wav,
                                            .bit_depth = audio_io::BitDepth::Float32,
                                            .dither = false,
                                            .bwf = std::nullopt};
    Engine in_memory(s);
    const auto expected = io::bounce_source(in_memory, 0, 125'000, float_wav, false, false, std::nullopt);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(io::save_session(in_memory, dir / "S"));

    Engine e;
    ASSERT_TRUE(io::open_session(e, (dir / "S.brakel").string()));
    const auto audio = e.session().pool.get(source);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->in_memory(), nullptr);
    EXPECT_EQ(audio->frames(), 120'000u);
    const auto bounced = io::bounce_source(e, 0, 125'000, float_wav, false, false, std::nullopt);
    ASSERT_TRUE(bounced) << bounced.error().text();
    EXPECT_TRUE(std::ranges::equal(bounced->file_bytes(), expected->file_bytes()));

    const fs::path media = dir / e.session().sources[0].path;
    ASSERT_EQ(::truncate(media.c_str(), 200'000), 0);
    const std::string why = media.string() + ": changed on disk since the session was opened";
    const auto cut = io::bounce_source(e, 0, 125'000, float_wav, false, false, std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), why);
    EXPECT_EQ(fail(e, "edit.consolidate",
                   parse(fmt::format(R"({{"tracks":[{}],"start":0,"end":125000}})", track.value))),
              why);
    // The part still there is refused too: the file is no longer the one opened, and no render mixes
    // what it was with what it is.
    const auto head = io::bounce_source(e, 0, 1'000, float_wav, false, false, std::nullopt);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text(), why);
    EXPECT_EQ(e.session().pool.get(source), audio);
  }
}

// A session of more media files than the reader keeps open: every render reads files whose descriptors the
// reader let go and opens them again, and renders what a reader holding every file open renders, to the bit.
// Noise with silent stretches, clips cut anywhere in their files, with gain and fades.
TEST(OpenSession, RendersOfMoreFilesThanTheReaderKeepsOpenEqualThoseWithEveryFileOpen) {
  TempDir dir;
  TrackId track;
  std::int64_t end = 0;
  {
    Engine maker;
    auto& s = maker.session_mut();
    track = add_track(s, "t");
    for (unsigned i = 0; i < 12; ++i) {
      auto audio = noise(2, 4'000, i + 1);
      for (auto& channel : audio.channels)
        std::fill(channel.begin() + 1'000 + 100 * i, channel.begin() + 2'500, 0.0f);
      const auto source = io::add_source(s, fmt::format("take{}", i), audio, std::nullopt, FileFormat::Wav);
      Clip clip = Clip::audio(s.new_clip_id(), fmt::format("take{}", i), source, 37 * i, end, 3'000 + 50 * i);
      clip.gain_db = -2.5f;
      if (i % 3 == 0) clip.fade_in = {400, model::clip::FadeShape::Linear};
      if (i % 4 == 1) clip.fade_out = {700, model::clip::FadeShape::Linear};
      end += clip.length;
      s.edit.selected_clips.push_back(clip.id);
      s.track_mut(track)->active_mut()->clips.mut().push_back(std::move(clip));
    }
    s.edit.selected_tracks = {track};
    s.edit.selection = {0, end};
    ASSERT_TRUE(io::save_session(maker, dir / "S"));
  }
  const audio_io::EncodeOptions float_wav{.format = FileFormat::Wav,
                                          .bit_depth = audio_io::BitDepth::Float32,
                                          .dither = false,
                                          .bwf = std::nullopt};
  // The clips the command leaves and the bounce of the session after it.
  const auto outcome = [&](std::size_t descriptors, std::string_view id, std::string_view params) {
    platform::limit_reader_descriptors(descriptors);
    Engine e;
    std::vector<std::pair<std::int64_t, std::int64_t>> clips;
    std::vector<std::uint8_t> bounced;
    if (io::open_session(e, (dir / "S.brakel").string())) {
      run(e, id, params);
      for (const auto& c : e.session().track(track)->clips()) clips.emplace_back(c.start, c.length);
      if (auto b = io::bounce_source(e, 0, end, float_wav, false, false, std::nullopt))
        bounced.assign(b->file_bytes().begin(), b->file_bytes().end());
    }
    platform::limit_reader_descriptors(0);
    return std::pair{clips, bounced};
  };
  for (const auto& [id, params] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"clip.gain_render", "{}"},
           {"edit.consolidate", "{}"},
           {"edit.strip_silence", R"({"min_length_ms":1,"pad_before_ms":0,"pad_after_ms":0})"},
           {"edit.separate_at_transients", "{}"}}) {
    SCOPED_TRACE(id);
    const auto all_open = outcome(0, id, params);
    ASSERT_FALSE(all_open.second.empty());
    EXPECT_EQ(outcome(3, id, params), all_open);
  }
}

TEST(OpenSession, RelativePathWithoutFolderUsesTheWorkingFolder) {
  Saved saved;
  const auto cwd = fs::current_path();
  fs::current_path(saved.dir.path);
  Engine e;
  auto missing = io::open_session(e, "Song.brakel");
  fs::current_path(cwd);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(e.session().path, "");
  EXPECT_EQ(e.path(), fs::path("Song.brakel"));
  // Its media are read later by the names they had in the folder it was opened in, wherever the process
  // is since: with one descriptor kept, the reads after the first open their files again.
  platform::limit_reader_descriptors(1);
  std::vector<std::uint8_t> raw;
  for (int round = 0; round < 2; ++round)
    for (const auto* expected : {&saved.snare, &saved.kick}) {
      const auto& source = e.session().sources[expected == &saved.kick ? 0 : 1];
      const auto audio = e.session().pool.get(source.id);
      ASSERT_TRUE(audio && !audio->in_memory()) << source.name;
      std::vector<std::vector<float>> got(audio->channel_count(), std::vector<float>(audio->frames()));
      std::vector<float*> out;
      for (auto& c : got) out.push_back(c.data());
      ASSERT_TRUE(audio->read(0, audio->frames(), out.data(), raw)) << source.name;
      EXPECT_EQ(got, expected->channels) << source.name;
    }
  platform::limit_reader_descriptors(0);
}

TEST(OpenSession, MovedMoviesAreFoundBesideTheFileOrInVideoFiles) {
  TempDir dir;
  fs::create_directories(dir / "Video Files");
  (void)platform::write_file(dir / "Video Files" / "moved.mp4", "x");
  (void)platform::write_file(dir / "here.mov", "x");
  fs::create_directories(dir / "folder.mp4");
  Session s;
  const char* paths[] = {"/nowhere/moved.mp4", "/nowhere/here.mov", "gone.mp4", "here.mov", "folder.mp4"};
  for (const char* p : paths) {
    model::source::VideoSource v;
    v.id = model::SourceId{s.alloc()};
    v.path = p;
    s.videos.push_back(v);
  }
  auto missing = io::relink_videos(s, dir.path);
  EXPECT_EQ(s.videos[0].path, (dir / "Video Files" / "moved.mp4").string());
  EXPECT_EQ(s.videos[1].path, (dir / "here.mov").string());
  EXPECT_EQ(s.videos[2].path, "gone.mp4");
  EXPECT_EQ(s.videos[3].path, "here.mov");  // found where it was: kept relative
  EXPECT_EQ(missing, (std::vector<std::string>{(dir / "gone.mp4").string() + " (video)",
                                               (dir / "folder.mp4").string() + " (video)"}));
}

TEST(OpenSession, RefusedFilesLeaveTheEngineAlone) {
  TempDir dir;
  Session newer;
  std::string text = *newer.to_json();
  const auto at = text.find("\"format_version\": 1");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 19, "\"format_version\": 99");
  (void)platform::write_file(dir / "new.brakel", text);
  (void)platform::write_file(dir / "junk.brakel", "{\"hello\": 1}");
  (void)platform::write_file(dir / "bytes.brakel", std::string("\xff\xfe\x00", 3));

  Engine e;
  e.session_mut().comments = "keep";
  const auto revision = e.revision();
  auto too_new = io::open_session(e, (dir / "new.brakel").string());
  ASSERT_FALSE(too_new);
  EXPECT_EQ(too_new.error().text(), "session file version 99 is newer than this Halvorin supports");
  auto junk = io::open_session(e, (dir / "junk.brakel").string());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("not a Halvorin session: ")) << junk.error().text();
  auto bytes = io::open_session(e, (dir / "bytes.brakel").string());
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().text().starts_with((dir / "bytes.brakel").string() + ": "));
  auto absent = io::open_session(e, (dir / "absent.brakel").string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            (dir / "absent.brakel").string() + ": No such file or directory (os error 2)");
  // A bad byte past the ASCII start of a document, and things that are not files at all.
  (void)platform::write_file(dir / "late.brakel", std::string("{\"name\": \"abcdefghijklmnop\xc3\x28\"}"));
  fs::create_directory(dir / "folder.brakel");
  ASSERT_EQ(::mkfifo((dir / "fifo.brakel").c_str(), 0600), 0);
  for (const char* name : {"late.brakel", "folder.brakel", "fifo.brakel"}) {
    auto r = io::open_session(e, (dir / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text().starts_with((dir / name).string() + ": ")) << r.error().text();
  }
  EXPECT_EQ(io::open_session(e, (dir / "late.brakel").string()).error().text(),
            (dir / "late.brakel").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(e.session().comments, "keep");
  EXPECT_EQ(e.revision(), revision);
  EXPECT_FALSE(e.path().has_value());
}

TEST(OpenSession, TruncatedDocumentsAreRefusedNotFatal) {
  Saved saved;
  const std::string text = read_string(saved.file);
  for (std::size_t cut = 0; cut < text.size(); cut += 97) {
    (void)platform::write_file(saved.dir / "cut.brakel", text.substr(0, cut));
    Engine e;
    auto r = io::open_session(e, (saved.dir / "cut.brakel").string());
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().text().starts_with("not a Halvorin session: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace halvorin::engine::testing
