// What was opened is what plays: a medium changed on disk after the session opened it is never mixed with
// what was read of it before. Every command that reads it fails with the reason and writes nothing (no
// bounce file, no half-made copy of the session); audio imported into the session is the audio as
// imported. Saves check their target before writing anything and never write media through a link.

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include "io_support.hpp"
#include "test_support.hpp"

#include <halvorin/platform/file_times.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace halvorin::engine::testing {
namespace {

namespace io = engine::io;
using audio_io::FileFormat;

constexpr std::int64_t kFrames = 96'000;  // two seconds: more than the renderer reads into one window

// Every entry below `root`, by its path relative to it (links not followed).
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

json::Value path_params(const fs::path& p) {
  return json::Value{{"path", p.string()}};
}

// A session saved in "p" with a noise source kept in its file ("p/Audio Files/noise.wav"), opened again
// so that the source is read from that file as renders go; `before` is its bounce before any change.
struct Opened {
  TempDir dir;
  Engine engine;
  fs::path media;
  std::vector<std::uint8_t> before;

  Opened() {
    Session s = Session::make("S", 48000);
    const auto track = add_track(s, "t");
    const auto source = io::add_source(s, "noise", noise(2, kFrames, 7), std::nullopt, FileFormat::Wav);
    s.track_mut(track)->active_mut()->clips.mut().push_back(
        Clip::audio(s.new_clip_id(), "n", source, 0, 0, kFrames));
    Engine writer(s);
    EXPECT_TRUE(io::save_session(writer, dir / "p" / "S"));
    media = dir / "p" / "Audio Files" / "noise.wav";
    // Modified long ago, so that a change now always moves the time; saved again, so that the session file
    // holds the fingerprint of the file as it is now.
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, media.c_str(), times, 0), 0);
    Engine again;
    EXPECT_TRUE(io::open_session(again, (dir / "p" / "S.brakel").string()));
    EXPECT_TRUE(io::save_session(again, dir / "p" / "S"));
    fs::remove_all(dir / "p" / "Backups");
    EXPECT_TRUE(io::open_session(engine, (dir / "p" / "S.brakel").string()));
    EXPECT_EQ(engine.session().pool.get(source)->in_memory(), nullptr);
    before = bounce();
  }

  std::vector<std::uint8_t> bounce() {
    run(engine, "file.bounce_mix",
        json::Value{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}, {"end", kFrames}});
    auto bytes = read_bytes(dir / "mix.wav");
    fs::remove(dir / "mix.wav");
    return bytes;
  }
};

// The modification time the opened media were given, put back as `touch -r` or `rsync -t` puts it.
void put_time_back(const fs::path& f) {
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
}

void overwrite(const fs::path& f, off_t at, std::size_t n) {
  const int fd = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<char> zeros(n, 0);
  ASSERT_EQ(::pwrite(fd, zeros.data(), n, at), static_cast<ssize_t>(n));
  ::close(fd);
}

// The issue as a user meets it: the medium changed outside while the session is open, some of it already
// read into the renderer's windows. The bounce fails and leaves no file, Save As and Save Copy into a new
// folder fail and leave no folder, and the session stays as it was; the reason names the file.
TEST(SourceIdentity, AChangedMediumFailsEveryCommandThatReadsItAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"silence written over its second half", [](const fs::path& f) { overwrite(f, 200'000, 400'000); }},
      {"silence written over its first samples", [](const fs::path& f) { overwrite(f, 100, 1'000); }},
      {"silence written over its middle, its time put back (touch -r, rsync -t)",
       [](const fs::path& f) {
         overwrite(f, 200'000, 1'000);
         put_time_back(f);
       }},
      {"silence written over its middle behind a hard link (a backup's link farm), its time put back",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".backup");
         overwrite(f, 200'000, 1'000);
         put_time_back(f);
       }},
      {"silence written over its middle between a hard link added and removed, its time put back",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".backup");
         overwrite(f, 200'000, 1'000);
         put_time_back(f);
         fs::remove(f.string() + ".backup");
       }},
      {"silence written over its middle, its time put back, then linked into a snapshot (cp -al)",
       [](const fs::path& f) {
         overwrite(f, 200'000, 1'000);
         put_time_back(f);
         fs::create_hard_link(f, f.string() + ".snapshot");
       }},
      {"cut short", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 300'000), 0); }},
      {"grown", [](const fs::path& f) { overwrite(f, static_cast<off_t>(fs::file_size(f)), 16); }},
      {"replaced by a copy of itself",
       [](const fs::path& f) {
         fs::copy_file(f, f.string() + ".new");
         fs::rename(f.string() + ".new", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    c.change(o.media);
    const std::string why = o.media.string() + ": changed on disk since the session was opened";
    const auto bounce = json::Value{{"path", (o.dir / "mix.wav").string()}, {"end", kFrames}};
    EXPECT_EQ(fail(o.engine, "file.bounce_mix", bounce), why);
    EXPECT_FALSE(fs::exists(o.dir / "mix.wav"));
    EXPECT_EQ(fail(o.engine, "file.bounce_stems", json::Value{{"dir", (o.dir / "stems").string()}}), why);
    EXPECT_FALSE(fs::exists(o.dir / "stems"));
    // So does every render that reads it, however little of it.
    EXPECT_EQ(
        fail(o.engine, "file.bounce_mix", json::Value{{"path", (o.dir / "mix.wav").string()}, {"end", 10}}),
        why);
    const auto clip = o.engine.session().tracks.back()->clips().front();
    EXPECT_EQ(
        fail(o.engine, "duzuzevavu.process", json::Value{{"clips", {clip.id.get()}}, {"process", "invert"}}),
        why);
    EXPECT_EQ(o.engine.session().tracks.back()->clips().front(), clip);
    EXPECT_EQ(o.engine.path(), o.dir / "p" / "S.brakel");
    // A save writes the rest and names the medium, which the saved session holds as one that did not load.
    for (const char* id : {"session.save_copy", "session.save_as"}) {
      EXPECT_EQ(run(o.engine, id, path_params(o.dir / id / "S"))["missing"], json::Value::array({why})) << id;
      EXPECT_TRUE(fs::exists(o.dir / id / "S.brakel")) << id;
      EXPECT_FALSE(fs::exists(o.dir / id / "Audio Files")) << id;
    }
    // Every later save names it too, in place or As, whatever saved before; and once the folder it lay in
    // is gone, with that reason.
    for (const std::string id : {"session.save", "session.save_copy", "session.save_as", "session.save"}) {
      const auto params =
          id == "session.save" ? json::Value::object() : path_params(o.dir / "again" / id / "S");
      auto report = run(o.engine, id, params);
      EXPECT_EQ(report["missing"], json::Value::array({why})) << id << ": " << report.dump();
    }
    fs::remove_all(o.dir / "p");
    const auto report = run(o.engine, "session.save");
    ASSERT_TRUE(report.contains("missing")) << report.dump();
    ASSERT_EQ(report["missing"].size(), 1U) << report.dump();
    EXPECT_TRUE(report["missing"][0].get<std::string>().starts_with(o.media.string() + ": "))
        << report.dump();
  }
  // Untouched, the same commands go through, with the audio as it was.
  Opened o;
  EXPECT_EQ(o.bounce(), o.before);
  run(o.engine, "session.save_as", path_params(o.dir / "q" / "S"));
  EXPECT_EQ(read_bytes(o.dir / "q" / "Audio Files" / "noise.wav"), read_bytes(o.media));
}

// What moves a medium's change time (or its count of links) and leaves its bytes as they were is no change:
// bounces give what they gave before, Save As writes the medium into its new folder (so that the old one
// can go) and a save in place names nothing missing.
TEST(SourceIdentity, AChangeOfItsStatusAloneLeavesAMediumAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"its mode changed (chmod g+w)",
       [](const fs::path& f) { fs::permissions(f, fs::perms::group_write, fs::perm_options::add); }},
      {"given to the owner it has (chown)",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), ::getuid(), ::getgid()), 0); }},
      {"its access time set (touch -a)",
       [](const fs::path& f) {
         const timespec times[2] = {{1'200'000'000, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"its times put back as they were (a backup restoring them)",
       [](const fs::path& f) { put_time_back(f); }},
      {"renamed away and back",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".away");
         fs::rename(f.string() + ".away", f);
       }},
      {"a hard link added then removed",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         fs::remove(f.string() + ".link");
       }},
      {"a hard link added (cp -al)",
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    const auto media = read_bytes(o.media);
    // Past the stamps' resolution, so that the change gives the file another change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.change(o.media);
    EXPECT_EQ(o.bounce(), o.before);
    const auto saved = run(o.engine, "session.save_as", path_params(o.dir / "q" / "S"));
    EXPECT_EQ(saved["audio_files_written"], 1);
    EXPECT_FALSE(saved.contains("missing")) << saved.dump();
    EXPECT_EQ(read_bytes(o.dir / "q" / "Audio Files" / "noise.wav"), media);
    fs::remove_all(o.dir / "p");
    EXPECT_EQ(o.bounce(), o.before);
    EXPECT_FALSE(run(o.engine, "session.save")["missing"].is_array());
  }
  // Saved in place after the change, nothing is missing either.
  Opened o;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(o.media, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(run(o.engine, "session.save").contains("missing"));
  EXPECT_EQ(o.bounce(), o.before);
}

// A session just opened has read no more of its media than their headers. A change of a medium's status
// alone is still no change there: the fingerprint the save took when it wrote the medium decides, whichever
// command meets the change first, and a rewrite of bytes not read yet, its time put back, is still caught.
// A session file from before fingerprints were kept has nothing to tell bytes not heard by: they are taken
// as they are, and the change is none.
TEST(SourceIdentity, AFreshlyOpenedMediumIsToldByTheFingerprintItsSaveTook) {
  const auto chmod = [](const fs::path& f) {
    fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool same = true;
    bool old_file = false;  // the session file holds no fingerprint
  };
  const std::vector<Case> cases = {
      {"its mode changed (chmod g+w)", chmod},
      {"given to the owner it has (chown)",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), ::getuid(), ::getgid()), 0); }},
      {"its access time set (touch -a)",
       [](const fs::path& f) {
         const timespec times[2] = {{1'200'000'000, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"its times put back as they were", [](const fs::path& f) { put_time_back(f); }},
      {"renamed away and back",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".away");
         fs::rename(f.string() + ".away", f);
       }},
      {"a hard link added then removed",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         fs::remove(f.string() + ".link");
       }},
      {"a hard link added (cp -al)",
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }},
      {"silence written over its middle, its time put back, a hard link added",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         overwrite(f, 200'000, 1'000);
         put_time_back(f);
       },
       false},
      {"its mode changed, the session file older than fingerprints", chmod, true, true},
  };
  for (const auto& c : cases)
    for (const std::string first : {"bounce", "session.save", "session.save_as"}) {
      SCOPED_TRACE(c.name + ", " + first + " first");
      Opened o;
      const fs::path document = o.dir / "p" / "S.brakel";
      if (c.old_file) {
        auto text = platform::read_text(document);
        ASSERT_TRUE(text);
        auto doc = json::Value::parse(*text);
        for (auto& source : doc["sources"]) source.erase("fingerprint");
        ASSERT_TRUE(platform::replace_file(document, json::dump(doc)));
      } else {
        ASSERT_TRUE(platform::read_text(document)->find("\"fingerprint\"") != std::string::npos);
      }
      Engine e;
      ASSERT_TRUE(io::open_session(e, document.string()));
      const auto media = read_bytes(o.media);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.change(o.media);
      const std::string why = o.media.string() + ": changed on disk since the session was opened";
      const auto bounce = [&] {
        std::swap(e, o.engine);
        auto bytes = o.bounce();
        std::swap(e, o.engine);
        return bytes;
      };
      const auto save_as = [&] { return run(e, "session.save_as", path_params(o.dir / "q" / "S")); };
      if (!c.same) {
        if (first == "bounce") {
          EXPECT_EQ(fail(e, "file.bounce_mix", json::Value{{"path", (o.dir / "mix.wav").string()}}), why);
        } else {
          const auto saved = first == "session.save" ? run(e, first) : save_as();
          EXPECT_EQ(saved["missing"], json::Value::array({why}));
        }
        continue;
      }
      if (first == "session.save") {
        EXPECT_FALSE(run(e, "session.save").contains("missing"));
      }
      if (first == "session.save_as" || first == "session.save") {
        const auto saved = save_as();
        EXPECT_EQ(saved["audio_files_written"], 1);
        EXPECT_FALSE(saved.contains("missing")) << saved.dump();
        EXPECT_EQ(read_bytes(o.dir / "q" / "Audio Files" / "noise.wav"), media);
        fs::remove_all(o.dir / "p");
      }
      EXPECT_EQ(bounce(), o.before);
    }
}

// A take imported into a session of its own and, as a reference, into another: its bounce there and the
// medium a save writes for it.
struct Imported {
  TempDir dir;
  Engine engine;
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> saved;

  Imported() {
    write_bytes(dir / "take.wav", wav_bytes(noise(2, kFrames, 5), audio_io::BitDepth::Int24));
    Engine reference;
    run(reference, "file.import_audio", path_params(dir / "take.wav"));
    before = bounce(reference);
    run(reference, "session.save_copy", path_params(dir / "reference" / "S"));
    saved = read_bytes(dir / "reference" / "Audio Files" / "take.wav");
    run(engine, "file.import_audio", path_params(dir / "take.wav"));
  }

  std::vector<std::uint8_t> bounce(Engine& e) {
    run(e, "file.bounce_mix", json::Value{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}});
    auto bytes = read_bytes(dir / "mix.wav");
    fs::remove(dir / "mix.wav");
    return bytes;
  }
  std::vector<std::uint8_t> bounce() { return bounce(engine); }
  fs::path media(const char* folder) const { return dir / folder / "Audio Files" / "take.wav"; }
};

// The first save after an import gives the import's copy its name in "Audio Files". That link of the
// save's own is no change on disk: the reads after it do not go through the file once more to tell. A
// change of the saved medium's status alone is no change either, and a rewrite, its time put back, is one.
// An import undone before a Save As, or after, still plays and saves the audio imported.
TEST(SourceIdentity, AMediumTheFirstSaveLinkedFromItsImportIsToldLikeAnyOther) {
  {
    Imported im;
    run(im.engine, "session.save_as", path_params(im.dir / "p" / "S"));
    // The reads of each bounce (the first opens the saved file, which the save did not).
    std::uint64_t reads = 0;
    platform::faults::observe(
        [&](platform::faults::Op op, int) { reads += op == platform::faults::Op::Read; });
    EXPECT_EQ(im.bounce(), im.before);
    const auto first = std::exchange(reads, 0);
    EXPECT_EQ(im.bounce(), im.before);
    platform::faults::clear();
    EXPECT_EQ(first, reads) << "the first bounce after the save read the medium again";
  }
  {
    SCOPED_TRACE("its mode changed");
    Imported im;
    run(im.engine, "session.save_as", path_params(im.dir / "p" / "S"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::permissions(im.media("p"), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(im.bounce(), im.before);
    const auto saved = run(im.engine, "session.save_as", path_params(im.dir / "q" / "S"));
    EXPECT_EQ(saved["audio_files_written"], 1);
    EXPECT_FALSE(saved.contains("missing")) << saved.dump();
    EXPECT_EQ(read_bytes(im.media("q")), im.saved);
    fs::remove_all(im.dir / "p");
    EXPECT_EQ(im.bounce(), im.before);
  }
  {
    SCOPED_TRACE("silence written over its middle, its time put back");
    Imported im;
    run(im.engine, "session.save_as", path_params(im.dir / "p" / "S"));
    const fs::path media = im.media("p");
    struct stat st {};
    ASSERT_EQ(::stat(media.c_str(), &st), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    overwrite(media, 200'000, 1'000);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, media.c_str(), times, 0), 0);
    EXPECT_EQ(fail(im.engine, "file.bounce_mix", json::Value{{"path", (im.dir / "mix.wav").string()}}),
              media.string() + ": changed on disk since the session was opened");
  }
  for (const bool saved_first : {false, true}) {
    SCOPED_TRACE(saved_first ? "saved, the import undone, Save As" : "the import undone, Save As");
    Imported im;
    if (saved_first) run(im.engine, "session.save_as", path_params(im.dir / "p" / "S"));
    ASSERT_TRUE(im.engine.undo());
    run(im.engine, "session.save_as", path_params(im.dir / "q" / "S"));
    fs::remove_all(im.dir / "p");
    fs::remove(im.dir / "take.wav");
    ASSERT_TRUE(im.engine.redo());
    EXPECT_EQ(im.bounce(), im.before);
    const auto saved = run(im.engine, "session.save");
    EXPECT_FALSE(saved.contains("missing")) << saved.dump();
    EXPECT_EQ(read_bytes(im.media("q")), im.saved);
    EXPECT_EQ(im.bounce(), im.before);
  }
}

// A save that fails after it linked an import's copy into "Audio Files" takes the link back with the rest
// of what it made: the session still plays and saves the audio imported, from its own copy, though that
// copy's status moved with the link.
TEST(SourceIdentity, ASaveThatFailsAfterLinkingAnImportsCopyLeavesTheSessionAsItWas) {
  Imported im;
  const fs::path copy(im.engine.session().pool.get(im.engine.session().sources[0].id)->file_path());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The session file's rename, after the media are in place.
  platform::faults::inject(platform::faults::Op::Rename, EACCES, 1);
  const auto why = error_text(im.engine, "session.save_as", path_params(im.dir / "p" / "S"));
  platform::faults::clear();
  EXPECT_NE(why, "(succeeded)");
  EXPECT_FALSE(fs::exists(im.dir / "p"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1U);
  EXPECT_TRUE(im.engine.session().sources[0].unsaved);
  const auto saved = run(im.engine, "session.save_as", path_params(im.dir / "q" / "S"));
  EXPECT_FALSE(saved.contains("missing")) << saved.dump();
  EXPECT_EQ(read_bytes(im.media("q")), im.saved);
  fs::remove(im.dir / "take.wav");
  EXPECT_EQ(im.bounce(), im.before);
}

// A medium that did not load plays as silence, and a render that plays it says so: a bounce whose range
// holds a clip of it names it in "missing", with the reason the open or the save gave, and one that does
// not reach that clip names nothing.
TEST(SourceIdentity, ABounceNamesTheMediaItPlaysAsSilence) {
  const auto bounce = [](Opened& o, std::int64_t start, std::int64_t end) {
    return run(o.engine, "file.bounce_mix",
               json::Value{{"path", (o.dir / "mix.wav").string()}, {"start", start}, {"end", end}});
  };
  {
    SCOPED_TRACE("changed on disk, then saved");
    Opened o;
    overwrite(o.media, 200'000, 1'000);
    const std::string why = o.media.string() + ": changed on disk since the session was opened";
    EXPECT_EQ(run(o.engine, "session.save")["missing"], json::Value::array({why}));
    const auto bounced = bounce(o, 0, kFrames);
    EXPECT_EQ(bounced["missing"], json::Value::array({why})) << bounced.dump();
    EXPECT_EQ(bounced["lufs"], -144.0);
    EXPECT_FALSE(bounce(o, kFrames + 10, kFrames + 100).contains("missing"));
    const auto stems = run(o.engine, "file.bounce_stems", json::Value{{"dir", (o.dir / "stems").string()}});
    EXPECT_EQ(stems["missing"], json::Value::array({why}));
  }
  {
    SCOPED_TRACE("gone when the session was opened");
    Opened o;
    fs::remove(o.media);
    Engine e;
    const auto opened = run(e, "session.open", path_params(o.dir / "p" / "S.brakel"));
    ASSERT_EQ(opened["missing"].size(), 1u);
    const auto bounced = run(e, "file.bounce_mix", path_params(o.dir / "mix.wav"));
    EXPECT_EQ(bounced["missing"], opened["missing"]) << bounced.dump();
  }
}

// Every command that renders clips into new audio or files names the media it played as silence, as a
// bounce does, and names nothing for a track or clip whose medium loaded: track "gone" plays a medium
// removed before the open, track "kept" one that is there. Those that would put the silence in place of
// the range they render are refused instead, naming the medium.
TEST(SourceIdentity, EveryRenderNamesTheMediaItPlaysAsSilence) {
  TempDir dir;
  {
    Session s = Session::make("S", 48000);
    for (const auto* name : {"gone", "kept"}) {
      const auto track = add_track(s, name);
      const auto source = io::add_source(s, name, noise(2, 4'800, 3), std::nullopt, FileFormat::Wav);
      s.track_mut(track)->active_mut()->clips.mut().push_back(
          Clip::audio(s.new_clip_id(), name, source, 0, 0, 4'800));
    }
    Engine writer(s);
    ASSERT_TRUE(io::save_session(writer, dir / "p" / "S"));
  }
  fs::remove(dir / "p" / "Audio Files" / "gone.wav");
  const auto clip_of = [](const Engine& e, std::string_view track) {
    for (const auto& t : e.session().tracks)
      if (t->name == track) return (*t->active()->clips)[0].id.get();
    ADD_FAILURE() << track;
    return std::uint64_t{0};
  };
  using Params = std::function<json::Value(const Engine&, std::string_view track)>;
  const auto on_track = [](json::Value more = json::Value::object()) -> Params {
    return [more](const Engine&, std::string_view track) {
      auto p = more;
      p["tracks"] = json::Value::array({std::string(track)});
      return p;
    };
  };
  const auto on_clip = [&](json::Value more = json::Value::object()) -> Params {
    return [more, clip_of](const Engine& e, std::string_view track) {
      auto p = more;
      p["clips"] = json::Value::array({clip_of(e, track)});
      return p;
    };
  };
  const std::vector<std::pair<std::string, Params>> commands = {
      {"track.bounce", on_track()},
      {"track.commit", on_track()},
      {"edit.consolidate", on_track(json::Value{{"start", 0}, {"end", 4'800}})},
      {"options.prepare_dpe_tracks", on_track()},
      {"clip.gain_render", on_clip()},
      {"clip.effects_render", on_clip()},
      {"duzuzevavu.process", on_clip(json::Value{{"process", "invert"}})},
      {"file.export_clips", on_clip(json::Value{{"dir", (dir / "clips").string()}})},
  };
  const std::set<std::string> refused = {"edit.consolidate", "options.prepare_dpe_tracks"};
  for (const auto& [command, params] : commands) {
    for (const std::string_view track : {"gone", "kept"}) {
      SCOPED_TRACE(fmt::format("{} on {}", command, track));
      Engine e;
      const auto opened = run(e, "session.open", path_params(dir / "p" / "S.brakel"));
      ASSERT_EQ(opened["missing"].size(), 1u);
      if (track == "gone" && refused.contains(command)) {
        const auto why = fail(e, command, params(e, track));
        EXPECT_NE(why.find("missing media: " + opened["missing"][0].get<std::string>()), std::string::npos)
            << why;
        continue;
      }
      auto result = run(e, command, params(e, track));
      if (track == "gone")
        EXPECT_EQ(result["missing"], opened["missing"]) << result.dump();
      else
        EXPECT_FALSE(result.contains("missing")) << result.dump();
    }
  }
}

// Commands that listen to a track, stretch, process or render its clips again from their media cannot
// know what a medium that did not load would have said: its clip "g" (noise, stretched, beside a loaded
// clip that is half silence) is neither cut nor removed nor replaced by a render of silence, its settings
// (a pitch setting, a clip effect) stay, and the result names the medium as a render does; an export that
// carries clips with their media names it too. A command that would replace a range of the track by its
// render is refused instead, naming the medium. Gone since the open without a save, the medium fails the
// command, which changes nothing: not the session, nor the clipboard, nor a file.
TEST(SourceIdentity, CommandsThatListenOrStretchLeaveTheClipsOfAMediumThatDidNotLoad) {
  TempDir dir;
  {
    Session s = Session::make("S", 48000);
    const auto track = add_track(s, "t");
    s.track_mut(track)->elastic = "polyphonic";
    auto half = noise(2, 9'600, 5);
    for (auto& channel : half.channels) std::fill_n(channel.begin(), 4'800, 0.0f);
    const auto kept = io::add_source(s, "kept", std::move(half), std::nullopt, FileFormat::Wav);
    const auto gone = io::add_source(s, "gone", noise(2, 9'600, 6), std::nullopt, FileFormat::Wav);
    auto& clips = s.track_mut(track)->active_mut()->clips.mut();
    clips.push_back(Clip::audio(s.new_clip_id(), "k", kept, 0, 0, 9'600));
    clips.push_back(Clip::audio(s.new_clip_id(), "g", gone, 0, 9'600, 9'600));
    clips.back().set_stretch(0.5);
    s.edit.values[fmt::format("clip.pitch.{}", clips.back().id.get())] = 3.0;
    s.edit.values[fmt::format("clip_fx.{}.gain", clips.back().id.get())] = -6.0;
    Engine writer(s);
    ASSERT_TRUE(io::save_session(writer, dir / "p" / "S"));
  }
  const auto media = dir / "p" / "Audio Files" / "gone.wav";
  const auto keep = dir / "gone.wav";
  fs::copy_file(media, keep);
  const auto clip_named = [](const Engine& e, std::string_view name) {
    for (const auto& c : *e.session().tracks.back()->active()->clips)
      if (c.name == name) return c;
    ADD_FAILURE() << "no clip " << name;
    return Clip{};
  };
  const auto clip_g = [&](const Engine& e) { return clip_named(e, "g"); };
  const auto out = dir / "out";
  const auto on_track = json::Value{{"tracks", json::Value::array({"t"})}, {"start", 0}, {"end", 19'200}};
  const auto on_g = [&](json::Value more = json::Value::object()) {
    return [&clip_g, more](const Engine& e) {
      auto p = more;
      p["clips"] = json::Value::array({clip_g(e).id.get()});
      return p;
    };
  };
  // Refused where the medium did not load, rather than left and named.
  const std::set<std::string> refused = {"edit.consolidate", "options.prepare_dpe_tracks"};
  const std::vector<std::pair<std::string, std::function<json::Value(const Engine&)>>> commands = {
      {"edit.strip_silence", [&](const Engine&) { return on_track; }},
      {"edit.separate_at_transients", [&](const Engine&) { return on_track; }},
      {"event.beat_tracer",
       [&](const Engine&) {
         auto p = on_track;
         p["separate"] = true;
         return p;
       }},
      {"clip.remove_pitch_shift",
       [&](const Engine& e) {
         return json::Value{{"clips", {clip_g(e).id.get()}}};
       }},
      {"clip.elastic_properties",
       [&](const Engine& e) {
         return json::Value{{"clips", {clip_g(e).id.get()}}, {"ratio", 1.5}};
       }},
      {"edit.copy_audio_as_midi", [&](const Engine&) { return on_track; }},
      {"file.export_clip_groups",
       [&](const Engine& e) {
         return json::Value{{"clips", {clip_named(e, "k").id.get(), clip_g(e).id.get()}},
                            {"path", (out / "g.bfgrp").string()}};
       }},
      {"clip.gain_render", on_g()},
      {"clip.effects_render", on_g()},
      {"duzuzevavu.process", on_g(json::Value{{"process", "invert"}})},
      {"edit.consolidate", [&](const Engine&) { return on_track; }},
      {"options.prepare_dpe_tracks",
       [&](const Engine&) {
         return json::Value{{"tracks", json::Value::array({"t"})}};
       }},
  };
  for (const auto& [command, params] : commands)
    for (const bool saved : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", command, saved ? "saved since" : "not saved since"));
      fs::copy_file(keep, media, fs::copy_options::overwrite_existing);
      fs::remove_all(out);
      Engine e;
      ASSERT_TRUE(io::open_session(e, (dir / "p" / "S.brakel").string()));
      fs::remove(media);
      const auto before = clip_g(e);
      if (saved) {
        const auto missing = run(e, "session.save")["missing"];
        ASSERT_EQ(missing.size(), 1u);
        const auto settings = e.session().edit.values;
        ASSERT_TRUE(settings.contains(fmt::format("clip.pitch.{}", before.id.get())));
        if (refused.contains(command)) {
          const auto why = fail(e, command, params(e));
          EXPECT_NE(why.find(fmt::format("missing media: {}", missing[0].get<std::string>())),
                    std::string::npos)
              << why;
        } else {
          auto result = run(e, command, params(e));
          EXPECT_EQ(result["missing"], missing) << result.dump();
          EXPECT_EQ(e.session().edit.values, settings);
        }
      } else {
        EXPECT_NE(fail(e, command, params(e)).find(media.string()), std::string::npos);
        EXPECT_TRUE(e.clipboard().clips.empty());
        EXPECT_FALSE(fs::exists(out));
      }
      EXPECT_EQ(clip_g(e), before);
    }
}

// No export takes the place of the session's own document, under its name or another: it is refused and
// nothing is written, as a write onto a medium is. Saving the session there is what a save does.
TEST(SourceIdentity, NoExportWritesOverTheSessionsOwnDocument) {
  Opened o;
  const fs::path document = o.dir / "p" / "S.brakel";
  fs::create_symlink(document, o.dir / "link.brakel");
  const auto track = [&] {
    for (const auto& t : o.engine.session().tracks)
      if (t->kind != model::track::TrackKind::Master) return t;
    return o.engine.session().tracks.front();
  }();
  const auto clip = track->active()->clips->front().id;
  struct Write {
    std::string id;
    std::function<json::Value(const fs::path&)> params;
  };
  const std::vector<Write> writes = {
      {"file.export_midi", [](const fs::path& p) { return path_params(p); }},
      {"file.export_session_text", [](const fs::path& p) { return path_params(p); }},
      {"track.save_preset",
       [&](const fs::path& p) {
         return json::Value{{"path", p.string()}, {"track", track->id.value}};
       }},
      {"file.export_clip_groups",
       [&](const fs::path& p) {
         return json::Value{{"path", p.string()}, {"clips", json::Value::array({clip.value})}};
       }},
      {"file.bounce_mix",
       [](const fs::path& p) {
         return json::Value{{"path", p.string()}, {"format", "wav"}};
       }},
      {"file.export_selected_tracks_as_session",
       [&](const fs::path& p) {
         return json::Value{
             {"path", p.string()}, {"tracks", json::Value::array({track->id.value})}, {"replace", true}};
       }},
  };
  for (const fs::path& target : {document, o.dir / "p" / "." / "S.brakel", o.dir / "link.brakel"})
    for (const auto& write : writes) {
      SCOPED_TRACE(target.string() + ", " + write.id);
      const auto before = listing(o.dir.path);
      const auto bytes = read_bytes(document);
      const auto result = o.engine.execute(write.id, write.params(target));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), target.string() + ": the session's own document; not written over");
      EXPECT_EQ(listing(o.dir.path), before);
      EXPECT_EQ(read_bytes(document), bytes);
    }
  // Nor the backups its saves keep of it, there already or a number to come, under any name or link.
  const fs::path backups = o.dir / "p" / "Backups";
  fs::create_directories(backups);
  write_bytes(backups / "S backup 1.brakel", std::vector<std::uint8_t>{'{', '}'});
  fs::create_symlink(backups / "S backup 1.brakel", o.dir / "backup.brakel");
  fs::create_symlink(backups, o.dir / "kept");
  for (const fs::path& target :
       {backups / "S backup 1.brakel", o.dir / "backup.brakel", o.dir / "kept" / "S backup 1.brakel",
        backups / "S backup 2.brakel", o.dir / "p" / "x" / ".." / "Backups" / "S backup 1.brakel"})
    for (const auto& write : writes) {
      SCOPED_TRACE(target.string() + ", " + write.id);
      const auto before = listing(o.dir.path);
      const auto result = o.engine.execute(write.id, write.params(target));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(),
                target.string() + ": a backup of the session's own document; not written over");
      EXPECT_EQ(listing(o.dir.path), before);
      EXPECT_EQ(read_bytes(backups / "S backup 1.brakel"), (std::vector<std::uint8_t>{'{', '}'}));
    }
  // Names that are not its backups are written as any other.
  for (const fs::path& target : {backups / "S backup 1.txt", backups / "S backup x.brakel",
                                 backups / "T backup 1.brakel", o.dir / "p" / "S backup 1.brakel"})
    EXPECT_TRUE(o.engine.execute("file.export_session_text", path_params(target))) << target;
  EXPECT_TRUE(run(o.engine, "session.save").is_object());
}

// On a file system that keeps whole seconds, a file written and opened in the same second can be written
// over again in that second with nothing to show for it but its content. Opening waits that second out, so
// the rewrite that follows is seen like any other.
TEST(SourceIdentity, ARewriteInTheSecondOfOpeningIsSeenWhereTimesAreWholeSeconds) {
  struct WholeSeconds {
    WholeSeconds() { platform::faults::whole_second_times(true); }
    ~WholeSeconds() { platform::faults::whole_second_times(false); }
  } whole_seconds;
  Opened o;
  overwrite(o.media, 200'000, 1'000);
  put_time_back(o.media);
  EXPECT_EQ(fail(o.engine, "file.bounce_mix", json::Value{{"path", (o.dir / "mix.wav").string()}}),
            o.media.string() + ": changed on disk since the session was opened");
  EXPECT_FALSE(fs::exists(o.dir / "mix.wav"));
}

// A session saved in "p" with a noise source kept in "p/Audio Files/noise.wav", not opened yet.
struct SavedSession {
  TempDir dir;
  fs::path document;
  fs::path media;

  SavedSession() {
    Session s = Session::make("S", 48000);
    const auto track = add_track(s, "t");
    const auto source = io::add_source(s, "noise", noise(2, kFrames, 7), std::nullopt, FileFormat::Wav);
    s.track_mut(track)->active_mut()->clips.mut().push_back(
        Clip::audio(s.new_clip_id(), "n", source, 0, 0, kFrames));
    Engine writer(s);
    EXPECT_TRUE(io::save_session(writer, dir / "p" / "S"));
    document = dir / "p" / "S.brakel";
    media = dir / "p" / "Audio Files" / "noise.wav";
  }

  std::vector<std::uint8_t> bounce(Engine& e) {
    run(e, "file.bounce_mix",
        json::Value{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}, {"end", kFrames}});
    auto bytes = read_bytes(dir / "mix.wav");
    fs::remove(dir / "mix.wav");
    return bytes;
  }

  // The session file's source entries, each changed by `change`.
  void edit_sources(const std::function<void(json::Value&)>& change) {
    auto doc = json::Value::parse(*platform::read_text(document));
    for (auto& source : doc["sources"]) change(source);
    ASSERT_TRUE(platform::replace_file(document, json::dump(doc)));
  }

  // What the session file says of the medium's bytes.
  std::optional<platform::Vouch> stored() const {
    auto doc = json::Value::parse(*platform::read_text(document));
    const auto& source = doc["sources"][0];
    if (!source.contains("fingerprint") || !source["fingerprint"].is_string()) return std::nullopt;
    return platform::parse_vouch(source["fingerprint"].get<std::string>());
  }
};

// The medium's fingerprint as the file holds it now, with its stamp.
platform::Vouch vouch_of(const fs::path& file) {
  const auto bytes = read_bytes(file);
  platform::Fingerprint taken;
  taken.add(0, std::span<const std::uint8_t>(bytes));
  return platform::Vouch{.fingerprint = taken.value(bytes.size()), .file = *platform::file_stamp(file)};
}

void chmod_later(const fs::path& f) {
  // Past the stamps' resolution, so that the change gives the file another change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
}

// A take edited in another program between sessions is the take: the session plays it as it is when
// opened, and a change of its status alone after that is no change, whatever fingerprint the session file
// kept (the one its save took, another file's, one from before fingerprints told their file, zeros). A
// save in place records the fingerprint of the bytes the file holds now; Save As writes the take into its
// own folder, so that the old one can go.
TEST(SourceIdentity, ATakeEditedBetweenSessionsIsTheTakeAsItIsNow) {
  struct Edit {
    std::string name;
    std::function<void(const fs::path&)> edit;
  };
  const std::vector<Edit> edits = {
      {"written anew elsewhere and renamed over it (sox, then mv)",
       [](const fs::path& f) {
         write_bytes(f.string() + ".new", wav_bytes(noise(2, kFrames, 9), audio_io::BitDepth::Int24));
         fs::rename(f.string() + ".new", f);
       }},
      {"silence written over its middle, in place",
       [](const fs::path& f) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
         overwrite(f, 200'000, 100'000);
       }},
  };
  struct Stored {
    std::string name;
    std::function<void(json::Value&, const fs::path&)> change;
  };
  const std::vector<Stored> stored = {
      {"the fingerprint its save took", [](json::Value&, const fs::path&) {}},
      {"another file's fingerprint, with that file's stamp",
       [](json::Value& source, const fs::path& dir) {
         write_bytes(dir / "other.wav", wav_bytes(noise(2, 1000, 3), audio_io::BitDepth::Float32));
         source["fingerprint"] = platform::vouch_text(vouch_of(dir / "other.wav"));
       }},
      {"a fingerprint without its file's stamp",
       [](json::Value& source, const fs::path&) {
         source["fingerprint"] = source["fingerprint"].get<std::string>().substr(0, 16);
       }},
      {"zeros", [](json::Value& source, const fs::path&) { source["fingerprint"] = "0000000000000000"; }},
  };
  for (const auto& edit : edits)
    for (const auto& kept : stored)
      for (const std::string then : {"bounce", "session.save", "session.save_as"}) {
        SCOPED_TRACE(edit.name + ", " + kept.name + ", then " + then);
        SavedSession saved;
        const auto original = [&] {
          Engine e;
          EXPECT_TRUE(io::open_session(e, saved.document.string()));
          return saved.bounce(e);
        }();
        saved.edit_sources([&](json::Value& source) { kept.change(source, saved.dir.path); });
        edit.edit(saved.media);
        Engine e;
        ASSERT_TRUE(io::open_session(e, saved.document.string()));
        const auto edited = saved.bounce(e);
        EXPECT_NE(edited, original);
        chmod_later(saved.media);
        if (then == "bounce") {
          EXPECT_EQ(saved.bounce(e), edited);
          continue;
        }
        if (then == "session.save") {
          const auto report = run(e, "session.save");
          EXPECT_EQ(report["audio_files_written"], 0);
          EXPECT_FALSE(report.contains("missing")) << report.dump();
          EXPECT_EQ(saved.stored(), vouch_of(saved.media));
          chmod_later(saved.media);
        }
        const auto report = run(e, "session.save_as", path_params(saved.dir / "q" / "S"));
        EXPECT_EQ(report["audio_files_written"], 1);
        EXPECT_FALSE(report.contains("missing")) << report.dump();
        const fs::path moved = saved.dir / "q" / "Audio Files" / "noise.wav";
        EXPECT_EQ(platform::read_text(saved.dir / "q" / "S.brakel")->find(saved.dir.path.string()),
                  std::string::npos);
        EXPECT_EQ(vouch_of(moved).fingerprint,
                  platform::parse_vouch(json::Value::parse(*platform::read_text(
                                            saved.dir / "q" / "S.brakel"))["sources"][0]["fingerprint"]
                                            .get<std::string>())
                      ->fingerprint);
        fs::remove_all(saved.dir / "p");
        EXPECT_EQ(saved.bounce(e), edited);
        Engine reopened;
        ASSERT_TRUE(io::open_session(reopened, (saved.dir / "q" / "S.brakel").string()));
        EXPECT_EQ(saved.bounce(reopened), edited);
      }
}

// A session file older than fingerprints: a change of a medium's status alone never blocks work before
// its first save (the bytes heard must read the same, those not heard are taken as they are), and that
// save, in place, fingerprints every medium it keeps, writing none. From then on a rewrite of bytes not
// heard, its time put back, is told as for any medium a save fingerprinted.
TEST(SourceIdentity, ASessionSavedBeforeFingerprintsGetsThemAtItsFirstSave) {
  for (const bool saved_first : {false, true}) {
    SCOPED_TRACE(saved_first ? "saved once, then its mode changed before a read"
                             : "its mode changed before any save");
    SavedSession saved;
    const auto original = [&] {
      Engine e;
      EXPECT_TRUE(io::open_session(e, saved.document.string()));
      return saved.bounce(e);
    }();
    saved.edit_sources([](json::Value& source) { source.erase("fingerprint"); });
    if (saved_first) {
      Engine e;
      ASSERT_TRUE(io::open_session(e, saved.document.string()));
      run(e, "track.new", json::Value::object());
      const auto report = run(e, "session.save");
      EXPECT_EQ(report["audio_files_written"], 0);
      EXPECT_FALSE(report.contains("missing")) << report.dump();
      EXPECT_EQ(saved.stored(), vouch_of(saved.media));
    }
    Engine e;
    ASSERT_TRUE(io::open_session(e, saved.document.string()));
    chmod_later(saved.media);
    EXPECT_EQ(saved.bounce(e), original);
    const auto report = run(e, "session.save_as", path_params(saved.dir / "q" / "S"));
    EXPECT_EQ(report["audio_files_written"], 1);
    EXPECT_FALSE(report.contains("missing")) << report.dump();
    fs::remove_all(saved.dir / "p");
    EXPECT_EQ(saved.bounce(e), original);
  }
  // Fingerprinted by its first save, a rewrite of bytes nobody heard yet, its time put back, is a change.
  SavedSession saved;
  saved.edit_sources([](json::Value& source) { source.erase("fingerprint"); });
  {
    Engine e;
    ASSERT_TRUE(io::open_session(e, saved.document.string()));
    run(e, "session.save");
  }
  struct stat st {};
  ASSERT_EQ(::stat(saved.media.c_str(), &st), 0);
  Engine e;
  ASSERT_TRUE(io::open_session(e, saved.document.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  overwrite(saved.media, 200'000, 1'000);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, saved.media.c_str(), times, 0), 0);
  EXPECT_EQ(fail(e, "file.bounce_mix", json::Value{{"path", (saved.dir / "mix.wav").string()}}),
            saved.media.string() + ": changed on disk since the session was opened");
}

// The bytes a session has heard come first: written over between sessions and heard so, then written back
// as they were saved with their times put back, the medium has changed, whatever the fingerprint the
// session file keeps says of the whole file.
TEST(SourceIdentity, BytesHeardDifferingIsAChangeWhateverTheStoredFingerprintSays) {
  for (const bool saved_time : {false, true}) {
    SCOPED_TRACE(saved_time ? "its time put back to the save's" : "its time left as the edit's");
    SavedSession saved;
    const auto bytes = read_bytes(saved.media);
    struct stat at_save {};
    ASSERT_EQ(::stat(saved.media.c_str(), &at_save), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const off_t quarter = static_cast<off_t>(bytes.size() / 4);
    overwrite(saved.media, quarter + quarter / 2, static_cast<std::size_t>(quarter));
    if (saved_time) {
      const timespec times[2] = {at_save.st_atim, at_save.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, saved.media.c_str(), times, 0), 0);
    }
    struct stat at_open {};
    ASSERT_EQ(::stat(saved.media.c_str(), &at_open), 0);
    Engine e;
    ASSERT_TRUE(io::open_session(e, saved.document.string()));
    (void)saved.bounce(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      const int fd = ::open(saved.media.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    const timespec times[2] = {at_open.st_atim, at_open.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, saved.media.c_str(), times, 0), 0);
    EXPECT_EQ(fail(e, "file.bounce_mix", json::Value{{"path", (saved.dir / "mix.wav").string()}}),
              saved.media.string() + ": changed on disk since the session was opened");
  }
}

// A medium only the undo or redo history (or the clipboard) holds is written into the saved folder's
// "Audio Files" like any other, and read from there: the folder it came from can go. One a save cannot
// keep is named in "missing", as the session's own media are.
TEST(SourceIdentity, MediaOnlyTheHistoryHoldsAreWrittenIntoTheSavedFolder) {
  {
    SCOPED_TRACE("cleared from the session, Save As, the old folder deleted, undone");
    SavedSession saved;
    Engine e;
    ASSERT_TRUE(io::open_session(e, saved.document.string()));
    const auto original = saved.bounce(e);
    const auto id = e.session().sources[0].id.get();
    run(e, "clip.clear", json::Value{{"sources", json::Value::array({id})}, {"with_clips", true}});
    const auto report = run(e, "session.save_as", path_params(saved.dir / "q" / "S"));
    EXPECT_EQ(report["audio_files_written"], 1);
    EXPECT_FALSE(report.contains("missing")) << report.dump();
    EXPECT_EQ(read_bytes(saved.dir / "q" / "Audio Files" / "noise.wav"), read_bytes(saved.media));
    fs::remove_all(saved.dir / "p");
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(saved.bounce(e), original);
    const auto again = run(e, "session.save");
    EXPECT_FALSE(again.contains("missing")) << again.dump();
    EXPECT_EQ(saved.bounce(e), original);
  }
  {
    SCOPED_TRACE("cleared from the session, its file deleted, Save As");
    SavedSession saved;
    Engine e;
    ASSERT_TRUE(io::open_session(e, saved.document.string()));
    const auto id = e.session().sources[0].id.get();
    run(e, "clip.clear", json::Value{{"sources", json::Value::array({id})}, {"with_clips", true}});
    fs::remove(saved.media);
    const auto report = run(e, "session.save_as", path_params(saved.dir / "q" / "S"));
    EXPECT_EQ(report["audio_files_written"], 0);
    ASSERT_TRUE(report["missing"].is_array()) << report.dump();
    ASSERT_EQ(report["missing"].size(), 1U);
    EXPECT_EQ(report["missing"][0].get<std::string>().rfind(saved.media.string() + ": ", 0), 0U)
        << report.dump();
    EXPECT_TRUE(std::ranges::any_of(e.messages(), [&](const std::string& m) {
      return m.starts_with("missing media: " + saved.media.string());
    }));
  }
  {
    SCOPED_TRACE("imported, Save As A, undone, Save As B, A deleted, redone");
    Imported im;
    run(im.engine, "session.save_as", path_params(im.dir / "A" / "S"));
    ASSERT_TRUE(im.engine.undo());
    const auto report = run(im.engine, "session.save_as", path_params(im.dir / "B" / "S"));
    EXPECT_EQ(report["audio_files_written"], 1);
    EXPECT_FALSE(report.contains("missing")) << report.dump();
    fs::remove_all(im.dir / "A");
    fs::remove(im.dir / "take.wav");
    ASSERT_TRUE(im.engine.redo());
    EXPECT_EQ(im.bounce(), im.before);
    const auto again = run(im.engine, "session.save");
    EXPECT_FALSE(again.contains("missing")) << again.dump();
    EXPECT_EQ(im.bounce(), im.before);
  }
}

// Every file of the session's temporary keeping deleted while the session runs (a cleaner of the temporary
// folder): the folder of the kept file `kept`.
void clear_keeping(const fs::path& kept) {
  for (const auto& entry : fs::directory_iterator(kept.parent_path()))
    if (entry.is_regular_file()) fs::remove(entry.path());
}

// What only the redo side of the history holds is saved as the undo side is: an import, a render, an
// offline process or a consolidation undone before Save As (or before a save in place) is written into the
// folder saved, so that the file imported, the folders before and the temporary keeping can go and a redo
// still plays it.
TEST(SourceIdentity, WhatOnlyTheRedoSideHoldsIsSaved) {
  struct Case {
    std::string name;
    std::function<void(Engine&)> act;  // the step undone; none for the import itself
  };
  const auto clip = [](Engine& e) { return e.session().tracks.back()->clips().front().id.get(); };
  const auto track = [](Engine& e) { return e.session().tracks.back()->id.get(); };
  const std::vector<Case> cases = {
      {"the import", nullptr},
      {"a clip gain rendered",
       [&](Engine& e) {
         run(e, "clip.gain", json::Value{{"clips", {clip(e)}}, {"db", -3}});
         run(e, "clip.gain_render", json::Value{{"clips", {clip(e)}}});
       }},
      {"an offline process",
       [&](Engine& e) {
         run(e, "duzuzevavu.process", json::Value{{"clips", {clip(e)}}, {"process", "invert"}});
       }},
      {"a consolidation",
       [&](Engine& e) {
         run(e, "edit.consolidate",
             json::Value{{"tracks", {track(e)}}, {"start", 1000}, {"end", kFrames - 1000}});
       }},
  };
  for (const auto& c : cases)
    for (const bool in_place : {false, true}) {
      if (in_place && !c.act) continue;  // an import undone before the session has a folder of its own
      SCOPED_TRACE(c.name + (in_place ? ", saved in place" : ", Save As"));
      Imported im;
      const fs::path kept(im.engine.session().pool.entries().begin()->second->file_path());
      if (in_place) run(im.engine, "session.save_as", path_params(im.dir / "A" / "S"));
      if (c.act) c.act(im.engine);
      const auto played = im.bounce();
      ASSERT_TRUE(im.engine.undo());
      const auto report = in_place ? run(im.engine, "session.save")
                                   : run(im.engine, "session.save_as", path_params(im.dir / "B" / "S"));
      EXPECT_FALSE(report.contains("missing")) << report.dump();
      fs::remove(im.dir / "take.wav");
      if (!in_place) fs::remove_all(im.dir / "A");
      clear_keeping(kept);
      ASSERT_TRUE(im.engine.redo());
      EXPECT_EQ(im.bounce(), played);
      const auto again = run(im.engine, "session.save");
      EXPECT_FALSE(again.contains("missing")) << again.dump();
      EXPECT_EQ(im.bounce(), played);
    }
}

// A take rewritten in place between sessions keeping its size, inode and times (an editor that keeps the
// time, `rsync --inplace -t`, `touch -r`) is the take the session hears: once it has heard all of it, the
// fingerprint of what it heard replaces the stale one the session file kept; once it has heard a part, a
// save reads the rest of the file as it was opened and records the whole. A change of its status alone is
// then no change, every save records that fingerprint, and Save As writes the take into its new folder so
// that the old one can go.
TEST(SourceIdentity, TheBytesHeardDecideOverAStoredFingerprint) {
  for (const std::int64_t heard : {kFrames, kFrames / 4}) {
    SCOPED_TRACE(heard == kFrames ? "heard whole" : "a quarter heard");
    SavedSession saved;
    struct stat at_save {};
    ASSERT_EQ(::stat(saved.media.c_str(), &at_save), 0);
    const auto stored = saved.stored();
    overwrite(saved.media, 200'000, 100'000);
    const timespec times[2] = {at_save.st_atim, at_save.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, saved.media.c_str(), times, 0), 0);
    ASSERT_EQ(saved.stored(), stored);
    Engine e;
    ASSERT_TRUE(io::open_session(e, saved.document.string()));
    run(e, "file.bounce_mix", json::Value{{"path", (saved.dir / "part.wav").string()}, {"end", heard}});
    const auto edited = [&] {
      Engine fresh;
      EXPECT_TRUE(io::open_session(fresh, saved.document.string()));
      return saved.bounce(fresh);
    }();
    if (heard < kFrames) {
      // A part heard: the save, the file as it was opened, reads the rest once and records the whole.
      EXPECT_FALSE(run(e, "session.save").contains("missing"));
      EXPECT_EQ(saved.stored(), vouch_of(saved.media));
    }
    chmod_later(saved.media);
    EXPECT_EQ(saved.bounce(e), edited);
    const auto report = run(e, "session.save");
    EXPECT_EQ(report["audio_files_written"], 0);
    EXPECT_FALSE(report.contains("missing")) << report.dump();
    EXPECT_EQ(saved.stored(), vouch_of(saved.media));
    chmod_later(saved.media);
    EXPECT_EQ(saved.bounce(e), edited);
    const auto moved = run(e, "session.save_as", path_params(saved.dir / "q" / "S"));
    EXPECT_EQ(moved["audio_files_written"], 1);
    EXPECT_FALSE(moved.contains("missing")) << moved.dump();
    fs::remove_all(saved.dir / "p");
    EXPECT_EQ(saved.bounce(e), edited);
    Engine reopened;
    ASSERT_TRUE(io::open_session(reopened, (saved.dir / "q" / "S.brakel").string()));
    EXPECT_EQ(saved.bounce(reopened), edited);
  }
}

// A session opened to be played and nothing else keeps nothing of the bytes it reads: it bounces exactly
// what a session that keeps them bounces, and having heard its take (its header already, as it opened) it
// gives no fingerprint of it, not even the one the session file kept, which nothing it heard bore out.
TEST(SourceIdentity, ASessionOpenedOnlyToPlayKeepsNoFingerprintOfWhatItHeard) {
  SavedSession saved;
  ASSERT_TRUE(saved.stored());
  Engine kept;
  Engine unkept;
  ASSERT_TRUE(io::open_session(kept, saved.document.string()));
  ASSERT_TRUE(io::open_session(unkept, saved.document.string(), io::HeardBytes::unkept));
  const auto medium = [](const Engine& e) { return e.session().pool.entries().begin()->second; };
  EXPECT_EQ(saved.bounce(unkept), saved.bounce(kept));
  EXPECT_FALSE(medium(unkept)->fingerprint());
  auto heard = medium(kept)->fingerprint();
  ASSERT_TRUE(heard && *heard);
  EXPECT_EQ((*heard)->fingerprint, vouch_of(saved.media).fingerprint);
}

// The bytes this process has read so far (its read accounting: reads of files, through any call).
std::uint64_t bytes_read() {
  const auto text = platform::read_text("/proc/self/io");
  if (!text) return 0;
  const auto at = text->find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(text->substr(at + 7));
}

// A save reads no more than what is new: after many commits of one take, each rendering the same audio
// under the same name, a save that writes nothing reads next to nothing (not the take, nor every file of
// that name and length), and the session holds one descriptor on each file however many sources name it.
TEST(SourceIdentity, ASaveWithNothingNewReadsNothing) {
  SavedSession saved;
  const auto take = fs::file_size(saved.media);
  Engine e;
  ASSERT_TRUE(io::open_session(e, saved.document.string()));
  const auto track = e.session().tracks.front()->id.get();
  std::uint64_t read = 0;
  constexpr int kCommits = 12;
  for (int k = 0; k < kCommits; ++k) {
    run(e, "track.commit", json::Value{{"tracks", {track}}});
    const auto before = bytes_read();
    const auto report = run(e, "session.save");
    read = bytes_read() - before;
    EXPECT_FALSE(report.contains("missing")) << report.dump();
  }
  EXPECT_LT(read, take / 8) << "the last save read " << read << " bytes; the take has " << take;
  // Descriptors on the files of "Audio Files": one at most on each.
  std::map<std::string, int> held;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto to = fs::read_symlink(fd.path(), ec).string();
    if (!ec && to.starts_with((saved.dir / "p" / "Audio Files").string())) ++held[to];
  }
  EXPECT_FALSE(held.empty());
  for (const auto& [file, count] : held) EXPECT_EQ(count, 1) << file;
}

// Reopening takes the new content; a file put back as it was opened (same bytes, same time) plays again.
TEST(SourceIdentity, ReopeningTakesTheNewContent) {
  Opened o;
  overwrite(o.media, 100, 400'000);
  EXPECT_NE(error_text(o.engine, "file.bounce_mix", path_params(o.dir / "mix.wav")), "(succeeded)");
  run(o.engine, "session.revert");
  const auto silenced = o.bounce();
  EXPECT_NE(silenced, o.before);
  EXPECT_EQ(silenced.size(), o.before.size());
}

// Audio imported into the session is the audio as imported, whatever happens to the file imported once the
// import has answered: removed with its folder, moved, another file renamed over it, written again in
// place or cut short and written anew (as programs exporting to the same name do). Bounces give what they
// gave before, and a save goes through and writes the audio imported.
TEST(SourceIdentity, ImportedAudioIsTheAudioAsImported) {
  struct Kind {
    std::string name;
    std::uint32_t rate;
    audio_io::BitDepth depth;
    FileFormat format;
  };
  const std::vector<Kind> kinds = {
      {"16-bit WAV at the session's rate", 48000, audio_io::BitDepth::Int16, FileFormat::Wav},
      {"float WAV at the session's rate", 48000, audio_io::BitDepth::Float32, FileFormat::Wav},
      {"24-bit AIFF at the session's rate", 48000, audio_io::BitDepth::Int24, FileFormat::Aiff},
      {"16-bit WAV at another rate", 44100, audio_io::BitDepth::Int16, FileFormat::Wav},
  };
  const auto other_bytes = wav_bytes(noise(2, kFrames / 2, 99));
  struct Change {
    std::string name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"its folder removed", [](const fs::path& f) { fs::remove_all(f.parent_path()); }},
      {"moved", [](const fs::path& f) { fs::rename(f, f.parent_path().parent_path() / "moved"); }},
      {"another file renamed over it",
       [&](const fs::path& f) {
         write_bytes(f.string() + ".new", other_bytes);
         fs::rename(f.string() + ".new", f);
       }},
      {"written over in place", [](const fs::path& f) { overwrite(f, 1'000, 300'000); }},
      {"cut short and written anew",
       [&](const fs::path& f) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, other_bytes.data(), other_bytes.size()),
                   static_cast<ssize_t>(other_bytes.size()));
         ::close(fd);
       }},
  };
  for (const auto& kind : kinds)
    for (const auto& change : changes) {
      SCOPED_TRACE(kind.name + ", " + change.name);
      TempDir dir;
      auto original = noise(2, kFrames, 11);
      original.sample_rate = kind.rate;
      const auto bytes = *audio_io::encode(
          original, {.format = kind.format, .bit_depth = kind.depth, .dither = false, .bwf = std::nullopt});
      fs::create_directories(dir / "in");
      const fs::path file = dir / "in" / (kind.format == FileFormat::Aiff ? "take.aif" : "take.wav");
      write_bytes(file, bytes);
      Engine e;
      run(e, "file.import_audio", path_params(file));
      const json::Value bounce_params{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}};
      const auto bounce = [&] {
        run(e, "file.bounce_mix", bounce_params);
        auto out = read_bytes(dir / "mix.wav");
        fs::remove(dir / "mix.wav");
        return out;
      };
      const auto before = bounce();
      ASSERT_TRUE(io::save_session_copy(e, dir / "copy" / "S"));
      const auto kept = read_bytes(dir / "copy" / "Audio Files" / "take.wav");
      if (kind.rate == 48000) {
        const auto saved = audio_io::decode(kept, std::string_view("wav"));
        const auto imported = audio_io::decode(bytes, std::nullopt);
        ASSERT_TRUE(saved && imported);
        EXPECT_EQ(saved->second.channels, imported->second.channels);
      }
      change.apply(file);
      EXPECT_EQ(bounce(), before);
      ASSERT_TRUE(io::save_session(e, dir / "s" / "S"));
      EXPECT_EQ(read_bytes(dir / "s" / "Audio Files" / "take.wav"), kept);
    }
}

// A save that fails part way takes back what it made: the media it wrote before the failure and the folders
// it created. Files that were there before, and media it found already written, stay.
TEST(SourceIdentity, AFailedSaveLeavesNothingNewBehind) {
  Opened o;
  // Two sources the save writes before it reaches one it cannot write: audio of no channels.
  Session& s = o.engine.session_mut();
  const auto first = io::add_source(s, "a", noise(1, 500, 1), std::nullopt, FileFormat::Wav);
  const auto second = io::add_source(s, "b", noise(1, 500, 2), std::nullopt, FileFormat::Wav);
  audio_io::AudioBuffer none;
  none.sample_rate = 48000;
  io::add_source(s, "none", none, std::nullopt, FileFormat::Wav);
  std::rotate(s.sources.begin(), s.sources.end() - 3, s.sources.end());
  ASSERT_EQ(s.sources[0].id, first);
  ASSERT_EQ(s.sources[1].id, second);
  const std::string why = error_text(o.engine, "session.save_copy", path_params(o.dir / "probe" / "S"));
  ASSERT_NE(why, "(succeeded)");

  // Into a folder of its own, none of which existed.
  EXPECT_EQ(fail(o.engine, "session.save_as", path_params(o.dir / "new" / "deep" / "S")), why);
  EXPECT_FALSE(fs::exists(o.dir / "new"));

  // Into a folder that holds a session already, with one of the media identical to what the save writes.
  const fs::path there = o.dir / "there";
  {
    Engine other;
    io::add_source(other.session_mut(), "a", noise(1, 500, 1), std::nullopt, FileFormat::Wav);
    io::add_source(other.session_mut(), "x", noise(1, 300, 3), std::nullopt, FileFormat::Wav);
    ASSERT_TRUE(io::save_session(other, there / "S"));
  }
  const auto before = listing(there);
  const auto session_text = read_string(there / "S.brakel");
  EXPECT_EQ(
      fail(o.engine, "session.save_as", json::Value{{"path", (there / "S").string()}, {"replace", true}}),
      why);
  EXPECT_EQ(listing(there), before);
  EXPECT_EQ(read_string(there / "S.brakel"), session_text);
}

// A target that can only be a folder is refused before anything is written for it.
TEST(SourceIdentity, ASaveToAFolderIsRefusedBeforeItWritesMedia) {
  TempDir dir;
  Engine e;
  io::add_source(e.session_mut(), "a", noise(1, 500, 1), std::nullopt, FileFormat::Wav);
  fs::create_directories(dir / "taken.brakel");
  const auto eisdir = platform::os_error(EISDIR).message;
  for (const auto& [given, shown] :
       std::vector<std::pair<fs::path, fs::path>>{{dir / "y" / "..", dir / "y" / ".."},
                                                  {dir / "y" / ".", dir / "y" / "."},
                                                  {dir / "taken.brakel", dir / "taken.brakel"},
                                                  {dir / "taken", dir / "taken.brakel"}}) {
    SCOPED_TRACE(given.string());
    EXPECT_EQ(fail(e, "session.save_as", json::Value{{"path", given.string()}, {"replace", true}}),
              fmt::format("{}: {}", shown.string(), eisdir));
    EXPECT_FALSE(fs::exists(dir / "y"));
    EXPECT_EQ(listing(dir.path), (std::set<std::string>{"taken.brakel"}));
  }
}

// Media are never written where a link named "Audio Files" points. A save that writes no media there
// (every source already in place) still goes through.
TEST(SourceIdentity, AnAudioFolderThatIsALinkIsRefusedForWriting) {
  TempDir dir;
  Engine e;
  io::add_source(e.session_mut(), "a", noise(1, 500, 1), std::nullopt, FileFormat::Wav);
  ASSERT_TRUE(io::save_session(e, dir / "elsewhere" / "S"));
  fs::create_directories(dir / "p");
  fs::create_directory_symlink(dir / "elsewhere" / "Audio Files", dir / "p" / "Audio Files");
  const auto elsewhere = listing(dir / "elsewhere");

  Engine fresh;
  io::add_source(fresh.session_mut(), "b", noise(1, 500, 2), std::nullopt, FileFormat::Wav);
  EXPECT_EQ(fail(fresh, "session.save_as", path_params(dir / "p" / "S")),
            (dir / "p" / "Audio Files").string() + ": a symbolic link, not a folder");
  EXPECT_EQ(listing(dir / "elsewhere"), elsewhere);
  EXPECT_FALSE(fs::exists(dir / "p" / "S.brakel"));

  // A session whose media are read through the link saves in place without writing any.
  fs::copy_file(dir / "elsewhere" / "S.brakel", dir / "p" / "S.brakel");
  Engine opened;
  ASSERT_TRUE(io::open_session(opened, (dir / "p" / "S.brakel").string()));
  opened.session_mut().comments = "changed";
  run(opened, "session.save");
  EXPECT_EQ(listing(dir / "elsewhere"), elsewhere);
}

// A render or an export whose target is a medium the session uses (its clips, its undo or redo history, its
// clipboard) is refused with the reason and writes nothing: the take stays what it was, and the session
// stays saveable. The same file is found under another name (a link, a hard link), and a medium that is
// gone is still known by its path.
TEST(SourceIdentity, NoRenderOrExportWritesOverAMediumTheSessionUses) {
  struct Target {
    std::string name;
    // Makes the engine refer to a medium; returns the path to write to.
    std::function<fs::path(Engine&, const fs::path&)> make;
  };
  const auto import = [](Engine& e, const fs::path& file) {
    write_bytes(file, wav_bytes(noise(2, 4800, 5)));
    run(e, "file.import_audio", path_params(file));
  };
  const std::vector<Target> targets = {
      {"an imported take",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         return d / "take.wav";
       }},
      {"a link to an imported take",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         fs::create_symlink(d / "take.wav", d / "link.wav");
         return d / "link.wav";
       }},
      {"a hard link to an imported take",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         fs::create_hard_link(d / "take.wav", d / "hard.wav");
         return d / "hard.wav";
       }},
      {"the take through a link to its folder",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         fs::create_directory_symlink(d, d / "here");
         return d / "here" / "take.wav";
       }},
      {"an imported take since removed",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         fs::remove(d / "take.wav");
         return d / "take.wav";
       }},
      {"a take only redo still holds",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         run(e, "edit.undo");
         return d / "take.wav";
       }},
      {"a take only the clipboard still holds",
       [&](Engine& e, const fs::path& d) {
         import(e, d / "take.wav");
         run(e, "edit.select_all");
         run(e, "edit.copy");
         run(e, "session.new");
         return d / "take.wav";
       }},
      {"a medium in the session's own Audio Files",
       [&](Engine& e, const fs::path& d) {
         Engine writer(tone_session());
         EXPECT_TRUE(io::save_session(writer, d / "p" / "S"));
         EXPECT_TRUE(io::open_session(e, (d / "p" / "S.brakel").string()));
         return d / "p" / "Audio Files" / "tone.wav";
       }},
  };
  struct Write {
    std::string id;
    std::function<json::Value(const Engine&, const fs::path&)> params;
  };
  const std::vector<Write> writes = {
      {"file.bounce_mix", [](const Engine&, const fs::path& p) { return path_params(p); }},
      {"file.export_midi", [](const Engine&, const fs::path& p) { return path_params(p); }},
      {"file.export_session_text", [](const Engine&, const fs::path& p) { return path_params(p); }},
      {"session.save_as",
       [](const Engine&, const fs::path& p) {
         return json::Value{{"path", p.string()}, {"replace", true}};
       }},
      {"session.save_copy",
       [](const Engine&, const fs::path& p) {
         return json::Value{{"path", p.string()}, {"replace", true}};
       }},
      {"track.save_preset",
       [](const Engine& e, const fs::path& p) {
         const auto& tracks = e.session().tracks;
         const auto it = std::find_if(tracks.begin(), tracks.end(), [](const auto& t) {
           return t->kind != model::track::TrackKind::Master;
         });
         return it == tracks.end() ? json::Value()
                                   : json::Value{{"path", p.string()}, {"track", (*it)->id.value}};
       }},
  };
  for (const auto& target : targets)
    for (const auto& write : writes) {
      SCOPED_TRACE(target.name + ", " + write.id);
      TempDir dir;
      Engine e;
      const fs::path path = target.make(e, dir.path);
      const auto before = listing(dir.path);
      std::map<std::string, std::vector<std::uint8_t>> bytes;
      for (const auto& name : before)
        if (fs::is_regular_file(dir / name)) bytes[name] = read_bytes(dir / name);
      const auto params = write.params(e, path);
      if (params.is_null()) continue;  // no track to take a preset of
      const auto result = e.execute(write.id, params);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), path.string() +
                                           ": the session uses this file as a medium (its clips, undo "
                                           "history or clipboard); not written over");
      EXPECT_EQ(listing(dir.path), before);
      for (const auto& [name, content] : bytes) EXPECT_EQ(read_bytes(dir / name), content) << name;
    }
}

// Stems are refused when one of them would land on a medium, and none of them is written.
TEST(SourceIdentity, StemsAreRefusedWhenOneWouldLandOnAMedium) {
  TempDir dir;
  Engine e(tone_session());
  const fs::path stems = dir / "stems";
  fs::create_directories(stems);
  write_bytes(stems / "Song - Tone.wav", wav_bytes(noise(2, 4800, 5)));
  const auto take = read_bytes(stems / "Song - Tone.wav");
  run(e, "file.import_audio", path_params(stems / "Song - Tone.wav"));
  const std::string why =
      (stems / "Song - Tone.wav").string() +
      ": the session uses this file as a medium (its clips, undo history or clipboard); not written over";
  EXPECT_EQ(fail(e, "file.bounce_stems", json::Value{{"dir", stems.string()}}), why);
  EXPECT_EQ(listing(stems), (std::set<std::string>{"Song - Tone.wav"}));
  EXPECT_EQ(read_bytes(stems / "Song - Tone.wav"), take);
}

// As a user meets it: a bounce, its import, and the same bounce again is refused; the session saves, with
// the audio it imported, and a bounce elsewhere goes through.
TEST(SourceIdentity, ABounceImportedIsNotBouncedOver) {
  TempDir dir;
  Engine e(tone_session());
  const json::Value mix{{"path", (dir / "mix.wav").string()}, {"bit_depth", "32f"}};
  run(e, "file.bounce_mix", mix);
  const auto first = read_bytes(dir / "mix.wav");
  run(e, "file.import_audio", path_params(dir / "mix.wav"));
  EXPECT_EQ(fail(e, "file.bounce_mix", mix), (dir / "mix.wav").string() +
                                                 ": the session uses this file as a medium (its clips, undo "
                                                 "history or clipboard); not written over");
  EXPECT_EQ(read_bytes(dir / "mix.wav"), first);
  run(e, "session.save_as", path_params(dir / "s" / "S"));
  const auto saved =
      audio_io::decode(read_bytes(dir / "s" / "Audio Files" / "mix.wav"), std::string_view("wav"));
  const auto bounced = audio_io::decode(first, std::string_view("wav"));
  ASSERT_TRUE(saved && bounced);
  EXPECT_EQ(saved->second.channels, bounced->second.channels);
  run(e, "file.bounce_mix", json::Value{{"path", (dir / "mix2.wav").string()}});
  EXPECT_TRUE(fs::exists(dir / "mix2.wav"));
}

// The names the history refers to are remembered from one write to the next: a medium only the redo side
// plays is refused write after write, and once no step plays it, its file is written like any other.
TEST(SourceIdentity, AMediumIsRefusedUntilNoStepPlaysIt) {
  TempDir dir;
  Engine e(tone_session());
  write_bytes(dir / "take.wav", wav_bytes(noise(2, 4800, 5)));
  const auto take = read_bytes(dir / "take.wav");
  run(e, "file.import_audio", path_params(dir / "take.wav"));
  ASSERT_TRUE(e.undo());
  const json::Value over{{"path", (dir / "take.wav").string()}};
  const std::string why =
      (dir / "take.wav").string() +
      ": the session uses this file as a medium (its clips, undo history or clipboard); not written over";
  for (int i = 0; i < 3; ++i) {
    run(e, "file.bounce_mix", path_params(dir / ("mix" + std::to_string(i) + ".wav")));
    EXPECT_EQ(fail(e, "file.bounce_mix", over), why);
  }
  EXPECT_EQ(read_bytes(dir / "take.wav"), take);
  run(e, "track.new", json::Value::object());  // the redo side goes
  run(e, "file.bounce_mix", over);
  EXPECT_NE(read_bytes(dir / "take.wav"), take);
}

}  // namespace
}  // namespace halvorin::engine::testing
