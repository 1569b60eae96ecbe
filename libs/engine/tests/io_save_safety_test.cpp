// Saves and exports interrupted at each system call they make, and files nobody here made (links, FIFOs,
// devices) where the program reads or writes: the file a save replaces stays whole and openable, nothing
// partial or temporary is left, and hostile paths are refused instead of hanging a read.

#include "io_support.hpp"
#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/midi/sequence.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace halvorin::engine::testing {
namespace {

namespace io = engine::io;
using audio_io::FileFormat;
using json::Value;

// Every file below `root` (links not followed), by its path relative to it, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = read_string(e.path());
  return out;
}

std::set<std::string> names_in_or_empty(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Runs `save` with its nth call through the platform's fault seam failing (no space left), for n = 1, 2,
// ... until a run makes fewer calls than n; `check` looks at every outcome. Returns the calls of a whole
// save.
template <class Save, class Check>
std::uint64_t interrupt_each_call(Save save, Check check) {
  for (std::uint64_t n = 1;; ++n) {
    platform::faults::fail_nth(n, ENOSPC);
    auto result = save();
    const bool hit = platform::faults::nth_failed();
    platform::faults::clear();
    SCOPED_TRACE(n);
    check(result, hit);
    if (!hit) return n - 1;
  }
}

TEST(SaveFaults, InterruptedSessionSaveKeepsThePreviousSessionWhole) {
  TempDir dir;
  const fs::path pristine = dir / "pristine";
  Engine e;
  io::add_source(e.session_mut(), "Kick", sine(1, 480, 48000, 110), std::nullopt, FileFormat::Wav);
  ASSERT_TRUE(io::save_session(e, pristine / "Song"));
  e.session_mut().comments = "second";
  ASSERT_TRUE(io::save_session(e, pristine / "Song"));
  // The save under test writes new audio, a second backup and the session file.
  e.session_mut().comments = "third";
  io::add_source(e.session_mut(), "Snare", sine(2, 480, 48000, 220), std::nullopt, FileFormat::Wav);
  const auto before = tree(pristine);
  ASSERT_TRUE(before.contains("Backups/Song backup 1.brakel"));
  const std::string old_text = before.at("Song.brakel");
  const fs::path work = dir / "work";
  Session session = e.session();
  session.path = work.string();

  const auto calls = interrupt_each_call(
      [&] {
        fs::remove_all(work);
        fs::copy(pristine, work, fs::copy_options::recursive);
        return io::write_session(session, work / "Song");
      },
      [&](const auto& written, bool hit) {
        const auto after = tree(work);
        if (written) {
          EXPECT_NE(after.at("Song.brakel").find("third"), std::string::npos);
        } else {
          EXPECT_TRUE(hit);
          EXPECT_TRUE(written.error().text().starts_with(work.string())) << written.error().text();
          EXPECT_EQ(after.at("Song.brakel"), old_text);
        }
        for (const auto& [name, bytes] : after) {
          EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
          if (name.starts_with("Backups/")) {
            // Earlier backups untouched; a new one is a whole copy of the replaced session, or absent.
            EXPECT_EQ(bytes, before.contains(name) ? before.at(name) : old_text) << name;
          } else if (name.starts_with("Audio Files/")) {
            const auto raw = read_bytes(work / name);
            EXPECT_TRUE(audio_io::decode(raw, std::string_view("wav"))) << name;
          }
        }
        Engine opened;
        auto missing = io::open_session(opened, (work / "Song.brakel").string());
        ASSERT_TRUE(missing) << missing.error().text();
        EXPECT_TRUE(missing->empty());
      });
  // Audio (stat, open, write, flush, close, rename), the old session read, the backup and the session.
  EXPECT_GE(calls, 20u);
}

// The media a save writes are flushed to the disk together before the session that names them is
// written: when they cannot be (the flush of their bytes or of their folder fails), the save fails and
// leaves the folder as it was, the old session naming the old media.
TEST(SaveFaults, FailedFlushOfTheMediaFailsTheSaveAndKeepsTheOldSession) {
  TempDir dir;
  const fs::path pristine = dir / "pristine";
  Engine e;
  io::add_source(e.session_mut(), "Kick", sine(1, 480, 48000, 110), std::nullopt, FileFormat::Wav);
  ASSERT_TRUE(io::save_session(e, pristine / "Song"));
  for (const char* name : {"Snare", "Hat"})
    io::add_source(e.session_mut(), name, sine(2, 480, 48000, 220), std::nullopt, FileFormat::Wav);
  const auto before = tree(pristine);
  const fs::path work = dir / "work";
  Session session = e.session();
  session.path = work.string();
  for (const auto op : {platform::faults::Op::Flush, platform::faults::Op::SyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    fs::remove_all(work);
    fs::copy(pristine, work, fs::copy_options::recursive);
    platform::faults::inject(op, EIO);
    const auto written = io::write_session(session, work / "Song");
    platform::faults::clear();
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text().starts_with((work / "Audio Files").string()))
        << written.error().text();
    EXPECT_EQ(tree(work), before);
  }
}

// The regular files below `root`, by inode.
std::set<ino_t> inodes(const fs::path& root) {
  std::set<ino_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert(st.st_ino);
  }
  return out;
}

// A save of several new media (the session's own, and one only the redo side of its history plays) is
// interrupted at each of its system calls in turn, and looked at before every call as a crash there would
// leave it: no medium the save writes has its name in "Audio Files" before a sync of the file system has
// put its bytes on the disk. After every failure the old session opens whole and the folder is as it was;
// nothing the save staged is left behind either way.
TEST(SaveFaults, NoMediumIsNamedBeforeItsBytesAreOnTheDisk) {
  TempDir dir;
  const fs::path pristine = dir / "pristine";
  write_bytes(dir / "take.wav", wav_bytes(noise(2, 4800, 3)));
  {
    Engine e;
    io::add_source(e.session_mut(), "Kick", noise(1, 480, 1), std::nullopt, FileFormat::Wav);
    ASSERT_TRUE(io::save_session(e, pristine / "Song"));
  }
  const auto before = tree(pristine);
  const std::string old_text = before.at("Song.brakel");
  const fs::path work = dir / "work";
  const fs::path audio = work / "Audio Files";
  std::uint64_t interrupted = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(work);
    fs::copy(pristine, work, fs::copy_options::recursive);
    Engine e;
    ASSERT_TRUE(io::open_session(e, (work / "Song.brakel").string()));
    ASSERT_TRUE(e.execute("file.import_audio", Value{{"path", (dir / "take.wav").string()}}));
    ASSERT_TRUE(e.execute("edit.undo", Value::object()));
    io::add_source(e.session_mut(), "Snare", noise(2, 480, 2), std::nullopt, FileFormat::Wav);
    io::add_source(e.session_mut(), "Hat", noise(1, 960, 4), std::nullopt, FileFormat::Wav);

    const std::set<ino_t> there_before = inodes(audio);
    std::set<ino_t> synced;
    std::string named_early;
    std::mutex looking;
    platform::faults::observe([&](platform::faults::Op op, int code) {
      std::lock_guard lock(looking);
      std::error_code ec;
      for (fs::directory_iterator it(audio, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (name.starts_with(".") || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!there_before.contains(st.st_ino) && !synced.contains(st.st_ino) && named_early.empty())
          named_early = name;
      }
      if (op == platform::faults::Op::Flush && code == 0) synced = inodes(audio);
    });
    platform::faults::fail_nth(n, ENOSPC);
    auto saved = io::save_session(e, work / "Song");
    const bool hit = platform::faults::nth_failed();
    platform::faults::clear();
    EXPECT_EQ(named_early, "") << "named before its bytes were synced";
    for (const auto& name : names_in_or_empty(audio)) EXPECT_FALSE(name.starts_with(".")) << name;
    Engine opened;
    auto missing = io::open_session(opened, (work / "Song.brakel").string());
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_TRUE(missing->empty());
    if (saved) {
      EXPECT_EQ(opened.session().sources.size(), 3u);
    } else {
      EXPECT_TRUE(hit);
      // As it was, but for a backup of the old session, whole.
      auto after = tree(work);
      std::erase_if(after, [&](const auto& file) {
        return file.first.starts_with("Backups/") && file.second == old_text;
      });
      EXPECT_TRUE(after == before);
    }
    if (!hit) break;
    ++interrupted;
  }
  // The media (staging, writes, the sync, the names), the old session read, the backup and the session.
  EXPECT_GE(interrupted, 20u);
}

// A backup that cannot be written whole is not left behind and takes no number.
TEST(SaveFaults, FailedBackupLeavesNothingAndTakesNoNumber) {
  TempDir dir;
  Engine e;
  ASSERT_TRUE(io::save_session(e, dir / "s"));
  e.session_mut().comments = "changed";
  platform::faults::inject(platform::faults::Op::Write, ENOSPC);  // the first write is the backup's
  auto saved = io::save_session(e, dir / "s");
  platform::faults::clear();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_NE(read_string(dir / "s.brakel").find("changed"), std::string::npos);
  EXPECT_EQ(names_in_or_empty(dir / "Backups"), std::set<std::string>{});
  e.session_mut().comments = "again";
  ASSERT_TRUE(io::save_session(e, dir / "s"));
  EXPECT_EQ(names_in_or_empty(dir / "Backups"), std::set<std::string>{"s backup 1.brakel"});
}

// Bounces and exports over files of a previous run: each file is the old one or the new one, whole.
TEST(SaveFaults, InterruptedExportsKeepTheFilesTheyReplace) {
  TempDir dir;
  Engine e(tone_session());
  const auto track = e.session().tracks.front()->id.get();
  const auto clip = e.session().tracks.front()->playlists[0].clips->front().id.get();
  const fs::path work = dir / "work";
  const auto at = [&](const char* name) { return (work / name).string(); };
  struct Case {
    const char* id;
    Value params;
  };
  const Case cases[] = {
      {"file.bounce_mix", {{"path", at("mix.wav")}, {"bit_depth", 32}}},
      {"file.bounce_stems", {{"dir", at("stems")}, {"bit_depth", 32}}},
      {"file.export_midi", {{"path", at("m.mid")}}},
      {"file.export_session_text", {{"path", at("s.txt")}}},
      {"track.save_preset", {{"path", at("p.json")}, {"track", track}}},
      {"file.export_clip_groups", {{"path", at("g.bfgrp")}, {"clips", {clip}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_TRUE(e.execute(c.id, c.params));
    const auto fresh = tree(work);
    ASSERT_FALSE(fresh.empty());
    interrupt_each_call(
        [&] {
          fs::remove_all(work);
          for (const auto& [name, _] : fresh) {
            fs::create_directories((work / name).parent_path());
            (void)platform::write_file(work / name, "old");
          }
          return e.execute(c.id, c.params);
        },
        [&](const auto& result, bool hit) {
          if (!result) {
            EXPECT_TRUE(hit);
          }
          const auto after = tree(work);
          EXPECT_EQ(after.size(), fresh.size());
          for (const auto& [name, bytes] : after) {
            ASSERT_TRUE(fresh.contains(name)) << name;
            if (result) {
              EXPECT_EQ(bytes, fresh.at(name)) << name;
            } else if (bytes != "old") {
              EXPECT_EQ(bytes, fresh.at(name)) << name;
            }
          }
        });
  }
}

// A WAV bounce goes to its file a part at a time while the mix renders: a failure at any call, the parts
// after the first included, keeps the file it replaces and leaves no part behind.
TEST(SaveFaults, BounceWrittenWhileRenderingKeepsTheFileItReplaces) {
  TempDir dir;
  Session s = Session::make("Long", 48000);
  const auto track = add_track(s, "Tone");
  const auto source = io::add_source(s, "tone", sine(2, 200'000, 48000), std::nullopt, FileFormat::Wav);
  s.track_mut(track)->active_mut()->clips.mut().push_back(
      Clip::audio(s.new_clip_id(), "tone", source, 0, 0, 200'000));
  Engine e(std::move(s));
  const fs::path mix = dir / "mix.wav";
  const Value params{{"path", mix.string()}};
  ASSERT_TRUE(e.execute("file.bounce_mix", params));
  const std::string fresh = read_string(mix);
  const auto calls = interrupt_each_call(
      [&] {
        (void)platform::write_file(mix, "old");
        return e.execute("file.bounce_mix", params);
      },
      [&](const auto& result, bool hit) {
        if (!result) {
          EXPECT_TRUE(hit);
        }
        EXPECT_EQ(read_string(mix), result ? fresh : "old");
        EXPECT_EQ(names_in_or_empty(dir.path), std::set<std::string>{"mix.wav"});
      });
  EXPECT_GE(calls, 6u);  // the parts are written by more than one call
}

// A save never writes through a link planted under a temporary name, and the session file stays a file.
TEST(HostileFiles, LinkAtTheOldTemporaryNameIsLeftAlone) {
  TempDir dir;
  (void)platform::write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "Song.brakel.tmp");
  Engine e;
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  e.session_mut().comments = "changed";
  ASSERT_TRUE(io::save_session(e, dir / "Song"));
  EXPECT_EQ(read_string(dir / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "Song.brakel.tmp"));
  EXPECT_TRUE(platform::is_regular_file(dir / "Song.brakel"));
  EXPECT_NE(read_string(dir / "Song.brakel").find("changed"), std::string::npos);
}

// Sources that are devices or FIFOs are missing media: the open finishes without reading them.
TEST(HostileFiles, DeviceAndFifoSourcesAreMissingMedia) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0644), 0);
  fs::create_symlink(dir / "fifo.wav", dir / "link.wav");
  const std::vector<std::string> paths = {"/dev/zero", "/dev/urandom", (dir / "fifo.wav").string(),
                                          (dir / "link.wav").string()};
  Session s = Session::make("Song", 48000);
  for (const auto& p : paths) {
    model::source::Source src;
    src.id = model::SourceId{s.alloc()};
    src.name = "x";
    src.path = p;
    s.sources.push_back(src);
  }
  auto written = io::write_session(s, dir / "Song");
  ASSERT_TRUE(written) << written.error().text();
  Engine e;
  auto missing = io::open_session(e, (dir / "Song.brakel").string());
  ASSERT_TRUE(missing) << missing.error().text();
  // Each entry says why the file was not read.
  std::vector<std::string> why;
  for (const auto& p : paths) why.push_back(p + ": " + platform::not_regular_error().message);
  EXPECT_EQ(*missing, why);

  // The session file itself, and an import.
  for (const char* path : {"/dev/zero", "/dev/urandom"}) {
    auto opened = io::open_session(e, path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), fmt::format("{}: not a regular file", path));
    auto imported = e.execute("file.import_audio", {{"path", path}});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().text(), fmt::format("{}: not a regular file", path));
  }
}

// What "Audio Files" holds under a wanted name and is not a regular file counts as a different file:
// the next free name is taken and the entry is left as it was.
TEST(HostileFiles, SaveSkipsFifosAndDeviceLinksInTheMediaFolder) {
  TempDir dir;
  fs::create_directories(dir / "Audio Files");
  ASSERT_EQ(::mkfifo((dir / "Audio Files" / "Kick.wav").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "Audio Files" / "Kick_01.wav");
  Engine e;
  io::add_source(e.session_mut(), "Kick", sine(1, 480, 48000), std::nullopt, FileFormat::Wav);
  auto saved = io::save_session(e, dir / "Song");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(e.session().sources[0].path, "Audio Files/Kick_02.wav");
  EXPECT_EQ(fs::symlink_status(dir / "Audio Files" / "Kick.wav").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(dir / "Audio Files" / "Kick_01.wav"));
}

// Scores written to the shared temporary folder under their title's name replace whatever was planted
// there; nothing is written through a link.
TEST(HostileFiles, ScoreInTheTemporaryFolderNeverFollowsAPlantedLink) {
  TempDir dir;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  Session s = Session::make("Night", 48000);
  add_midi_clip(
      s, add_track(s, "Keys", TrackKind::Midi), 0, 96000,
      {{.pitch = 60, .velocity = 100, .release_velocity = 64, .channel = 0, .start = 0, .length = 480}});
  Engine e(std::move(s));
  (void)platform::write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "Night.musicxml");
  fs::create_symlink(dir / "victim", dir / "Night.svg");
  for (const char* id : {"file.send_to_quillon", "file.print_score"}) {
    auto r = e.execute(id, Value::object());
    ASSERT_TRUE(r) << r.error().text();
    const fs::path written = (*r)["path"].get<std::string>();
    EXPECT_EQ(written.parent_path(), dir.path);
    EXPECT_TRUE(platform::is_regular_file(written)) << written;
  }
  if (old_tmp) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(read_string(dir / "victim"), "precious");
}

}  // namespace
}  // namespace halvorin::engine::testing
