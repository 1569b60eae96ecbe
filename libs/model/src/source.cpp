/*
 * Gives one handle, SourceAudio, to audio that is either held whole in memory or left in a file
 * and read on demand. Copies of a file-backed handle share one File, which counts reads and
 * failures and lets simultaneous users share one decode. A read that fails passes through
 * File::failed, which stores a message naming the path before the error goes back to the caller.
 * ReadWatch notes those counters for the entries of a SourcePool and later tells whether reading
 * went wrong in between. The codecs at the end save and load the descriptions of sources, not
 * their samples.
 */
#include <halvorin/model/source.hpp>

#include <halvorin/platform/fingerprint.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>

namespace halvorin::model::source {

namespace {
// The increment comes before the return, so the first key is 1. The counter is atomic, so handles
// built on different threads still get different keys.
std::uint64_t next_key() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// A read that met a file no longer the one opened (written over, replaced or cut short): the session's
// audio is what was opened, and only opening it again takes the new content.
bool changed_on_disk(const audio_io::AudioError& e) {
  // The two platform errors are recognised by their exact text, so a detail with anything added to
  // it would count as an ordinary read error.
  if (e.kind() != audio_io::AudioError::Kind::Read) return false;
  return e.detail() == platform::changed_error().message || e.detail() == platform::shrank_error().message;
}
}  // namespace

// The file of audio left on the disk, with what its readers share: the whole decode while anyone holds it,
// and the failures.
struct SourceAudio::File {
  File(audio_io::PcmFile f, std::string p) : pcm(std::move(f)), path(std::move(p)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    // A forked child inherits this object but has another process id, so its copy going away
    // leaves the file to the parent.
    if (owner != 0 && owner == ::getpid()) ::unlink(path.c_str());
  }
  audio_io::PcmFile pcm;
  std::string path;
  pid_t owner = 0;  // the process that removes the file with the last holder; 0 when it is not ours
  // Held just to keep its target alive. Being set is also what file_part() takes as the mark of a
  // part.
  std::shared_ptr<const void> keeper;  // of a part of a shared file (`within`)
  // Guards whole and last_failure. The two counters are atomic and are read without it.
  std::mutex mutex;
  // Weak, so the decoded samples are freed when the last caller lets go of them; a later load()
  // decodes again.
  std::weak_ptr<const audio_io::AudioBuffer> whole;
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> reads{0};
  std::string last_failure;

  // Takes the mutex itself, so a caller must not hold it. The text is stored before the count
  // rises, both under the lock, so whoever sees the new count and then asks for last_failure()
  // gets this message or a later one.
  audio_io::AudioError failed(const audio_io::AudioError& e) {
    auto named = audio_io::AudioError::read(
        changed_on_disk(e) ? fmt::format("{}: changed on disk since the session was opened", path)
                           : fmt::format("{}: {}", path, e.message()));
    std::lock_guard lock(mutex);
    last_failure = named.message();
    failures.fetch_add(1, std::memory_order_relaxed);
    return named;
  }
};

// The buffer is moved into memory_, so the sizes are read from there and not from the emptied
// parameter.
SourceAudio::SourceAudio(audio_io::AudioBuffer b)
    : memory_(std::make_shared<const audio_io::AudioBuffer>(std::move(b))),
      frames_(memory_->frames()),
      channels_(memory_->channels.size()),
      sample_rate_(memory_->sample_rate),
      key_(next_key()) {}

// The sizes are taken from the file first, because the body then moves it into File.
SourceAudio::SourceAudio(audio_io::PcmFile file, std::string path)
    : frames_(file.frames()), channels_(file.channels()), sample_rate_(file.sample_rate()), key_(next_key()) {
  file_ = std::make_shared<File>(std::move(file), std::move(path));
}

// The copy shares the samples or the File and keeps the key, since it stands for the same audio.
// Peaks are not carried over; the copy builds its own when asked.
SourceAudio::SourceAudio(const SourceAudio& other)
    : memory_(other.memory_),
      file_(other.file_),
      frames_(other.frames_),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_),
      key_(other.key_) {}

SourceAudio& SourceAudio::operator=(const SourceAudio& other) {
  if (this != &other) {
    memory_ = other.memory_;
    file_ = other.file_;
    frames_ = other.frames_;
    channels_ = other.channels_;
    sample_rate_ = other.sample_rate_;
    key_ = other.key_;
    // A used once_flag cannot be reset, so a fresh Overview is needed; with the old one peaks()
    // would go on returning those of the previous audio. References obtained from peaks() earlier
    // end here.
    overview_ = std::make_unique<Overview>();
  }
  return *this;
}

SourceAudio::~SourceAudio() = default;

SourceAudio SourceAudio::make(audio_io::AudioBuffer buffer) {
  return SourceAudio(std::move(buffer));
}

std::shared_ptr<const SourceAudio> SourceAudio::shared(audio_io::AudioBuffer buffer) {
  return std::make_shared<const SourceAudio>(std::move(buffer));
}

std::shared_ptr<const SourceAudio> SourceAudio::shared(audio_io::PcmFile file, std::string path) {
  return std::make_shared<const SourceAudio>(std::move(file), std::move(path));
}

std::shared_ptr<const SourceAudio> SourceAudio::owning(audio_io::PcmFile file, std::string path) {
  auto audio = std::make_shared<SourceAudio>(std::move(file), std::move(path));
  // Set before the handle is given out. The file is then removed when the last handle sharing this
  // File goes, and in this process alone.
  audio->file_->owner = ::getpid();
  return audio;
}

std::shared_ptr<const SourceAudio> SourceAudio::within(audio_io::PcmFile file, std::string path,
                                                       std::shared_ptr<const void> keeper) {
  auto audio = std::make_shared<SourceAudio>(std::move(file), std::move(path));
  audio->file_->keeper = std::move(keeper);
  return audio;
}

// Empty for audio in memory and also for a file that was not opened through within().
std::optional<SourceAudio::FilePart> SourceAudio::file_part() const noexcept {
  if (!file_ || !file_->keeper) return std::nullopt;
  const auto& read = file_->pcm.file();
  return FilePart{.offset = read.offset(), .size = read.size()};
}

// Compares each channel's length with frames_: with 480 frames, channels of 480 and 470 samples
// give false. Audio in a file counts as even without being looked at.
bool SourceAudio::even() const noexcept {
  if (!memory_) return true;
  for (const auto& ch : memory_->channels)
    if (ch.size() != frames_) return false;
  return true;
}

audio_io::Result<std::shared_ptr<const audio_io::AudioBuffer>> SourceAudio::load() const {
  if (memory_) return memory_;
  std::unique_lock lock(file_->mutex);
  // A decode that someone still holds is handed out again, without touching the file or the read
  // count.
  if (auto held = file_->whole.lock()) return held;
  // Decoded under the lock: two commands asking at once share one decode rather than holding two.
  file_->reads.fetch_add(1, std::memory_order_relaxed);
  auto decoded = file_->pcm.decode();
  // The check follows the decode, so samples are kept only if the file still passes once all of
  // them have been taken. Otherwise its error replaces the result and whole stays unset.
  if (decoded) {
    if (auto st = file_->pcm.check(); !st) decoded = std::unexpected(st.error());
  }
  if (!decoded) {
    // failed() locks the same mutex, which is not recursive; calling it with the lock held would
    // deadlock.
    lock.unlock();
    return std::unexpected(file_->failed(decoded.error()));
  }
  auto whole = std::make_shared<const audio_io::AudioBuffer>(std::move(*decoded));
  file_->whole = whole;
  return whole;
}

// The range is not checked for audio in memory: start + n must lie within each channel. raw is
// working space for the file path and is left alone otherwise.
audio_io::Status SourceAudio::read(std::uint64_t start, std::uint64_t n, float* const* out,
                                   std::vector<std::uint8_t>& raw) const {
  if (memory_) {
    for (std::size_t c = 0; c < channels_; ++c) std::copy_n(memory_->channels[c].data() + start, n, out[c]);
    return {};
  }
  // Counted before the attempt, so a read that fails is counted too.
  file_->reads.fetch_add(1, std::memory_order_relaxed);
  if (auto st = file_->pcm.read(start, n, out, raw); !st) return std::unexpected(file_->failed(st.error()));
  return {};
}

audio_io::Status SourceAudio::read_stored(std::uint64_t start, std::uint64_t n,
                                          std::vector<std::uint8_t>& raw) const {
  // One sample per channel per frame: 100 frames of 2 channels at 3 bytes take 600 bytes.
  if (file_) raw.resize(n * file_->pcm.info().channels * file_->pcm.coding().bytes_per_sample);
  return read_stored(start, n, std::span<std::uint8_t>(raw));
}

audio_io::Status SourceAudio::read_stored(std::uint64_t start, std::uint64_t n,
                                          std::span<std::uint8_t> raw) const {
  // This refusal is not recorded as a failure, as there is no File to record it in.
  if (!file_) return std::unexpected(audio_io::AudioError::read("audio held in memory has no stored bytes"));
  file_->reads.fetch_add(1, std::memory_order_relaxed);
  if (auto st = file_->pcm.read_stored(start, n, raw); !st) return std::unexpected(file_->failed(st.error()));
  return {};
}

// For audio in memory nothing is written to out.
void SourceAudio::convert_stored(std::span<const std::uint8_t> raw, std::uint64_t at, std::uint64_t n,
                                 float* const* out) const noexcept {
  if (file_) file_->pcm.convert_stored(raw, at, n, out);
}

const audio_io::PcmCoding* SourceAudio::stored_coding() const noexcept {
  return file_ ? &file_->pcm.coding() : nullptr;
}

std::uint64_t SourceAudio::reads() const noexcept {
  return file_ ? file_->reads.load(std::memory_order_relaxed) : 0;
}

// The view points into the shared File, so it must not outlive the last handle to it.
std::string_view SourceAudio::file_path() const noexcept {
  return file_ ? std::string_view(file_->path) : std::string_view();
}

// Counts as a failure just as failed() does, but stores the text as given, without adding the
// path.
void SourceAudio::note_failure(std::string text) const {
  if (!file_) return;
  std::lock_guard lock(file_->mutex);
  file_->last_failure = std::move(text);
  file_->failures.fetch_add(1, std::memory_order_relaxed);
}

audio_io::Status SourceAudio::read_checked(std::uint64_t start, std::uint64_t n, float* const* out,
                                           std::vector<std::uint8_t>& raw) const {
  if (!file_) return read(start, n, out, raw);
  file_->reads.fetch_add(1, std::memory_order_relaxed);
  if (auto st = file_->pcm.read_checked(start, n, out, raw); !st)
    return std::unexpected(file_->failed(st.error()));
  return {};
}

// A failed check raises the failure count but not the read count.
audio_io::Status SourceAudio::check() const {
  if (!file_) return {};
  if (auto st = file_->pcm.check(); !st) return std::unexpected(file_->failed(st.error()));
  return {};
}

// Audio in memory gives success with no value, which callers must tell apart from an error.
audio_io::Result<std::optional<platform::Vouch>> SourceAudio::fingerprint() const {
  if (!file_) return std::nullopt;
  auto vouch = file_->pcm.file().fingerprint();
  if (!vouch) return std::unexpected(file_->failed(audio_io::read_error(vouch.error())));
  return *vouch;
}

std::uint64_t SourceAudio::failures() const noexcept {
  return file_ ? file_->failures.load(std::memory_order_relaxed) : 0;
}

// Returned as a copy made under the lock, since another thread may replace the text at once.
std::string SourceAudio::last_failure() const {
  if (!file_) return {};
  std::lock_guard lock(file_->mutex);
  return file_->last_failure;
}

const std::vector<audio_io::peaks::Peaks>& SourceAudio::peaks() const {
  // Runs once per handle, and other threads wait for it. A failed load() also counts as the one
  // run, so the list then stays empty for this handle.
  std::call_once(overview_->built, [this] {
    // Audio that cannot be read has no overview.
    auto whole = load();
    if (!whole) return;
    overview_->peaks.reserve((*whole)->channels.size());
    for (const auto& ch : (*whole)->channels) overview_->peaks.push_back(audio_io::peaks::Peaks::build(ch));
  });
  return overview_->peaks;
}

SourcePool::Entry SourcePool::get(SourceId id) const {
  const auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void SourcePool::insert(SourceId id, Entry audio) {
  // New sources take ids above every other: they go at the end without a search from the root.
  if (map_.empty() || map_.rbegin()->first < id) {
    map_.emplace_hint(map_.end(), id, std::move(audio));
    return;
  }
  map_.insert_or_assign(id, std::move(audio));
}

SourcePool::Entry SourcePool::remove(SourceId id) {
  const auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // Moved out before the erase destroys the node, so the caller receives the pool's hold on the
  // audio.
  Entry e = std::move(it->second);
  map_.erase(it);
  return e;
}

ReadWatch::ReadWatch(const SourcePool& pool) {
  for (const auto& [id, audio] : pool.entries())
    if (audio && !audio->in_memory()) counts_.push_back({audio, audio->failures(), audio->reads()});
}

// Recorded failures come first, as they need no access to the file. Then each source read since
// the start is checked, which can find a changed file even though every read succeeded; sources
// not read are left unchecked.
std::optional<std::string> ReadWatch::failure() const {
  for (const auto& c : counts_)
    if (c.audio->failures() != c.failures) return c.audio->last_failure();
  for (const auto& c : counts_)
    if (c.audio->reads() != c.reads)
      if (auto st = c.audio->check(); !st) return st.error().message();
  return std::nullopt;
}

}  // namespace halvorin::model::source

namespace halvorin::json {

using model::source::Source;
using model::source::VideoSource;

void Codec<Source>::write(Out& o, const Source& s) {
  o.begin_object();
  o.field("id", s.id);
  o.field("name", s.name);
  o.field("path", s.path);
  o.field("channels", s.channels);
  o.field("frames", s.frames);
  o.field("sample_rate", s.sample_rate);
  o.field("format", s.format);
  o.field("time_reference", s.time_reference);
  o.field("unsaved", s.unsaved);
  // The key is left out when there is no fingerprint, and reading accepts its absence.
  if (s.fingerprint) o.field("fingerprint", platform::vouch_text(*s.fingerprint));
  o.end_object();
}

Status Codec<Source>::read(const Node& n, Source& out) {
  Source s;
  // One that is not a fingerprint of this program's, of whatever type, is as none: the file is then judged
  // as one without it, and the next save writes one.
  const auto fingerprint = [&s](const Node& v) -> Status {
    if (v.kind() == Kind::String) s.fingerprint = platform::parse_vouch(v.str());
    return {};
  };
  auto st = Record(n, "Source")
                .req("id", s.id)
                .req("name", s.name)
                .req("path", s.path)
                .req("channels", s.channels)
                .req("frames", s.frames)
                .req("sample_rate", s.sample_rate)
                .req("format", s.format)
                .opt("time_reference", s.time_reference)
                .opt("unsaved", s.unsaved)
                .custom("fingerprint", Record::Presence::Defaulted, fingerprint)
                .finish();
  // Filled in a local first, so a failed read leaves out as it was.
  if (st) out = std::move(s);
  return st;
}

void Codec<VideoSource>::write(Out& o, const VideoSource& v) {
  o.begin_object();
  o.field("id", v.id);
  o.field("name", v.name);
  o.field("path", v.path);
  o.field("width", v.width);
  o.field("height", v.height);
  o.field("frame_rate", v.frame_rate);
  o.field("duration", v.duration);
  o.field("codec", v.codec);
  o.end_object();
}

// Only id, name and path must be present. A negative or non-finite frame_rate or duration is
// accepted here and set to 0 by Session::sanitize().
Status Codec<VideoSource>::read(const Node& n, VideoSource& out) {
  VideoSource v;
  auto st = Record(n, "VideoSource")
                .req("id", v.id)
                .req("name", v.name)
                .req("path", v.path)
                .opt("width", v.width)
                .opt("height", v.height)
                .opt("frame_rate", v.frame_rate)
                .opt("duration", v.duration)
                .opt("codec", v.codec)
                .finish();
  if (st) out = std::move(v);
  return st;
}

}  // namespace halvorin::json
