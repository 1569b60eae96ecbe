// Saving sessions: the session file, its media folder and its numbered backups.

#include <halvorin/engine/io/session_files.hpp>

#include "io/file_names.hpp"
#include "io/history_index.hpp"
#include "io/media_data.hpp"
#include "io/media_targets.hpp"
#include "io/saving.hpp"
#include "io/scratch_media.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/fingerprint.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvorin::engine::io {

namespace {

constexpr std::string_view kLogTarget = "halvorin_engine::io";
constexpr std::string_view kAudioFolder = "Audio Files";
constexpr int kMaxMediaCandidates = 10'000;
constexpr std::uint32_t kBackupsKept = 10;

EngineError os_fail(const fs::path& shown, const platform::IoError& e) {
  return EngineError::io(fmt::format("{}: {}", shown.string(), e.message));
}

// The rest of `path` below `folder` when the folder is a component-wise prefix of it and the rest is text.
std::optional<std::string> inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *f != *p) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  const std::string text = rest.string();
  if (text.empty() || !base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

using model::source::SourceAudio;

// The bytes of a medium's whole file, header included, made before they are asked for, with their
// fingerprint; or why its audio could not be read ("{path}: {why}"). Handed over to the file they go to,
// not copied: the file is made then from the audio for any other source of the same audio.
struct MadeBytes {
  std::string whole;
  std::uint64_t fingerprint = 0;
  bool handed = false;
};
using MadeEarly = std::expected<MadeBytes, std::string>;

// The bytes of a source's audio as a 32-bit float WAV file (float stays float, overs included), made a
// stretch at a time and handed to `sink` in order: the header, then runs of frames. Never the whole file
// at once, whatever the length. Fails with the read's error ("{path}: {why}") when the audio cannot be read.
class MediaBytes {
 public:
  static constexpr std::uint64_t kRunBytes = std::uint64_t{1} << 20;

  // With `made`, the bytes are those made already (`MadeAhead`): nothing is read again.
  static IoResult<MediaBytes> of(const SourceAudio& audio, MadeEarly* made = nullptr) {
    auto writer = audio_io::WavRunWriter::create(audio.channel_count(), audio.sample_rate(), audio.frames(),
                                                 audio_io::BitDepth::Float32, false, std::nullopt, false);
    if (!writer) return std::unexpected(EngineError::io(writer.error().message()));
    return MediaBytes(audio, std::move(*writer), made);
  }

  std::uint64_t size() const noexcept { return writer_.size(); }
  const SourceAudio& audio() const noexcept { return audio_; }
  // The file's first bytes: its header, up to the samples.
  audio_io::Bytes header() const noexcept { return writer_.bytes(); }
  // The fingerprint of the whole file, when its bytes were made already.
  std::optional<std::uint64_t> made_fingerprint() const {
    return made_ && *made_ ? std::optional((*made_)->fingerprint) : std::nullopt;
  }
  // The whole file's bytes made already, handed over (only once): none when they were not made ahead.
  std::optional<std::string> hand_over() const {
    if (!made_ || !*made_ || (*made_)->handed) return std::nullopt;
    (*made_)->handed = true;
    return std::move((*made_)->whole);
  }

  // `sink(std::string_view)` returns false to stop early; so does this then. The error is why the audio
  // could not be read ("{path}: {why}").
  template <class Sink>
  std::expected<bool, std::string> produce(Sink&& sink) const {
    const audio_io::Bytes header = writer_.bytes();
    if (made_ && !*made_) return std::unexpected(made_->error());
    if (made_) return sink(std::string_view((*made_)->whole));
    if (!sink(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()))) return false;
    const std::uint64_t frames = audio_.frames();
    const std::size_t channels = audio_.channel_count();
    const std::uint64_t run = std::max<std::uint64_t>(kRunBytes / writer_.frame_bytes(), 1);
    std::vector<std::vector<float>> planes(channels, std::vector<float>(std::min(run, frames)));
    std::vector<float*> out(channels);
    for (std::size_t c = 0; c < channels; ++c) out[c] = planes[c].data();
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> bytes;
    // Reads keep to the file they hold open: a file renamed over its name meanwhile shows only by name,
    // looked at once the last frames are in.
    bool checked = false;
    for (std::uint64_t at = 0; at < frames; at += run) {
      const std::uint64_t n = std::min(run, frames - at);
      checked = at + n == frames;
      if (auto st =
              checked ? audio_.read_checked(at, n, out.data(), raw) : audio_.read(at, n, out.data(), raw);
          !st)
        return std::unexpected(st.error().message());
      bytes.resize(n * writer_.frame_bytes());
      for (std::size_t c = 0; c < channels; ++c) writer_.write_into(c, at, n, out[c], bytes.data(), at);
      if (!sink(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return false;
    }
    if (checked) return true;
    if (auto st = audio_.check(); !st) return std::unexpected(st.error().message());
    return true;
  }

 private:
  MediaBytes(const SourceAudio& audio, audio_io::WavRunWriter writer, MadeEarly* made)
      : audio_(audio), writer_(std::move(writer)), made_(made) {}
  const SourceAudio& audio_;
  audio_io::WavRunWriter writer_;
  MadeEarly* made_ = nullptr;
};

// The bytes of the short media a save is about to write, in the order it writes them, made a block at a
// time on several threads: reading a medium (and looking at its file) and turning its samples into the
// file's bytes are each medium's own work, while giving the files their names stays in order on the
// save's thread. A save of thousands of short media otherwise waits on each read in turn. While the save
// writes the media of one block, the next is made; a block is dropped once the save has gone past it, so
// what is held at once is bounded. Only what the save is to write is made (it reads nothing it would not
// have read).
class MadeAhead {
 public:
  // Media of at most this many bytes are made ahead; longer ones are made as they are written.
  static constexpr std::uint64_t kMostBytes = MediaBytes::kRunBytes;

  explicit MadeAhead(std::vector<const SourceAudio*> order) : order_(std::move(order)) {}
  MadeAhead(const MadeAhead&) = delete;
  MadeAhead& operator=(const MadeAhead&) = delete;
  ~MadeAhead() {
    try {
      next_.wait();
    } catch (...) {
      // Bytes made for nothing: the save has ended.
    }
  }

  // The bytes of `audio` (made now, with those after it, when they are not made yet); none when it is not
  // among the media to be made ahead, was made in a block dropped since, or its bytes were handed over.
  MadeEarly* take(const SourceAudio& audio) {
    const auto at = place(audio);
    if (!at) return nullptr;
    const std::size_t i = *at;
    // Asked again once its block is dropped (a second source of the same audio): made as it is written.
    if (i < block_.from) return nullptr;
    if (i >= block_.from + block_.made.size()) {
      next_.wait();
      if (i >= ahead_.from && i < ahead_.from + ahead_.made.size()) {
        std::swap(block_, ahead_);
      } else {
        block_ = Block{.from = i, .made = {}};
        make(block_);
      }
      // The block after this one is made while the save writes this one's media.
      ahead_ = Block{.from = block_.from + block_.made.size(), .made = {}};
      if (ahead_.from < order_.size()) next_.run([this] { make(ahead_); });
    }
    MadeEarly& made = block_.made[i - block_.from];
    if (made && made->handed) return nullptr;
    return &made;
  }

 private:
  static constexpr std::size_t kBlock = 512;
  static constexpr std::uint64_t kBlockBytes = std::uint64_t{32} << 20;

  struct Block {
    std::size_t from = 0;
    std::vector<MadeEarly> made;
  };

  // Where `audio` is in the order. The save asks in that order: the next one asked is looked for first,
  // and every one is indexed only once one is asked out of order.
  std::optional<std::size_t> place(const SourceAudio& audio) {
    if (at_.empty() && next_asked_ < order_.size() && order_[next_asked_] == &audio) return next_asked_++;
    if (at_.empty()) {
      at_.reserve(order_.size());
      for (std::size_t i = 0; i < order_.size(); ++i) at_.try_emplace(order_[i], i);
    }
    const auto found = at_.find(&audio);
    if (found == at_.end()) return std::nullopt;
    return found->second;
  }

  // Makes the media of the block from `block.from` on: as many as fit in it.
  void make(Block& block) const {
    const std::size_t first = block.from;
    std::size_t end = first;
    std::uint64_t bytes = 0;
    while (end < order_.size() && end - first < kBlock && bytes < kBlockBytes) {
      bytes += order_[end]->frames() * order_[end]->channel_count() * sizeof(float);
      ++end;
    }
    block.made.assign(end - first, MadeEarly(std::unexpect, std::string()));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, end, 8),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i)
                          block.made[i - first] = make_one(*order_[i]);
                      });
  }

  static MadeEarly make_one(const SourceAudio& audio) {
    auto media = MediaBytes::of(audio);
    if (!media) return std::unexpected(media.error().text());
    MadeBytes made;
    made.whole.reserve(static_cast<std::size_t>(media->size()));
    platform::Fingerprint taken;
    std::uint64_t offset = 0;
    auto produced = media->produce([&](std::string_view part) {
      taken.add(offset, part);
      offset += part.size();
      made.whole.append(part);
      return true;
    });
    if (!produced) return std::unexpected(std::move(produced.error()));
    made.fingerprint = taken.value(media->size());
    return made;
  }

  std::vector<const SourceAudio*> order_;
  std::unordered_map<const SourceAudio*, std::size_t> at_;  // indexed once asked out of order
  std::size_t next_asked_ = 0;
  Block block_;  // the media the save is writing now
  Block ahead_;  // the block after it, being made by `next_`
  tbb::task_group next_;
};

// The path made absolute from the working folder; as it is where that cannot be told.
fs::path absolute_or_as_is(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

// Whether an absolute path is already as `lexically_normal` gives it: no "." or ".." component and no
// separators in a row.
bool plainly_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t at = 1; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Whether a stored path is relative (empty included), as `fs::path::is_relative` tells, without taking
// it apart: a save asks it of every medium.
bool relative_text(std::string_view path) {
  return path.empty() || path.front() != '/';
}

// `inside(folder, path)`, asked of every medium of a save: where both are plainly absolute (and end in no
// separator) a component-wise prefix is a prefix of the text, and nothing is taken apart.
std::optional<std::string> inside_text(const fs::path& folder, const std::string& path) {
  const std::string& f = folder.native();
  if (!plainly_absolute(f) || !plainly_absolute(path) || f.back() == '/' || path.back() == '/')
    return inside(folder, fs::path(path));
  if (path.size() <= f.size() + 1 || !path.starts_with(f) || path[f.size()] != '/') return std::nullopt;
  std::string rest = path.substr(f.size() + 1);
  if (!base::is_valid_utf8(rest)) return std::nullopt;
  return rest;
}

// A path as the files a save compares are told apart by name: absolute, without "." or "..". Each save
// asks it of every medium of the session and its history: a path that is so already is its own answer,
// and any other absolute path's answer, which nothing can change, is kept.
std::string compared_path(std::string_view given) {
  if (plainly_absolute(given)) return std::string(given);
  static auto& kept = *new std::pair<std::mutex, std::unordered_map<std::string, std::string>>();
  const bool absolute_given = !given.empty() && given.front() == '/';
  if (absolute_given) {
    std::lock_guard lock(kept.first);
    if (const auto found = kept.second.find(std::string(given)); found != kept.second.end())
      return found->second;
  }
  const fs::path path(given);
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  std::string compared = (ec ? path : absolute).lexically_normal().string();
  if (absolute_given) {
    std::lock_guard lock(kept.first);
    kept.second.try_emplace(std::string(given), compared);
  }
  return compared;
}

// What the process has learnt of the bytes a save compares, so that a save reads only what is new: the
// fingerprint of the bytes a save writes for an audio object (whose samples never change), and readers of
// files a save read through to compare, each of which tells by itself whether its file is still as read.
struct Learnt {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> media;  // by `SourceAudio::key`
  std::map<std::string, platform::ReadFile> files;  // by `compared_path`
};

Learnt& learnt() {
  static auto& known = *new Learnt();
  return known;
}

// Tells that the bytes a save writes for `audio` have this fingerprint.
void learn_media(const SourceAudio& audio, std::uint64_t fingerprint) {
  auto& known = learnt();
  std::lock_guard lock(known.mutex);
  known.media.insert_or_assign(audio.key(), fingerprint);
}

// Whether the fingerprint of the bytes a save writes for `audio` is known.
bool learnt_media(const SourceAudio& audio) {
  auto& known = learnt();
  std::lock_guard lock(known.mutex);
  return known.media.contains(audio.key());
}

// The fingerprints a save compares by: of the bytes it would write for a medium, and of the files already
// in the folder it saves into, each known without reading where the session, its history or the process
// already knows it (a reader of the file the session holds, one kept since a save read it through), else
// taken by reading it through once. A medium is compared with what is saved without reading either again
// as long as both stay as they were.
class Known {
 public:
  using Readers = std::unordered_map<std::string, model::source::SourcePool::Entry>;
  // Looks files up in `readers`, which outlives it; readers added there meanwhile are looked up too.
  explicit Known(const Readers& readers) : readers_(readers) {}

  // The fingerprint of the regular file of `size` bytes at `path`, with its stamp; none when it cannot
  // be read as such.
  std::optional<platform::Vouch> file(const fs::path& path, std::uint64_t size) const {
    const std::string name = compared_path(path.native());
    if (const auto found = readers_.find(name); found != readers_.end())
      if (const auto& audio = *found->second; audio.check())
        if (auto vouch = audio.fingerprint(); vouch && *vouch && (*vouch)->file.size == size) return **vouch;
    auto& known = learnt();
    std::lock_guard lock(known.mutex);
    if (const auto found = known.files.find(name); found != known.files.end()) {
      if (found->second.check() && found->second.size() == size)
        if (auto vouch = found->second.fingerprint()) return *vouch;
      known.files.erase(found);
    }
    auto file = platform::ReadFile::open(path, size);
    if (!file || file->size() != size) return std::nullopt;
    auto vouch = file->fingerprint();
    if (!vouch) return std::nullopt;
    known.files.insert_or_assign(name, std::move(*file));
    return *vouch;
  }

  // The fingerprint of the bytes `media` makes: `given` when the caller knows it, else the one learnt of
  // its audio, else taken by making them once. The error is why the audio could not be read.
  std::expected<std::uint64_t, std::string> media(const MediaBytes& media,
                                                  std::optional<std::uint64_t> given) {
    const SourceAudio& audio = media.audio();
    if (given) {
      learn_media(audio, *given);
      return *given;
    }
    if (const auto made = media.made_fingerprint()) {
      learn_media(audio, *made);
      return *made;
    }
    {
      auto& known = learnt();
      std::lock_guard lock(known.mutex);
      if (const auto found = known.media.find(audio.key()); found != known.media.end()) return found->second;
    }
    platform::Fingerprint taken;
    std::uint64_t offset = 0;
    auto produced = media.produce([&](std::string_view part) {
      taken.add(offset, part);
      offset += part.size();
      return true;
    });
    if (!produced) return std::unexpected(std::move(produced.error()));
    const std::uint64_t value = taken.value(media.size());
    learn_media(audio, value);
    return value;
  }

 private:
  const Readers& readers_;
};

// The readers of files that the session, its history and its clipboard hold (the engine's, else the
// session's alone), by `compared_path` of the file each reads.
Known::Readers readers_of(const Session& session, const Engine* engine) {
  Known::Readers readers;
  // A long history's steps hold the same audio many times over: each is named once.
  std::unordered_set<const SourceAudio*> seen;
  std::unordered_set<const Session*> looked;
  // Sized once for the session's own: a table of thousands grown step by step is hashed anew each time.
  readers.reserve(session.pool.entries().size());
  seen.reserve(session.pool.entries().size());
  const auto add = [&](const model::source::SourcePool::Entry& audio) {
    if (audio && !audio->in_memory() && seen.insert(audio.get()).second)
      readers.try_emplace(compared_path(audio->file_path()), audio);
  };
  const auto pool = [&](const Session& s) {
    if (!looked.insert(&s).second) return;
    for (const auto& [id, audio] : s.pool.entries()) add(audio);
  };
  pool(session);
  if (!engine) return readers;
  auto& history = engine->history_index();
  history.update(*engine);
  for (const auto& held : history.held()) add(held.audio);
  for (const auto& copied : engine->clipboard().sources) add(copied.audio);
  return readers;
}

// The names of a folder's "Audio Files" that earlier saves of this process found taken by other bytes,
// for each base name, by candidate: with their size and fingerprint where the file was a regular one. A
// long session saves take after take of one name (a clip's renders); each save would otherwise look at
// every earlier take's file again to find the first free name. The candidates known taken are passed
// over, and one known to hold a medium's bytes is looked at first: at worst a medium is saved under a
// later name than a file deleted meanwhile left free, or beside a copy of itself someone put there.
struct NameMemos {
  struct Taken {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> fingerprint;
  };
  struct Memo {
    std::map<int, Taken> taken;
    // The first candidate not known taken.
    int first_unknown() const {
      int n = 0;
      for (const auto& [at, t] : taken) {
        if (at != n) break;
        ++n;
      }
      return n;
    }
  };
  std::mutex mutex;
  std::unordered_map<std::string, Memo> of;  // by the folder's `compared_path` and the base, a line apart
};

NameMemos& name_memos() {
  static auto& memos = *new NameMemos();
  return memos;
}

// The fingerprint and stamp of the regular file at `path` when it holds exactly the bytes `media` makes
// (whose fingerprint is `given` when known); none when it holds others. Decided by the fingerprints, each
// known or taken once; the error is why the audio could not be read.
std::expected<std::optional<platform::Vouch>, std::string> holds(const fs::path& path,
                                                                 const MediaBytes& media,
                                                                 std::optional<std::uint64_t> given,
                                                                 Known& known, NameMemos::Taken* taken) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (taken) taken->size = size;
  if (size != media.size()) return std::nullopt;
  const auto there = known.file(path, media.size());
  if (!there) return std::nullopt;
  if (taken) taken->fingerprint = there->fingerprint;
  const auto wanted = known.media(media, given);
  if (!wanted) return std::unexpected(wanted.error());
  if (there->fingerprint != *wanted) return std::nullopt;
  return there;
}

// "{path}: {why}" when nothing that could be a medium is at `path`.
std::optional<std::string> absent(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("{}: {}", path.string(), platform::os_error(errno).message);
  if (!S_ISREG(st.st_mode))
    return fmt::format("{}: {}", path.string(), platform::not_regular_error().message);
  return std::nullopt;
}

// A file of the session's keeping that holds exactly the bytes of a medium (an import's copy), with their
// fingerprint, which the save puts in place rather than writing the audio again: as a second name of the
// same file when `link` (the session then reads the saved file in its place), else as a copy.
struct Kept {
  fs::path file;
  std::uint64_t fingerprint = 0;
  bool link = false;
};

// The name a medium of `base` takes at the `n`th candidate: base.wav, base_01.wav ... base_9999.wav.
std::string candidate_name(const std::string& base, int n) {
  return n == 0 ? fmt::format("{}.wav", base) : fmt::format("{}_{:02}.wav", base, n);
}

// The file a medium is saved in, chosen by `MediaWrites::write`: one already in the folder that holds its
// bytes, or one the save writes (`staged`), whose name and stamp are known once the batch is published.
struct Chosen {
  std::string name;
  std::optional<std::size_t> staged;      // the staged file it is saved in, by its number in the batch
  bool written = false;                   // the staged file was written for this medium
  std::optional<std::string> unreadable;  // why the audio could not be read; nothing was written then
  platform::Vouch fingerprint{};          // of the file named, when there is one
  bool linked = false;                    // written as a second name of the file kept (`Kept`)
  std::optional<platform::ReadFile> reader;  // of the file written, as published (its stamp the vouch's)

  static Chosen unread(std::string why) {
    Chosen chosen;
    chosen.unreadable = std::move(why);
    return chosen;
  }
  static Chosen found(std::string name, const platform::Vouch& fingerprint) {
    Chosen chosen;
    chosen.name = std::move(name);
    chosen.fingerprint = fingerprint;
    return chosen;
  }
  static Chosen in_batch(std::size_t staged, bool written, bool linked) {
    Chosen chosen;
    chosen.staged = staged;
    chosen.written = written;
    chosen.linked = linked;
    return chosen;
  }
};

// A thread of its own that writes the files a batch stages, whole, in the order handed to it, while the
// save goes on choosing the next media's names: a save of thousands of short media spends most of its time
// in the system making files. One thread, as the files go into one folder, whose entries the system
// changes one file at a time (several threads at it only wait on one another, and at a cost). At most
// `kQueued` files wait to be written; without a thread of its own, the caller writes each itself.
class ApartWriter {
 public:
  explicit ApartWriter(platform::FolderWrites& writes) : writes_(writes) {}
  ApartWriter(const ApartWriter&) = delete;
  ApartWriter& operator=(const ApartWriter&) = delete;
  ~ApartWriter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Hands over the staged file (a fresh name of the batch's staging folder) with its bytes; `name`, its name
  // in the folder, names it in a failure. The failure of one handed over before, if any: the batch then
  // fails.
  IoResult<void> write(std::string staged, std::string bytes, std::string name) {
    Job job{std::move(staged), std::move(bytes), std::move(name)};
    if (!started_) start();
    if (!thread_.joinable()) {
      if (auto error = written(job)) return std::unexpected(std::move(*error));
      return {};
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_.size() < kQueued || failed_; });
    if (failed_) return std::unexpected(*failed_);
    queued_.push_back(std::move(job));
    if (waiting_) more_.notify_one();
    return {};
  }

  // Waits until every file handed over is written: the first failure, if any.
  IoResult<void> finish() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return (queued_.empty() && !busy_) || !thread_.joinable(); });
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  static constexpr std::size_t kQueued = 64;

  struct Job {
    std::string staged;
    std::string bytes;
    std::string name;
  };

  void start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: every file is written as it is handed over.
    }
  }

  // The failure writing the job's file, if any.
  std::optional<EngineError> written(const Job& job) {
    auto file = writes_.stage(job.staged);
    if (!file) return os_fail(writes_.folder() / job.name, file.error());
    file->append(job.bytes);
    if (auto st = file->commit(); !st) return os_fail(writes_.folder() / job.name, st.error());
    return std::nullopt;
  }

  void run() {
    std::vector<Job> jobs;
    std::unique_lock lock(mutex_);
    for (;;) {
      waiting_ = true;
      more_.wait(lock, [&] { return !queued_.empty() || stop_; });
      waiting_ = false;
      if (queued_.empty()) return;
      jobs.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
      queued_.clear();
      busy_ = true;
      lock.unlock();
      room_.notify_one();
      std::optional<EngineError> error;
      for (const Job& job : jobs)
        if (!error) error = written(job);
      jobs.clear();
      lock.lock();
      busy_ = false;
      if (error && !failed_) failed_ = std::move(error);
      room_.notify_one();
    }
  }

  platform::FolderWrites& writes_;
  std::mutex mutex_;
  std::condition_variable more_;  // a job queued, or the end
  std::condition_variable room_;  // room in the queue, or every job done
  std::vector<Job> queued_;
  bool busy_ = false;     // the thread is writing jobs it took
  bool waiting_ = false;  // the thread waits for a job
  bool stop_ = false;
  std::optional<EngineError> failed_;
  bool started_ = false;
  std::thread thread_;
};

// The media a save writes into one folder, made durable together before any of them is named: each is
// written whole under a name of the batch's staging folder and holds the first free candidate name (free
// in the folder and among the batch's own); `publish` flushes them all to the disk at once, then gives
// each its name, the next free candidate where another took it meanwhile, and syncs the folder's entries.
// So no name in the folder ever holds bytes that could still be lost. Dropped before, the batch takes
// everything it staged away again.
class MediaWrites {
 public:
  explicit MediaWrites(const fs::path& folder) : writes_(folder) {}
  MediaWrites(const MediaWrites&) = delete;
  MediaWrites& operator=(const MediaWrites&) = delete;

  // Writes `media` under the first candidate of `base` that is free or holds identical bytes; with `kept`,
  // that file's bytes are put there instead. Audio that cannot be read leaves nothing behind and is told in
  // `unreadable`; a failure to write fails.
  IoResult<Chosen> write(const std::string& base, const MediaBytes& media, const std::optional<Kept>& kept,
                         Known& known) {
    const fs::path& folder = writes_.folder();
    const auto given = [&] { return kept ? std::optional(kept->fingerprint) : std::nullopt; };
    auto& memos = name_memos();
    std::lock_guard lock(memos.mutex);
    if (memo_folder_.empty()) memo_folder_ = compared_path(folder.native()) + '\n';
    // A base with no candidate known taken has no memo: a save of thousands of media into a new folder
    // keeps none.
    std::string key = memo_folder_ + base;
    const auto found_memo = memos.of.find(key);
    NameMemos::Memo* memo = found_memo == memos.of.end() ? nullptr : &found_memo->second;
    // What candidate `n` gives: a choice, or none when it is taken by other bytes.
    const auto look = [&](int n) -> std::optional<IoResult<Chosen>> {
      std::string name = candidate_name(base, n);
      if (const auto held = held_.find(name); held != held_.end()) {
        // Held by a file the batch writes: the same when its bytes are the same.
        const Staged& other = staged_[held->second];
        if (other.size != media.size()) return std::nullopt;
        const auto wanted = known.media(media, given());
        if (!wanted) return Chosen::unread(wanted.error());
        if (*wanted == other.fingerprint) return Chosen::in_batch(held->second, false, false);
        return std::nullopt;
      }
      // A name the folder did not hold when first listed is free unless taken since, which the publish
      // tells: a save of thousands of media into a new folder looks at none of them one by one.
      if (writes_.listed(name) && platform::exists(folder / name)) {
        const fs::path candidate = folder / name;
        NameMemos::Taken taken;
        auto same = holds(candidate, media, given(), known, &taken);
        if (!same) return Chosen::unread(same.error());
        if (*same) return Chosen::found(std::move(name), **same);
        if (!memo) memo = &memos.of[key];
        memo->taken.insert_or_assign(n, taken);
        return std::nullopt;
      }
      if (memo) memo->taken.erase(n);
      auto staged = stage(media, kept, base, n);
      if (!staged) return std::unexpected(staged.error());
      if (!staged->unreadable) held_.emplace(std::move(name), staged_.size() - 1);
      return staged;
    };
    int from = 0;
    if (const int known_taken = memo ? memo->first_unknown() : 0; known_taken > 0) {
      const auto wanted = known.media(media, given());
      if (!wanted) return Chosen::unread(wanted.error());
      std::vector<int> alike;
      for (const auto& [n, taken] : memo->taken)
        if (n < known_taken && taken.size == media.size() && taken.fingerprint == *wanted) alike.push_back(n);
      for (const int n : alike)
        if (auto chosen = look(n)) return std::move(*chosen);
      from = known_taken;
    }
    for (int n = from; n < kMaxMediaCandidates; ++n)
      if (auto chosen = look(n)) return std::move(*chosen);
    return std::unexpected(
        EngineError::io(fmt::format("{}: no free file name for {}", folder.string(), base)));
  }

  // Makes every file written durable, then names each (the next free candidate where its own was taken
  // meanwhile) and makes the names durable. On failure nothing this batch wrote keeps a name.
  IoResult<void> publish() {
    if (auto st = apart_.finish(); !st) return st;
    if (staged_.empty()) return {};
    const fs::path& folder = writes_.folder();
    if (auto st = writes_.sync(); !st) return std::unexpected(os_fail(folder, st.error()));
    // The files are read by their whole path, as the media of a session opened are: the working folder is
    // looked up once, not for each of thousands of them.
    const fs::path read_from = absolute_or_as_is(folder);
    for (std::size_t i = 0; i < staged_.size(); ++i) {
      Staged& file = staged_[i];
      for (int n = file.candidate;; ++n) {
        if (n >= kMaxMediaCandidates)
          return failed(
              EngineError::io(fmt::format("{}: no free file name for {}", folder.string(), file.base)));
        std::string name = candidate_name(file.base, n);
        if (const auto held = held_.find(name); held != held_.end() && held->second != i) continue;
        const int code = writes_.publish(file.file, name);
        if (code == EEXIST) continue;
        if (code != 0) return failed(os_fail(folder / name, platform::os_error(code)));
        file.name = std::move(name);
        published_ = i + 1;
        break;
      }
    }
    // Each looked at as it lies now: the fingerprint speaks for this file only, and the session goes on
    // reading it from here. Thousands of files are looked at by several threads at once.
    std::vector<std::optional<platform::IoError>> unseen(staged_.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, staged_.size(), 64),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          Staged& file = staged_[i];
                          auto reader = writes_.reader(
                              file.name, fs::path(fmt::format("{}/{}", read_from.native(), file.name)));
                          if (!reader) {
                            unseen[i] = std::move(reader.error());
                            continue;
                          }
                          file.stamp = reader->stamp();
                          file.reader = std::move(*reader);
                        }
                      });
    for (std::size_t i = 0; i < staged_.size(); ++i)
      if (unseen[i]) return failed(os_fail(folder / staged_[i].name, *unseen[i]));
    if (auto st = writes_.seal(); !st) return failed(os_fail(folder, st.error()));
    return {};
  }

  // The name and fingerprint of the file a medium was saved in, once published.
  void resolve(Chosen& chosen) const {
    if (!chosen.staged) return;
    const Staged& file = staged_[*chosen.staged];
    chosen.name = file.name;
    chosen.fingerprint = {.fingerprint = file.fingerprint, .file = file.stamp};
    chosen.reader = file.reader;
  }

 private:
  // A file the batch wrote, named once its bytes are durable.
  struct Staged {
    std::string file;  // in the staging folder
    std::uint64_t size = 0;
    std::uint64_t fingerprint = 0;
    std::string base;
    int candidate = 0;  // the candidate name it holds
    std::string name;   // once published
    platform::FileStamp stamp{};
    std::optional<platform::ReadFile> reader;  // once published
  };

  // Stages the bytes of `media` (or of `kept`) to be named as the `n`th candidate of `base`.
  IoResult<Chosen> stage(const MediaBytes& media, const std::optional<Kept>& kept, const std::string& base,
                         int n) {
    const std::string name = candidate_name(base, n);
    const auto shown = [&] { return writes_.folder() / name; };
    auto staged = writes_.stage_name(name);
    if (!staged) return std::unexpected(os_fail(shown(), staged.error()));
    bool linked = false;
    std::uint64_t fingerprint = 0;
    if (kept) {
      auto placed = place_kept(kept->file, media.size(), *staged, kept->link);
      if (!placed) return std::unexpected(os_fail(shown(), platform::os_error(placed.error())));
      linked = *placed == Placed::Linked;
      fingerprint = kept->fingerprint;
    } else if (const auto made = media.made_fingerprint()) {
      // Bytes made already go to their file on another thread while the next medium's name is chosen.
      std::string whole;
      if (auto made_whole = media.hand_over()) {
        whole = std::move(*made_whole);
      } else {
        whole.reserve(static_cast<std::size_t>(media.size()));
        (void)media.produce([&](std::string_view part) {
          whole.append(part);
          return true;
        });
      }
      if (auto st = apart_.write(*staged, std::move(whole), name); !st) return std::unexpected(st.error());
      fingerprint = *made;
      learn_media(media.audio(), fingerprint);
    } else {
      auto file = writes_.stage(*staged);
      if (!file) return std::unexpected(os_fail(shown(), file.error()));
      platform::Fingerprint written_as;
      std::uint64_t offset = 0;
      // Short parts (the header, the samples of a short medium) go to the file together: one write each
      // for thousands of short media rather than two.
      constexpr std::size_t kGathered = std::size_t{64} << 10;
      std::string gathered;
      const auto write_gathered = [&] {
        if (!gathered.empty()) file->append(gathered);
        gathered.clear();
      };
      auto produced = media.produce([&](std::string_view part) {
        written_as.add(offset, part);
        offset += part.size();
        if (gathered.size() + part.size() > kGathered) write_gathered();
        if (part.size() > kGathered)
          file->append(part);
        else
          gathered.append(part);
        return true;
      });
      if (!produced) return Chosen::unread(produced.error());
      write_gathered();
      if (auto st = file->commit(); !st) return std::unexpected(os_fail(shown(), st.error()));
      fingerprint = written_as.value(media.size());
      learn_media(media.audio(), fingerprint);
    }
    staged_.push_back(Staged{.file = std::move(*staged),
                             .size = media.size(),
                             .fingerprint = fingerprint,
                             .base = base,
                             .candidate = n,
                             .name = {},
                             .stamp = {},
                             .reader = {}});
    return Chosen::in_batch(staged_.size() - 1, true, linked);
  }

  // Takes away the names given so far; the error.
  std::unexpected<EngineError> failed(EngineError error) {
    for (std::size_t i = 0; i < published_; ++i)
      (void)platform::remove_file(writes_.folder() / staged_[i].name);
    published_ = 0;
    return std::unexpected(std::move(error));
  }

  platform::FolderWrites writes_;
  ApartWriter apart_{writes_};  // declared after `writes_`: done with it before it goes
  std::string memo_folder_;  // the folder's part of the keys of its name memos
  std::vector<Staged> staged_;
  std::unordered_map<std::string, std::size_t> held_;  // candidate names held by staged files
  std::size_t published_ = 0;
};

// "{digits}" with an optional leading "+", as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Why the backup folder cannot be used: a link there (or something that is not a folder) would send the
// copy, and the pruning after it, into a folder that is not the session's.
std::optional<std::string> unusable_backup_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (fs::is_symlink(status)) return "a symbolic link, not a folder";
  if (fs::exists(status) && !fs::is_directory(status)) return "not a folder";
  return std::nullopt;
}

// The numbers of the backups in `folder`, in ascending order.
std::vector<std::uint32_t> backup_numbers(const fs::path& folder, const std::string& prefix,
                                          const std::string& suffix) {
  std::vector<std::uint32_t> numbers;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || name.size() < prefix.size() + suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const auto middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (auto n = parse_u32(middle)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Keeps `old` (the current content of the session file) as "Backups/{stem} backup {n}.{ext}" beside it
// (in the working folder for a bare file name) and keeps the newest ten. The backup is written whole or not
// at all, so a failed one leaves no truncated file and takes no number. Every name here is ours: a link
// planted under one is replaced, never written through, and nothing outside the folder is deleted.
void make_backup(const fs::path& target, std::string_view old) {
  const fs::path parent = target.parent_path();
  const std::string stem = target.stem().string();
  const auto ext = extension_of(target.filename().string());
  if (stem.empty() || !ext || !base::is_valid_utf8(stem) || !base::is_valid_utf8(*ext)) return;
  const fs::path folder = parent / "Backups";
  const std::string prefix = stem + " backup ";
  const std::string suffix = "." + *ext;
  const auto name_of = [&](std::uint64_t n) { return fs::path(fmt::format("{}{}{}", prefix, n, suffix)); };
  const auto warn = [&](std::string_view why) {
    base::log::warn(kLogTarget, "no backup of {}: {}", target.string(), why);
  };
  if (auto why = unusable_backup_folder(folder)) return warn(fmt::format("{}: {}", folder.string(), *why));

  std::vector<std::uint32_t> numbers = backup_numbers(folder, prefix, suffix);
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t next = numbers.empty() ? 1 : std::uint64_t{numbers.back()} + 1;
  if (next > kTop) {
    // The numbers have run out: the nine newest backups move one step down, below the last number, which
    // the new one takes; the older ones go, as they would have anyway.
    const std::size_t kept = std::min<std::size_t>(numbers.size(), kBackupsKept - 1);
    for (std::size_t i = 0; i + kept < numbers.size(); ++i)
      (void)platform::remove_entry(folder, name_of(numbers[i]));
    numbers.erase(numbers.begin(), numbers.end() - static_cast<std::ptrdiff_t>(kept));
    for (std::size_t i = 0; i < kept; ++i) {
      const std::uint64_t to = kTop - kept + i;
      if (to != numbers[i] && platform::rename_file(folder / name_of(numbers[i]), folder / name_of(to)))
        numbers[i] = static_cast<std::uint32_t>(to);
    }
    next = kTop;
  }

  const fs::path backup = folder / name_of(next);
  platform::IoStatus copied = platform::create_dirs(folder);
  if (copied)
    copied = platform::replace_file(backup, old, {.links = platform::Links::Replace, .temp_prefix = {}});
  if (!copied) return warn(copied.error().message);
  for (std::uint32_t k : numbers)
    if (std::uint64_t{k} + kBackupsKept <= next) (void)platform::remove_entry(folder, name_of(k));
}

}  // namespace

fs::path session_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (extension_of(name).has_value()) return path;
  if (platform::is_regular_file(path)) return path;
  fs::path out = path;
  out += ".brakel";
  return out;
}

namespace {

// `sanitize_name` of a name all ASCII (most names), byte for byte without decoding.
std::string sanitize_ascii(std::string_view name) {
  std::string mapped(name);
  for (char& c : mapped)
    if (c != ' ' && c != '-' && c != '.' && c != '_' && !is_alphanumeric(static_cast<unsigned char>(c)))
      c = '_';
  std::size_t b = 0;
  std::size_t e = mapped.size();
  while (b < e && mapped[b] == ' ') ++b;
  while (e > b && mapped[e - 1] == ' ') --e;
  while (b < e && mapped[b] == '.') ++b;
  if (b == e) return "untitled";
  return mapped.substr(b, std::min<std::size_t>(e - b, 100));
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return sanitize_ascii(name);
  std::u32string mapped;
  for (char32_t c : decode_utf8(name)) {
    const bool keep = c == U' ' || c == U'-' || c == U'.' || c == U'_' || is_alphanumeric(c);
    mapped.push_back(keep ? c : U'_');
  }
  std::size_t b = 0;
  std::size_t e = mapped.size();
  while (b < e && mapped[b] == U' ') ++b;
  while (e > b && mapped[e - 1] == U' ') --e;
  while (b < e && mapped[b] == U'.') ++b;
  if (b == e) return "untitled";
  std::string out;
  for (std::size_t i = b; i < e && i < b + 100; ++i) base::append_utf8(out, mapped[i]);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto ca = platform::canonical(a.empty() ? fs::path(".") : a);
  auto cb = platform::canonical(b.empty() ? fs::path(".") : b);
  return ca && cb && *ca == *cb;
}

namespace {

// A plug-in that failed in its helper left silence where its sound belonged: nothing made from that is
// written (the command then fails naming the plug-in).
bool plugin_failed() {
  return dsp::external::plugin_fault_pending();
}

EngineError plugin_failed_error(const fs::path& path) {
  return EngineError::failed(fmt::format("{}: not written, a plug-in failed", path.string()));
}

}  // namespace

IoResult<void> write_file(const Engine& engine, const fs::path& path, std::string_view bytes) {
  if (auto refused = written_target(engine, path)) return std::unexpected(std::move(*refused));
  if (plugin_failed()) return std::unexpected(plugin_failed_error(path));
  // Never in place: a failed write must not cost the user the file that was there.
  if (auto st = platform::replace_file(path, bytes); !st) return std::unexpected(os_fail(path, st.error()));
  return {};
}

IoResult<platform::Replacement> begin_file(const Engine& engine, const fs::path& path) {
  if (auto refused = written_target(engine, path)) return std::unexpected(std::move(*refused));
  auto file = platform::Replacement::begin(path);
  if (!file) return std::unexpected(os_fail(path, file.error()));
  return std::move(*file);
}

IoResult<platform::Replacement> begin_chosen_file(const Engine& engine, const fs::path& path) {
  if (auto refused = written_target(engine, path)) return std::unexpected(std::move(*refused));
  auto file = platform::Replacement::begin(path, {.links = platform::Links::Replace, .temp_prefix = {}});
  if (!file) return std::unexpected(os_fail(path, file.error()));
  return std::move(*file);
}

IoResult<void> finish_file(const fs::path& path, platform::Replacement& file) {
  if (plugin_failed()) return std::unexpected(plugin_failed_error(path));
  if (auto st = file.commit(); !st) return std::unexpected(os_fail(path, st.error()));
  return {};
}

IoResult<void> write_chosen_file(const Engine& engine, const fs::path& path, std::string_view bytes) {
  if (auto refused = written_target(engine, path)) return std::unexpected(std::move(*refused));
  if (plugin_failed()) return std::unexpected(plugin_failed_error(path));
  if (auto st = platform::replace_file(path, bytes, {.links = platform::Links::Replace, .temp_prefix = {}});
      !st)
    return std::unexpected(os_fail(path, st.error()));
  return {};
}

IoResult<void> replace_file(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  if (auto st = platform::replace_file(tmp, target, bytes); !st)
    return std::unexpected(os_fail(target, st.error()));
  return {};
}

IoResult<fs::path> session_target(const fs::path& path) {
  if (path.empty()) return std::unexpected(EngineError::io(platform::empty_path_error().message));
  // A path that can only name a folder ("/", "Song/") or names a device (/dev/null) is refused as every
  // other output refuses it, rather than getting ".brakel" added and media written beside it. A folder
  // named plainly ("Song") still gives "Song.brakel" beside it, as users of the name expect.
  if (!path.has_filename()) return std::unexpected(os_fail(path, platform::os_error(EISDIR)));
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status))
    return std::unexpected(os_fail(path, platform::not_regular_error()));
  // "y/.." and "y/." can only ever name folders: refused now, before a folder or a medium is made for them.
  if (const fs::path name = path.filename(); name == "." || name == "..")
    return std::unexpected(os_fail(path, platform::os_error(EISDIR)));
  fs::path target = session_file(path);
  if (fs::is_directory(fs::status(target, ec)))
    return std::unexpected(os_fail(target, platform::os_error(EISDIR)));
  // A session file the user may not write is refused before media and a backup are written for it.
  // Other failures to look (a missing folder) are left to the steps that make the folders.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    return std::unexpected(os_fail(target, platform::os_error(errno)));
  return target;
}

namespace {

// What a save made that was not there before it began: a save that fails takes it away again, so the
// folder it was aimed at holds nothing new (and a Save As into a new folder leaves no folder at all).
// Media files reused because their bytes were already there are not its own and stay.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (kept_) return;
    for (auto it = media_.rbegin(); it != media_.rend(); ++it)
      (void)platform::remove_file(media_folder_ / *it);
    // Deepest first; a folder someone else has put something in meanwhile is not empty and stays.
    for (const auto& folder : folders_) (void)::rmdir(folder.c_str());
  }

  // `create_dirs`, noting the folders it is about to create. With `but_last`, the last folder is only
  // noted: it is made by what writes into it (a batch of media makes a new folder whole).
  platform::IoStatus create_dirs(const fs::path& folder, bool but_last = false) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    auto st = but_last && !missing.empty() && folder.has_parent_path() ? platform::create_dirs(folder.parent_path())
                                                                       : platform::create_dirs(folder);
    for (auto& p : missing)
      if (std::find(folders_.begin(), folders_.end(), p) == folders_.end()) folders_.push_back(std::move(p));
    std::sort(folders_.begin(), folders_.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    return st;
  }
  // A file it wrote into `folder` (the same for all), by its name there.
  void medium(const fs::path& folder, std::string name) {
    if (media_.empty()) media_folder_ = folder;
    media_.push_back(std::move(name));
  }
  void keep() { kept_ = true; }

 private:
  fs::path media_folder_;
  std::vector<std::string> media_;
  std::vector<fs::path> folders_;
  bool kept_ = false;
};

// Media go into "Audio Files" itself: a link planted under that name would send them wherever it points,
// into a folder that is not the session's.
std::optional<EngineError> linked_audio_folder(const fs::path& audio_folder) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(audio_folder, ec))) return std::nullopt;
  return EngineError::io(fmt::format("{}: a symbolic link, not a folder", audio_folder.string()));
}

}  // namespace

namespace {

// A source whose audio a save wrote (or found written) into the session's "Audio Files": that file and
// the fingerprint of its bytes, and the file of the session's keeping it is another name of, if linked.
struct Saved {
  model::SourceId id;
  std::string file;
  platform::Vouch fingerprint{};
  std::optional<fs::path> linked_from;
  std::optional<platform::ReadFile> reader;  // of `file` as the save published it, when it wrote it
};

// What `write_session` wrote, with the media it could not write ("{path}: {why}"), held in the written
// session as media that did not load, and the sources whose audio it wrote (or found written) into the
// session's "Audio Files", with that file.
struct Written {
  WrittenSession written;
  std::vector<std::string> missing;
  std::vector<Saved> saved;
  // The readers the save looked files up in (`readers_of` the session it saved): the caller goes on with
  // them rather than gathering them again.
  Known::Readers readers;
};

// With `link`, the engine's session is to read the files written in place of its own copies (Save, Save
// As): a copy in the session's keeping that already holds a medium's bytes is given a name in "Audio
// Files" rather than copied there (once: a second source of the same copy gets a copy). A save that leaves
// the session reading its copies (Save Copy) copies them, so that nothing done to the files saved reaches
// the session.
// `engine`, when given, is the one whose session this is: what its history and clipboard hold is known too.
IoResult<Written> write_reporting(const Session& session, const fs::path& path, bool link,
                                  const Engine* engine) {
  auto checked = session_target(path);
  if (!checked) return std::unexpected(checked.error());
  const fs::path target = *checked;
  const fs::path folder = target.parent_path();
  const fs::path audio_folder = folder / kAudioFolder;
  Session copy = session;
  const bool same_folder = copy.path.has_value() && same_path(fs::path(*copy.path), folder);
  Made made;

  // The paths several sources name. Those looked at are the sources' own, unchanged while they are
  // gathered: only the few shared are copied.
  std::unordered_set<std::string> shared;
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(copy.sources.size());
    for (const auto& s : copy.sources)
      if (!seen.insert(s.path).second) shared.insert(s.path);
  }

  std::uint64_t written = 0;
  std::vector<std::string> missing;
  std::vector<Saved> saved;   // sources now read from a file written here
  std::set<fs::path> linked;  // copies of the session's keeping given a name here
  MediaWrites writes(audio_folder);
  // The sources saved into "Audio Files" (by their place in `copy.sources`), told their file once the
  // batch is published, with the copy of the session's keeping given a name there.
  struct Waiting {
    std::size_t at;
    Chosen chosen;
    std::optional<fs::path> linked_from;
  };
  std::vector<Waiting> waiting;
  bool audio_folder_made = false;  // made (or found) when the first medium is written
  Known::Readers readers = readers_of(session, engine);
  Known known(readers);
  // The media the loop below is to write from their audio, as far as can be told before it: made ahead.
  // One that may be kept where it lies or put in place from the session's keeping is not among them, nor
  // one whose file's fingerprint is known when the folder exists (a file there may hold its bytes).
  MadeAhead ahead([&] {
    std::vector<const SourceAudio*> order;
    std::unordered_set<const SourceAudio*> taken;
    taken.reserve(copy.sources.size());
    const bool folder_there = platform::exists(audio_folder);
    for (const auto& source : copy.sources) {
      const auto audio = copy.pool.get(source.id);
      if (!audio || !taken.insert(audio.get()).second) continue;
      if (audio->frames() * audio->channel_count() * sizeof(float) > MadeAhead::kMostBytes) continue;
      if (same_folder && !source.unsaved && relative_text(source.path)) continue;
      if (!source.unsaved && inside_text(audio_folder, source.path)) continue;
      if (!audio->in_memory() && stored_form(audio->file_path())) continue;
      if (folder_there && learnt_media(*audio)) continue;
      order.push_back(audio.get());
    }
    return order;
  }());
  // A medium that is gone or no longer what the session opened cannot be written: it is told, and the
  // written session holds it as a medium that did not load, so that nothing takes it for the session's
  // audio. Its entry keeps the path it had, made absolute when it was relative to another folder.
  const auto lost = [&](model::source::Source& source, const std::string& stored, std::string why) {
    if (!same_folder && relative_text(stored) && copy.path.has_value())
      source.path = (fs::path(*copy.path) / stored).string();
    copy.pool.remove(source.id);
    missing.push_back(std::move(why));
  };
  // Whether the medium's file is still what the session opened: told where it is not.
  const auto still_there = [&](model::source::Source& source, const SourceAudio* audio,
                               const std::string& stored) {
    if (!audio || audio->in_memory()) return true;
    auto st = audio->check();
    if (!st) lost(source, stored, st.error().message());
    return st.has_value();
  };
  for (auto& source : copy.sources) {
    const auto audio = copy.pool.get(source.id);
    const std::string stored = source.path;
    bool in_place = false;
    if (same_folder) {
      in_place = relative_text(stored) && platform::exists(folder / stored);
    } else if (!audio && relative_text(stored) && copy.path.has_value()) {
      source.path = (fs::path(*copy.path) / stored).string();
    }
    const bool shares = shared.contains(source.path);
    if (!audio) {
      // Missing since the session was opened: told again while its file is still not there. One a save
      // found changed on disk is told by every save: no save keeps what the session had of it.
      const fs::path file = copy.path ? fs::path(*copy.path) / stored : fs::path(stored);
      if (auto why = absent(file)) {
        missing.push_back(std::move(*why));
      } else if (auto logged = engine ? logged_offline_reason(*engine, file.string()) : std::nullopt;
                 logged && logged->ends_with(": changed on disk since the session was opened")) {
        missing.push_back(std::move(*logged));
      }
    }
    // A medium kept in its file goes on with the fingerprint of the bytes it holds now, taken once (by
    // reading it through) where none came with it: every later change of its status alone is then told by
    // it, and the file that was there when the fingerprint was taken is told from any other.
    const auto kept_as_it_is = [&] {
      if (!audio || audio->in_memory()) return true;
      auto vouch = audio->fingerprint();
      if (!vouch) {
        lost(source, stored, vouch.error().message());
        return false;
      }
      source.fingerprint = *vouch;
      return true;
    };
    // A file several sources name is kept as it is for each that reads it, as for one that alone names it.
    const auto reads_it = [&] {
      return audio && !audio->in_memory() && copy.path.has_value() &&
             compared_path(audio->file_path()) == compared_path((fs::path(*copy.path) / stored).native());
    };
    if (in_place && !source.unsaved && (!shares || reads_it())) {
      if (still_there(source, audio.get(), stored)) (void)kept_as_it_is();
      continue;
    }

    if (!source.unsaved) {
      if (auto rest = inside_text(audio_folder, source.path);
          rest && platform::is_regular_file(source.path)) {
        if (still_there(source, audio.get(), stored) && kept_as_it_is())
          source.path = fmt::format("{}/{}", kAudioFolder, *rest);
        continue;
      }
    }
    if (!audio) continue;
    // A medium written is read through below, and its file then looked at by its name: one gone or
    // changed since the session opened it is told then. Where it is not read, it is looked at as above.

    auto media = MediaBytes::of(*audio, ahead.take(*audio));
    if (!media) return std::unexpected(media.error());
    if (!audio_folder_made) {
      if (auto linked = linked_audio_folder(audio_folder)) return std::unexpected(std::move(*linked));
      // A new "Audio Files" is made by the batch, whole, when it publishes its media.
      if (auto st = made.create_dirs(audio_folder, true); !st)
        return std::unexpected(os_fail(audio_folder, st.error()));
      audio_folder_made = true;
    }
    std::optional<Kept> kept;
    if (!audio->in_memory())
      if (auto fingerprint = stored_form(audio->file_path()); fingerprint) {
        const fs::path file(audio->file_path());
        kept = Kept{.file = file, .fingerprint = *fingerprint, .link = link && !linked.contains(file)};
      }
    // A copy of the keeping is put there as it lies, unread: it must still be what the session opened.
    if (kept && !still_there(source, audio.get(), stored)) continue;
    auto chosen = writes.write(sanitize_name(source.name), *media, kept, known);
    if (!chosen) return std::unexpected(chosen.error());
    if (chosen->unreadable) {
      lost(source, stored, std::move(*chosen->unreadable));
      continue;
    }
    // A file found holding its bytes may have been told so without a read.
    if (!kept && !chosen->written && !still_there(source, audio.get(), stored)) continue;
    if (chosen->written) ++written;
    std::optional<fs::path> linked_from;
    if (chosen->linked) linked_from = *linked.insert(kept->file).first;
    waiting.push_back(Waiting{static_cast<std::size_t>(&source - copy.sources.data()), std::move(*chosen),
                              std::move(linked_from)});
  }
  // Every medium's bytes and name are on the disk before the session that names them: where they cannot
  // be put there, the save fails and takes the files it wrote away again, the old session in place.
  if (auto st = writes.publish(); !st) return std::unexpected(st.error());
  const fs::path read_from = absolute_or_as_is(audio_folder);
  for (auto& [at, chosen, linked_from] : waiting) {
    auto& source = copy.sources[at];
    writes.resolve(chosen);
    if (chosen.written) made.medium(audio_folder, chosen.name);
    source.path = fmt::format("{}/{}", kAudioFolder, chosen.name);
    source.unsaved = false;
    source.format = audio_io::FileFormat::Wav;
    source.fingerprint = chosen.fingerprint;
    // A file linked from the session's keeping is looked at again once its name there is gone (which moves
    // its status): the reader taken at the publish would find it moved and read it through.
    std::optional<platform::ReadFile> reader = linked_from ? std::nullopt : std::move(chosen.reader);
    saved.push_back(Saved{source.id, fmt::format("{}/{}", read_from.native(), chosen.name),
                          chosen.fingerprint, std::move(linked_from), std::move(reader)});
  }

  copy.path = folder.string();
  if (const std::string stem = target.stem().string(); base::is_valid_utf8(stem)) copy.name = stem;

  if (auto st = made.create_dirs(folder); !st) return std::unexpected(os_fail(folder, st.error()));
  // The document goes to its file as it is made, never held whole (tens of megabytes for a session of
  // tens of thousands of media). The one it replaces is kept as a backup where the new one differs: made
  // as soon as a part differs, before that part is written.
  fs::path tmp = target;
  tmp.replace_extension("brakel.tmp");
  const auto old = platform::read_text(target);
  auto file = platform::Replacement::begin(
      target, {.links = platform::Links::Follow, .temp_prefix = tmp.filename().string()});
  if (!file) return std::unexpected(os_fail(target, file.error()));
  bool same = old.has_value();
  std::size_t at = 0;
  copy.write_json([&](std::string_view part) {
    if (same && !(part.size() <= old->size() - at && std::string_view(*old).substr(at, part.size()) == part)) {
      same = false;
      make_backup(target, *old);
    }
    at += part.size();
    file->append(part);
  });
  if (same && at != old->size()) make_backup(target, *old);
  if (auto st = file->commit(); !st) return std::unexpected(os_fail(target, st.error()));
  made.keep();
  return Written{.written = WrittenSession{std::move(copy), written, target},
                 .missing = std::move(missing),
                 .saved = std::move(saved),
                 .readers = std::move(readers)};
}

}  // namespace

IoResult<WrittenSession> write_session(const Session& session, const fs::path& path) {
  auto written = write_reporting(session, path, false, nullptr);
  if (!written) return std::unexpected(written.error());
  return std::move(written->written);
}

namespace {

// The audio of a file this save wrote (or found written), read where it lies: the reader the session, its
// history or this save already has of that very file when there is one, so that a file many sources name
// is held open once; else a new one, which `readers` then holds. None when it cannot be opened as the
// audio it was written from.
model::source::SourcePool::Entry saved_reader(const Saved& saved, const SourceAudio& from,
                                              Known::Readers& readers) {
  const std::string& file = saved.file;
  const auto fits = [&](const SourceAudio& audio) {
    return audio.frames() == from.frames() && audio.channel_count() == from.channel_count() &&
           audio.sample_rate() == from.sample_rate();
  };
  const std::string name = compared_path(file);
  if (const auto found = readers.find(name); found != readers.end() && fits(*found->second))
    if (found->second->check())
      if (auto vouch = found->second->fingerprint(); vouch && *vouch && **vouch == saved.fingerprint)
        return found->second;
  // Nothing of it is read now: the save knows its bytes, and the session may never read them (it opens the
  // file when it first does, and tells a file changed since as any reader does). A file the save wrote was
  // looked at as it published it.
  auto open = saved.reader ? platform::IoResult<platform::ReadFile>(*saved.reader)
                           : platform::ReadFile::open_later(fs::path(file));
  if (!open) return nullptr;
  // Another file by now, or this one written since: not the audio the save wrote.
  if (!open->vouched(saved.fingerprint)) return nullptr;
  auto written = MediaBytes::of(from);
  if (!written) return nullptr;
  auto pcm = audio_io::PcmFile::open(std::move(*open), written->header());
  if (!pcm || !*pcm) return nullptr;
  const auto& read = **pcm;
  if (read.frames() != from.frames() || read.channels() != from.channel_count() ||
      read.sample_rate() != from.sample_rate())
    return nullptr;
  auto audio = SourceAudio::shared(std::move(**pcm), file);
  // The file holds exactly the bytes a save writes for this audio.
  learn_media(*audio, saved.fingerprint.fingerprint);
  readers.insert_or_assign(name, audio);
  return audio;
}

using Moved = std::map<const SourceAudio*, model::source::SourcePool::Entry>;

// The snapshot with every audio reader of `moved` replaced by its new one; the same snapshot when it holds
// none of them.
SessionPtr rehomed(const SessionPtr& session, const Moved& moved) {
  if (!session) return session;
  std::optional<Session> copy;
  for (const auto& [id, audio] : session->pool.entries()) {
    const auto found = moved.find(audio.get());
    if (found == moved.end()) continue;
    if (!copy) copy.emplace(*session);
    copy->pool.insert(id, found->second);
  }
  return copy ? std::make_shared<const Session>(std::move(*copy)) : session;
}

// Audio now read from the file a save wrote, with the same samples: the session, every step of its
// history and the clipboard take the new reader in place of the old, so that none of them depends on the
// place the audio came from. The history's steps keep everything else they hold.
void rehome_audio(Engine& engine, const Moved& moved) {
  if (moved.empty()) return;
  Session& session = engine.session_mut();
  for (const auto& [id, audio] : std::map(session.pool.entries()))
    if (const auto found = moved.find(audio.get()); found != moved.end())
      session.pool.insert(id, found->second);
  // Only the steps that hold a moved reader are looked through.
  std::vector<const SourceAudio*> from;
  for (const auto& [audio, now] : moved) from.push_back(audio);  // sorted: the map's order
  auto& history = engine.history_index();
  history.update(engine);
  engine.replace_history_snapshots([&](const SessionPtr& step) {
    return step && history.holds_any(step.get(), from) ? rehomed(step, moved) : step;
  });
  for (auto& copied : engine.clipboard().sources)
    if (const auto found = moved.find(copied.audio.get()); copied.audio && found != moved.end())
      copied.audio = found->second;
}

// Whether the file lies in the folder `resolved` (as the system resolves it) or a folder below it. A
// file found there stays known to lie there while its name still gives that very file: every save of a
// long session asks it of every medium of the history, and resolving each name anew grew with them.
bool within(const std::optional<fs::path>& resolved, const fs::path& file) {
  if (!resolved) return false;
  struct Found {
    std::string folder;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static auto& memo = *new std::pair<std::mutex, std::unordered_map<std::string, Found>>();
  struct stat st {};
  const bool there = ::stat(file.c_str(), &st) == 0;
  if (there) {
    std::lock_guard lock(memo.first);
    if (const auto found = memo.second.find(file.native()); found != memo.second.end()) {
      if (found->second.folder == resolved->native() && found->second.dev == st.st_dev &&
          found->second.ino == st.st_ino)
        return true;
      memo.second.erase(found);
    }
  }
  auto p = platform::canonical(file);
  if (!p) return false;
  const bool inside =
      std::mismatch(resolved->begin(), resolved->end(), p->begin(), p->end()).first == resolved->end();
  if (inside && there) {
    std::lock_guard lock(memo.first);
    memo.second.insert_or_assign(file.native(), Found{resolved->native(), st.st_dev, st.st_ino});
  }
  return inside;
}

// Audio that the session, a step of its history or the clipboard still reads from a file outside the
// folder just saved, that the save did not write (a medium only an undone or redone step plays, or one
// cleared from the session that the clipboard still plays): written into the folder's "Audio Files" as the
// save writes any medium, and read from there, so that the folder it came from, the file it was imported
// from and the session's temporary keeping can go. The document need not name it. Audio that cannot be
// kept so is told in `missing`, as the session's own media are: it goes with the folder it lies in.
void keep_the_rest(const Engine& engine, const fs::path& folder, Moved& moved,
                   std::vector<model::source::SourcePool::Entry>& replaced, std::uint64_t& written,
                   std::vector<std::string>& missing, Known& known, Known::Readers& readers) {
  const fs::path audio_folder = folder / kAudioFolder;
  std::set<const SourceAudio*> looked;
  std::optional<fs::path> resolved;  // the folder as the system resolves it
  if (auto f = platform::canonical(folder.empty() ? fs::path(".") : folder)) resolved = std::move(*f);
  MediaWrites writes(audio_folder);
  // The audio saved into "Audio Files", read from there once the batch is published.
  std::vector<std::pair<model::source::SourcePool::Entry, Chosen>> waiting;
  bool audio_folder_made = false;
  const auto keep = [&](const SourceAudio& audio,
                        const std::string& base) -> std::expected<Chosen, std::string> {
    const fs::path file(audio.file_path());
    if (auto st = audio.check(); !st) return std::unexpected(st.error().message());
    auto media = MediaBytes::of(audio);
    if (!media) return std::unexpected(media.error().text());
    if (!audio_folder_made) {
      if (auto linked = linked_audio_folder(audio_folder)) return std::unexpected(linked->text());
      if (auto st = platform::create_dirs(audio_folder); !st)
        return std::unexpected(os_fail(audio_folder, st.error()).text());
      audio_folder_made = true;
    }
    // A copy of the keeping that holds exactly the bytes a save writes is copied as it is: the session
    // goes on reading it until the copy is read in its place.
    std::optional<Kept> kept;
    if (auto fingerprint = stored_form(file.native()))
      kept = Kept{.file = file, .fingerprint = *fingerprint, .link = false};
    auto chosen = writes.write(sanitize_name(base), *media, kept, known);
    if (!chosen) return std::unexpected(chosen.error().text());
    if (chosen->unreadable) return std::unexpected(std::move(*chosen->unreadable));
    return std::move(*chosen);
  };
  // A medium of the session's own that the save found gone or changed is told once.
  const auto lost = [&](std::string why) {
    if (std::ranges::find(missing, why) == missing.end()) missing.push_back(std::move(why));
  };
  const auto take = [&](const model::source::SourcePool::Entry& audio, const std::string* name) {
    if (!audio || audio->in_memory() || moved.contains(audio.get()) || !looked.insert(audio.get()).second)
      return;
    const fs::path file(audio->file_path());
    if (within(resolved, file)) return;
    const std::string base = name ? *name : file_stem_text(file).value_or(std::string("audio"));
    auto chosen = keep(*audio, base);
    if (!chosen) return lost(std::move(chosen.error()));
    if (chosen->written) ++written;
    waiting.emplace_back(audio, std::move(*chosen));
  };
  for (const auto& [id, audio] : engine.session().pool.entries()) {
    if (!audio || looked.contains(audio.get())) continue;
    const auto* source = engine.session().source(id);
    take(audio, source ? &source->name : nullptr);
  }
  auto& history = engine.history_index();
  history.update(engine);
  for (const auto& held : history.held())
    if (!looked.contains(held.audio.get())) take(held.audio, *held.name ? &**held.name : nullptr);
  for (const auto& copied : engine.clipboard().sources) take(copied.audio, nullptr);
  // Files whose bytes cannot be put on the disk are not named, nor read in place of the ones that hold
  // them: the audio stays where it was, told as not kept.
  if (auto st = writes.publish(); !st) {
    for (const auto& [audio, chosen] : waiting) {
      if (!chosen.staged) continue;
      if (chosen.written) --written;
      missing.push_back(fmt::format("{}: {}", audio->file_path(), st.error().text()));
    }
    std::erase_if(waiting, [](const auto& w) { return w.second.staged.has_value(); });
  }
  const fs::path read_from = absolute_or_as_is(audio_folder);
  for (auto& [audio, chosen] : waiting) {
    writes.resolve(chosen);
    const Saved saved{model::SourceId{}, fmt::format("{}/{}", read_from.native(), chosen.name),
                      chosen.fingerprint, std::nullopt, std::move(chosen.reader)};
    auto now = saved_reader(saved, *audio, readers);
    if (!now) {
      lost(fmt::format("{}: {}", saved.file, platform::changed_error().message));
      continue;
    }
    if (now.get() != audio.get()) moved.emplace(audio.get(), std::move(now));
    replaced.push_back(audio);
  }
}

void tell_missing(Engine& engine, const std::vector<std::string>& missing) {
  for (const auto& entry : missing) engine.message(fmt::format("missing media: {}", entry));
}

}  // namespace

IoResult<SaveReport> save_reporting(Engine& engine, const fs::path& path) {
  auto written = write_reporting(engine.session(), path, true, &engine);
  if (!written) return std::unexpected(written.error());
  // From now on the session reads what it saved: the folder it came from, the files it was imported from
  // and the process's scratch copies can go. The samples are the same, so every step of the history and
  // the clipboard take the saved files too.
  Moved moved;
  std::vector<model::source::SourcePool::Entry> replaced;  // alive while their addresses are keys
  // A medium linked from the session's keeping loses its name there before the saved file is opened, so
  // that the reader takes the status that moves with it (a change the program made itself) as the file's:
  // nothing is read again to tell it from a change on disk. All go first, so that at most the first open
  // waits for the clock to pass the new change time.
  for (const auto& saved : written->saved)
    if (saved.linked_from) drop_scratch_name(*saved.linked_from);
  Known::Readers& readers = written->readers;
  for (const auto& saved : written->saved)
    if (auto old = engine.session().pool.get(saved.id)) {
      if (auto now = saved_reader(saved, *old, readers)) {
        if (now == old) continue;
        moved.emplace(old.get(), std::move(now));
        replaced.push_back(std::move(old));
      } else if (saved.linked_from) {
        // The session goes on reading its copy: under its own name, as it was.
        (void)::link(saved.file.c_str(), saved.linked_from->c_str());
      }
    }
  engine.take_session(std::move(written->written.session));
  std::uint64_t files_written = written->written.files_written;
  Known known(readers);
  keep_the_rest(engine, written->written.path.parent_path(), moved, replaced, files_written, written->missing,
                known, readers);
  rehome_audio(engine, moved);
  engine.path() = fs::path(base::utf8_lossy(written->written.path.string()));
  engine.mark_clean();
  tell_missing(engine, written->missing);
  return SaveReport{.files_written = files_written, .missing = std::move(written->missing)};
}

IoResult<SaveReport> save_copy_reporting(Engine& engine, const fs::path& path) {
  auto written = write_reporting(engine.session(), path, false, &engine);
  if (!written) return std::unexpected(written.error());
  tell_missing(engine, written->missing);
  return SaveReport{.files_written = written->written.files_written, .missing = std::move(written->missing)};
}

IoResult<std::uint64_t> save_session(Engine& engine, const fs::path& path) {
  auto saved = save_reporting(engine, path);
  if (!saved) return std::unexpected(saved.error());
  return saved->files_written;
}

IoResult<std::uint64_t> save_session_copy(const Engine& engine, const fs::path& path) {
  auto written = write_session(engine.session(), path);
  if (!written) return std::unexpected(written.error());
  return written->files_written;
}

bool replaces(const Engine& engine, std::string_view id, const fs::path& path) {
  std::error_code ec;
  const bool file_there = fs::exists(fs::symlink_status(path, ec)) && !ec;
  if (id == "session.save" || id == "session.save_as" || id == "session.save_copy")
    return file_there && (!engine.path().has_value() || !same_path(*engine.path(), path));
  if (id == "session.save_template" || id == "file.export_selected_tracks_as_session") return file_there;
  return false;
}

}  // namespace halvorin::engine::io
