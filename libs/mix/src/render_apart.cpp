#include "render_apart.hpp"

#include "wire.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/base/log.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/external_id.hpp>
#include <halvorin/mix/isolation.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/mix/workers.hpp>
#include <halvorin/platform/isolated.hpp>
#include <halvorin/platform/reading.hpp>
#include <halvorin/vst3_host/host.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorin::mix::apart {

namespace {

using model::session::Session;
using wire::Reader;
using wire::Writer;

// ---- what both processes share ---------------------------------------------------------------------------

// The descriptors the child gets after the helper's pipes: the request, then the page.
constexpr int kRequestFd = platform::kHelperOut + 1;
constexpr int kPageFd = platform::kHelperOut + 2;

// One word per thread of the child: 0 while it runs none of the plug-ins' code, else when it entered the
// call (milliseconds of the system's steady clock, the same in both processes) and which plug-in it is
// (its place in the request's list, plus 1). `crashed` holds the word of the thread that met a fatal
// signal.
constexpr std::size_t kSlots = 511;
struct Page {
  std::atomic<std::uint64_t> crashed;
  std::array<std::atomic<std::uint64_t>, kSlots> calls;
};
static_assert(sizeof(Page) <= 4096 && std::atomic<std::uint64_t>::is_always_lock_free);
constexpr std::size_t kPageBytes = 4096;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

constexpr std::uint32_t kMagic = 0x31415248;  // "HRA1"

// The child's messages: a run of frames, a note for the user, a line for the log, how the files of the
// sources fared, a fault recorded there (a bundle it could not scan), the end, that it could not render at
// all (the parent then renders itself), or that it ran out of memory (the parent's command then fails as it
// would had it run out itself).
constexpr char kChunk = 'C';
constexpr char kNote = 'N';
constexpr char kLog = 'L';
constexpr char kReads = 'R';
constexpr char kFault = 'F';
constexpr char kEnd = 'E';
constexpr char kCannot = 'X';
constexpr char kNoMemory = 'M';

// Frames per run sent back: large enough that a message costs little, small enough that the parent's
// followers start early.
constexpr std::size_t kRunFrames = std::size_t{1} << 16;
// The chunk's header in front of its floats, 8 bytes per field so that the floats are aligned.
constexpr std::size_t kChunkHeader = 32;
// The longest message the child sends: a full run of the most channels, with room to spare. A longer
// length is a fault of the child's, not a size to allocate.
constexpr std::size_t kMaxMessage =
    kChunkHeader + kMaxChannels * kRunFrames * sizeof(float) + (std::size_t{1} << 16);

// The external plug-ins the session may make, each once, in track order.
std::vector<std::string> external_ids(const Session& session) {
  std::vector<std::string> ids;
  const auto add = [&](std::string_view id) {
    if (dsp::external::is_clap_or_vst3(id) && std::ranges::find(ids, id) == ids.end()) ids.emplace_back(id);
  };
  for (const auto& tc : session.tracks) {
    for (const auto& ins : tc->mixer.inserts)
      if (ins) add(ins->plugin);
    if (tc->instrument) add(tc->instrument->plugin);
  }
  return ids;
}

// The pool entries a render may read: the sources of clips and the samples of instruments.
std::vector<model::SourceId> sources_read(const Session& session) {
  std::vector<model::SourceId> ids;
  const auto add = [&](model::SourceId id) {
    if (session.pool.contains(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  };
  for (const auto* clip : session.all_clips())
    if (const auto* audio = clip->content.audio()) add(audio->source);
  for (const auto& tc : session.tracks)
    if (tc->instrument && tc->instrument->sample) add(*tc->instrument->sample);
  return ids;
}

// ---- the parent's side -----------------------------------------------------------------------------------

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class Mapping {
 public:
  Mapping(void* at, std::size_t size) : at_(at == MAP_FAILED ? nullptr : at), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (at_) ::munmap(at_, size_);
  }
  void* get() const { return at_; }

 private:
  void* at_;
  std::size_t size_;
};

// Writes the request into `fd` (a memory file the child maps): the call, the session's document, the
// plug-ins' list and the audio of the sources (a file's name, or the samples held in memory).
bool write_request(int fd, const Session& session, const Call& call, const std::vector<std::string>& ids) {
  auto text = session.to_json();
  if (!text) return false;
  Writer w;
  w.put(kMagic);
  w.put(call.kind);
  w.put(call.start);
  w.put(call.end);
  w.put(static_cast<std::uint64_t>(call.block_size));
  w.put(call.bus);
  w.put(static_cast<std::uint8_t>(base::log::enabled() ? 1 : 0));
  w.put(static_cast<std::uint32_t>(text->size()));
  std::string head = w.body();
  head += *text;
  Writer list;
  list.put(static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) list.text(id);
  const auto sources = sources_read(session);
  list.put(static_cast<std::uint32_t>(sources.size()));
  head += list.body();
  if (!wire::write_all(fd, head)) return false;
  for (const auto id : sources) {
    const auto audio = session.pool.get(id);
    Writer s;
    s.put(id.value);
    if (const auto* memory = audio->in_memory()) {
      s.put(static_cast<std::uint8_t>(0));
      s.put(memory->sample_rate);
      s.put(static_cast<std::uint32_t>(memory->channels.size()));
      if (!wire::write_all(fd, s.body())) return false;
      for (const auto& ch : memory->channels) {
        const auto n = static_cast<std::uint64_t>(ch.size());
        if (!wire::write_all(fd, std::string_view(reinterpret_cast<const char*>(&n), sizeof n)) ||
            !wire::write_all(
                fd, std::string_view(reinterpret_cast<const char*>(ch.data()), ch.size() * sizeof(float))))
          return false;
      }
    } else {
      // Audio in a part of a shared file is read from that part: its offset and size follow the name.
      const auto part = audio->file_part();
      s.put(static_cast<std::uint8_t>(part ? 2 : 1));
      s.text(audio->file_path());
      if (part) {
        s.put(part->offset);
        s.put(part->size);
      }
      if (!wire::write_all(fd, s.body())) return false;
    }
  }
  return true;
}

// Hands frames [from, frames) of silence to `sink`.
void silence(const Sink& sink, std::size_t channels, std::size_t from, std::size_t frames) {
  if (from >= frames) return;
  const std::vector<float> zeros(std::min(kRunFrames, frames - from), 0.0f);
  std::array<const float*, kMaxChannels> at{};
  at.fill(zeros.data());
  while (from < frames) {
    const std::size_t n = std::min(zeros.size(), frames - from);
    sink(std::span<const float* const>(at.data(), channels), from, n);
    from += n;
  }
}

// Reads the child's messages until its end, a crash or a hang; hands the frames on.
class Receiver {
 public:
  Receiver(platform::Helper& helper, const Page& page, const Session& session, std::vector<std::string> ids,
           std::size_t channels, std::size_t frames, const Sink& sink)
      : helper_(helper),
        page_(page),
        session_(session),
        ids_(std::move(ids)),
        channels_(channels),
        frames_(frames),
        sink_(sink),
        timeout_(plugin_call_timeout()) {}

  // False when the child could not render (nothing was handed on).
  bool run() {
    for (;;) {
      if (!next()) break;
      const char kind = body_.empty() ? '\0' : body_.front();
      if (kind == kEnd) {
        if (got_ != frames_) unreadable();
        break;
      }
      if (kind == kCannot && got_ == 0) return false;
      if (kind == kNoMemory) throw std::bad_alloc();
      if (!take(kind)) {
        unreadable();
        break;
      }
    }
    silence_rest();
    return true;
  }

 private:
  // The next message into `body_`; false when the child failed (the fault is recorded).
  bool next() {
    std::uint32_t size = 0;
    if (!receive(reinterpret_cast<char*>(&size), sizeof size)) return false;
    if (size > kMaxMessage) {
      unreadable();
      return false;
    }
    // Whole 8-byte words, so that a chunk's floats are aligned.
    words_.resize((size + 7) / 8 + 1);
    body_ = std::string_view(reinterpret_cast<const char*>(words_.data()), size);
    return receive(reinterpret_cast<char*>(words_.data()), size);
  }

  bool receive(char* data, std::size_t size) {
    std::size_t done = 0;
    for (;;) {
      const auto got = helper_.receive_more(data, size, done,
                                            std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      if (got == platform::Helper::Got::Done) {
        if (std::chrono::steady_clock::now() - checked_ > std::chrono::milliseconds(50) && hung())
          return false;
        return true;
      }
      if (got == platform::Helper::Got::Ended) {
        crashed();
        return false;
      }
      if (hung()) return false;
    }
  }

  // Whether a call into a plug-in has outlasted the time-out; then the child is ended and the fault kept.
  bool hung() {
    checked_ = std::chrono::steady_clock::now();
    const std::uint64_t now = now_ms();
    const auto limit = static_cast<std::uint64_t>(timeout_.count());
    for (const auto& slot : page_.calls) {
      const std::uint64_t v = slot.load(std::memory_order_acquire);
      if (v == 0) continue;
      const std::uint64_t since = v >> 16;
      if (now > since && now - since > limit) {
        (void)helper_.finish(true);
        fault(v, true,
              fmt::format("no answer within {:g} s", static_cast<double>(timeout_.count()) / 1000.0));
        return true;
      }
      // The server's input has ended while this call goes on: the render is not waited for.
      if (dsp::external::input_end_stops(
              std::chrono::steady_clock::time_point(std::chrono::milliseconds(since)))) {
        (void)helper_.finish(true);
        fault(v, false, "the input ended", true);
        return true;
      }
    }
    return false;
  }

  void crashed() {
    const std::string ended = helper_.finish(false);
    std::uint64_t v = page_.crashed.load(std::memory_order_acquire);
    for (std::size_t i = 0; v == 0 && i < kSlots; ++i) v = page_.calls[i].load(std::memory_order_acquire);
    // Outside every call into a plug-in the child's death is the render's own failure: no plug-in is
    // blamed for it, and the command fails rather than going on with silence.
    if (v == 0)
      throw std::runtime_error(fmt::format("the process rendering the external plug-ins ended: {}", ended));
    fault(v, false, ended);
  }

  // Keeps the fault of the plug-in the word `v` names (the first of the render's when none).
  void fault(std::uint64_t v, bool hung, std::string detail, bool stopped = false) {
    const std::size_t index = v == 0 ? 0 : static_cast<std::size_t>((v & 0xFFFF) - 1);
    const std::string id = index < ids_.size() ? ids_[index] : (ids_.empty() ? std::string() : ids_.front());
    dsp::external::record_plugin_fault({id, hung, std::move(detail), stopped});
    failed_ = true;
  }

  void unreadable() {
    if (failed_) return;
    (void)helper_.finish(true);
    fault(0, false, "its render apart gave an answer that cannot be read");
  }

  bool take(char kind) {
    if (kind == kChunk) return chunk();
    Reader r(body_.substr(1));
    if (kind == kNote) {
      dsp::external::record_plugin_notice(std::string(r.text()));
      return r.ok();
    }
    if (kind == kLog) {
      const auto level = r.get<base::log::Level>();
      const auto target = r.text();
      const auto message = r.text();
      if (r.ok()) base::log::write(level, target, message);
      return r.ok();
    }
    if (kind == kFault) {
      dsp::external::PluginFault fault;
      fault.plugin = r.text();
      fault.hung = r.get<std::uint8_t>() != 0;
      fault.detail = r.text();
      fault.stopped = r.get<std::uint8_t>() != 0;
      if (r.ok()) dsp::external::record_plugin_fault(std::move(fault));
      return r.ok();
    }
    if (kind == kReads) {
      const model::SourceId id{r.get<std::uint64_t>()};
      const auto reads = r.get<std::uint64_t>();
      const auto failures = r.get<std::uint64_t>();
      const auto text = r.text();
      if (!r.ok()) return false;
      const auto audio = session_.pool.get(id);
      if (!audio) return true;
      if (failures > 0) audio->note_failure(std::string(text));
      // The child opened the file by its name: whether that name still gives the file this process
      // opened is asked here, as a read here would.
      if (reads > 0) (void)audio->check();
      return true;
    }
    return false;
  }

  bool chunk() {
    if (body_.size() < kChunkHeader) return false;
    std::uint64_t from = 0;
    std::uint64_t n = 0;
    std::uint64_t count = 0;
    std::memcpy(&from, body_.data() + 8, 8);
    std::memcpy(&n, body_.data() + 16, 8);
    std::memcpy(&count, body_.data() + 24, 8);
    if (from != got_ || count != channels_ || n > frames_ - got_ ||
        (body_.size() - kChunkHeader) / sizeof(float) / std::max<std::uint64_t>(count, 1) < n)
      return false;
    const auto* floats = reinterpret_cast<const float*>(body_.data() + kChunkHeader);
    std::array<const float*, kMaxChannels> at{};
    for (std::size_t c = 0; c < channels_; ++c) at[c] = floats + c * n;
    sink_(std::span<const float* const>(at.data(), channels_), got_, static_cast<std::size_t>(n));
    got_ += static_cast<std::size_t>(n);
    return true;
  }

  // After a fault the rest of the result is silence, as a plug-in that failed in its helper leaves it.
  void silence_rest() {
    silence(sink_, channels_, got_, frames_);
    got_ = frames_;
  }

  platform::Helper& helper_;
  const Page& page_;
  const Session& session_;
  std::vector<std::string> ids_;
  std::size_t channels_;
  std::size_t frames_;
  const Sink& sink_;
  std::chrono::milliseconds timeout_;
  std::vector<std::uint64_t> words_;
  std::string_view body_;
  std::size_t got_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point checked_ = std::chrono::steady_clock::now();
};

// ---- the child's side ------------------------------------------------------------------------------------

Page* g_page = nullptr;
std::vector<std::string>* g_ids = nullptr;
std::atomic<std::size_t> g_next_slot{0};
thread_local std::size_t t_slot = kSlots;
thread_local bool t_making = false;

std::atomic<std::uint64_t>& my_slot() {
  if (t_slot == kSlots) t_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return g_page->calls[t_slot];
}

// Marks this thread as inside plug-in `index` while it lives.
class InPlugin {
 public:
  explicit InPlugin(std::uint16_t index) : slot_(my_slot()), before_(slot_.load(std::memory_order_relaxed)) {
    slot_.store((now_ms() << 16) | (std::uint64_t{index} + 1), std::memory_order_release);
  }
  InPlugin(const InPlugin&) = delete;
  InPlugin& operator=(const InPlugin&) = delete;
  ~InPlugin() { slot_.store(before_, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t>& slot_;
  std::uint64_t before_;
};

// An external plug-in made here whose every call is marked on the page.
class Watched final : public dsp::Plugin {
 public:
  Watched(std::unique_ptr<dsp::Plugin> inner, std::uint16_t index)
      : inner_(std::move(inner)), index_(index) {}
  ~Watched() override {
    const InPlugin in(index_);
    inner_.reset();
  }

  const dsp::PluginInfo& info() const override { return inner_->info(); }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override {
    const InPlugin in(index_);
    inner_->prepare(sample_rate, max_block, channels);
  }
  void reset() override {
    const InPlugin in(index_);
    inner_->reset();
  }
  bool set_param(std::string_view id, float value) override {
    const InPlugin in(index_);
    return inner_->set_param(id, value);
  }
  std::optional<float> param(std::string_view id) const override {
    const InPlugin in(index_);
    return inner_->param(id);
  }
  void process(dsp::Buffers buffers, std::size_t frames) override {
    const InPlugin in(index_);
    inner_->process(buffers, frames);
  }
  void set_transport(const dsp::Transport& transport) override {
    const InPlugin in(index_);
    inner_->set_transport(transport);
  }
  std::size_t latency() const override {
    const InPlugin in(index_);
    return inner_->latency();
  }
  std::size_t tail_samples() const override {
    const InPlugin in(index_);
    return inner_->tail_samples();
  }
  float gain_reduction_db() const override {
    const InPlugin in(index_);
    return inner_->gain_reduction_db();
  }
  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override {
    const InPlugin in(index_);
    inner_->note_on(offset, note, velocity);
  }
  void note_off(std::size_t offset, std::uint8_t note) override {
    const InPlugin in(index_);
    inner_->note_off(offset, note);
  }
  void all_notes_off() override {
    const InPlugin in(index_);
    inner_->all_notes_off();
  }
  bool set_sample(std::shared_ptr<const dsp::SampleSource> sample) override {
    const InPlugin in(index_);
    return inner_->set_sample(std::move(sample));
  }
  std::optional<std::vector<std::uint8_t>> save_state() override {
    const InPlugin in(index_);
    return inner_->save_state();
  }
  bool load_state(std::span<const std::uint8_t> state) override {
    const InPlugin in(index_);
    return inner_->load_state(state);
  }

 private:
  std::unique_ptr<dsp::Plugin> inner_;
  std::uint16_t index_;
};

// A fatal signal names the plug-in its thread was in, then ends the child as the signal would.
extern "C" void on_fatal_signal(int sig) {
  if (g_page != nullptr && t_slot < kSlots) {
    const std::uint64_t v = g_page->calls[t_slot].load(std::memory_order_relaxed);
    if (v != 0) g_page->crashed.store(v, std::memory_order_relaxed);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void catch_fatal_signals() {
  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigemptyset(&action.sa_mask);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
    ::sigaction(sig, &action, nullptr);
}

// Everything the child sends goes through here, one message at a time.
class Outbox {
 public:
  bool send(std::string_view framed) {
    const std::lock_guard hold(mutex_);
    if (broken_) return false;
    if (!wire::write_all(platform::kHelperOut, framed)) broken_ = true;
    return !broken_;
  }
  void note(char kind, std::string text) {
    const std::lock_guard hold(notes_mutex_);
    if (notes_.size() < 200) notes_.emplace_back(1, kind) += text;
  }
  // Sends the notes and log lines gathered so far.
  void flush_notes() {
    std::vector<std::string> taken;
    {
      const std::lock_guard hold(notes_mutex_);
      taken.swap(notes_);
    }
    for (const auto& n : taken) send(Writer::frame(n));
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
};

Outbox& outbox() {
  static Outbox* o = new Outbox();
  return *o;
}

void send_frames(std::span<const float* const> channels, std::size_t from, std::size_t n) {
  outbox().flush_notes();
  std::string message;
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(kRunFrames, n - done);
    const std::size_t body = kChunkHeader + channels.size() * k * sizeof(float);
    message.assign(4 + body, '\0');
    const auto size = static_cast<std::uint32_t>(body);
    std::memcpy(message.data(), &size, 4);
    char* b = message.data() + 4;
    b[0] = kChunk;
    const std::uint64_t head[3] = {from + done, k, channels.size()};
    std::memcpy(b + 8, head, sizeof head);
    for (std::size_t c = 0; c < channels.size(); ++c)
      std::memcpy(b + kChunkHeader + c * k * sizeof(float), channels[c] + done, k * sizeof(float));
    if (!outbox().send(message)) ::_exit(3);  // the parent is gone or gave up
    done += k;
  }
}

[[noreturn]] void cannot(std::string_view why) {
  outbox().send(Writer::frame(std::string(1, kCannot) + std::string(why)));
  ::_exit(0);
}

struct Request {
  Call call;
  bool logging = false;
  std::string_view session;
  std::vector<std::string> ids;
};

void install_log_sink(bool logging) {
  base::log::set_sink([logging](base::log::Level level, std::string_view target, std::string_view message) {
    // What a plug-in's host warns of once the plug-in is made goes to the user (as a helper's notes do);
    // the rest is the parent's log's, when it keeps one.
    const bool host = target.starts_with("halvorin_clap_host") || target.starts_with("halvorin_vst3_host");
    if (host && !t_making && (level == base::log::Level::Warn || level == base::log::Level::Error)) {
      Writer w;
      w.text(message);
      outbox().note(kNote, w.body());
      return;
    }
    if (!logging) return;
    Writer w;
    w.put(level);
    w.text(target);
    w.text(message);
    outbox().note(kLog, w.body());
  });
}

// The pool of the child: the files opened again by name, the samples held in memory copied.
struct ChildSource {
  model::SourceId id;
  model::source::SourcePool::Entry audio;
  std::string failure;  // why the file could not be opened again
};

std::vector<ChildSource> read_sources(Reader& r, Session& session) {
  std::vector<ChildSource> out;
  const auto count = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    ChildSource s{model::SourceId{r.get<std::uint64_t>()}, nullptr, {}};
    const auto kind = r.get<std::uint8_t>();
    if (kind == 0) {
      audio_io::AudioBuffer buffer;
      buffer.sample_rate = r.get<std::uint32_t>();
      const auto channels = r.get<std::uint32_t>();
      if (!r.ok() || channels > 4096) cannot("a source cannot be read");
      buffer.channels.resize(channels);
      for (auto& ch : buffer.channels) {
        const auto n = r.float_count();
        if (!r.ok()) cannot("a source cannot be read");
        ch.resize(n);
        r.floats(ch.data(), n);
      }
      s.audio = model::source::SourceAudio::shared(std::move(buffer));
    } else {
      const std::string path(r.text());
      std::optional<model::source::SourceAudio::FilePart> part;
      if (kind == 2)
        part = model::source::SourceAudio::FilePart{r.get<std::uint64_t>(), r.get<std::uint64_t>()};
      auto file = platform::ReadFile::open(path);
      if (file && part) {
        // The parent goes on adding to the shared file while this reads its part.
        file->grows();
        file = file->part(part->offset, part->size);
      }
      if (!file) {
        s.failure = fmt::format("{}: {}", path, file.error().message);
      } else if (auto pcm = audio_io::PcmFile::open(std::move(*file)); !pcm || !*pcm) {
        s.failure = fmt::format("{}: changed on disk since the session was opened", path);
      } else {
        s.audio = model::source::SourceAudio::shared(std::move(**pcm), path);
      }
    }
    if (s.audio) session.pool.insert(s.id, s.audio);
    out.push_back(std::move(s));
  }
  if (!r.ok()) cannot("the sources cannot be read");
  return out;
}

// How the files fared, for the parent to count as its own reads.
void send_reads(const std::vector<ChildSource>& sources) {
  for (const auto& s : sources) {
    if (s.audio && s.audio->in_memory()) continue;
    std::uint64_t reads = 1;
    std::uint64_t failures = 1;
    std::string text = s.failure;
    if (s.audio) {
      reads = s.audio->reads();
      failures = s.audio->failures();
      text = s.audio->last_failure();
      if (failures == 0 && reads > 0)
        if (auto st = s.audio->check(); !st) {
          failures = 1;
          text = st.error().message();
        }
    }
    if (reads == 0 && failures == 0) continue;
    Writer w;
    w.put(kReads);
    w.put(s.id.value);
    w.put(reads);
    w.put(failures);
    w.text(text);
    outbox().send(w.framed());
  }
}

}  // namespace

bool wanted(const Session& session) {
  if (!external_plugins_isolated()) return false;
  return std::ranges::any_of(session.tracks, [](const auto& t) {
    if (t->instrument && dsp::external::is_clap_or_vst3(t->instrument->plugin)) return true;
    return std::ranges::any_of(t->mixer.inserts,
                               [](const auto& ins) { return ins && dsp::external::is_clap_or_vst3(ins->plugin); });
  });
}

bool render(const Session& session, const Call& call, std::size_t channels, std::size_t frames,
            const Sink& sink) {
  const auto program = detail::isolation_program();
  if (!program || channels == 0 || channels > kMaxChannels) return false;
  auto ids = external_ids(session);
  if (ids.size() >= 0xFFFF) return false;
  const Descriptor request(::memfd_create("halvorin-render", MFD_CLOEXEC));
  const Descriptor shared(::memfd_create("halvorin-render-page", MFD_CLOEXEC));
  if (request.get() < 0 || shared.get() < 0 || ::ftruncate(shared.get(), kPageBytes) != 0) return false;
  const Mapping map(::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared.get(), 0),
                    kPageBytes);
  if (map.get() == nullptr || !write_request(request.get(), session, call, ids)) return false;
  auto helper = platform::Helper::start(*program, {std::string(kRenderApartArg), std::to_string(::getpid())},
                                        {request.get(), shared.get()}, std::size_t{1} << 20);
  if (!helper) {
    // What stops this process starting one (a cap on processes) would stop each plug-in's helper too: the
    // render is not made without them. The command fails; the result is silence, as after a crash.
    dsp::external::record_plugin_fault(
        {"", false, fmt::format("cannot start the process that renders external plug-ins: {}", helper.error())});
    silence(sink, channels, 0, frames);
    return true;
  }
  Receiver receiver(*helper, *static_cast<const Page*>(map.get()), session, std::move(ids), channels, frames,
                    sink);
  return receiver.run();
}

bool watching() noexcept {
  return g_page != nullptr;
}

std::unique_ptr<dsp::Plugin> create_watched(std::string_view id) {
  const auto it = std::ranges::find(*g_ids, id);
  const auto index = static_cast<std::uint16_t>(it == g_ids->end() ? 0 : it - g_ids->begin());
  std::unique_ptr<dsp::Plugin> inner;
  {
    const InPlugin in(index);
    t_making = true;
    inner = clap_host::create(id);
    if (!inner) inner = vst3_host::create(id);
    t_making = false;
  }
  if (!inner) return nullptr;
  return std::make_unique<Watched>(std::move(inner), index);
}

}  // namespace halvorin::mix::apart

namespace halvorin::mix {

void serve_render_apart(std::span<const std::string> args) {
  using namespace apart;
  pid_t parent = 0;
  if (!args.empty()) std::from_chars(args[0].data(), args[0].data() + args[0].size(), parent);
  if (parent <= 1 || ::getppid() != parent) ::_exit(2);
  platform::helper_setup(parent, 2);
  struct stat st {};
  if (::fstat(kRequestFd, &st) != 0 || st.st_size <= 0) cannot("no request");
  const auto size = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, kRequestFd, 0);
  void* page = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kPageFd, 0);
  if (at == MAP_FAILED || page == MAP_FAILED) cannot("the request cannot be mapped");
  Reader r(std::string_view(static_cast<const char*>(at), size));
  Request q;
  if (r.get<std::uint32_t>() != kMagic) cannot("not a request");
  q.call.kind = r.get<Call::Kind>();
  q.call.start = r.get<std::int64_t>();
  q.call.end = r.get<std::int64_t>();
  q.call.block_size = static_cast<std::size_t>(r.get<std::uint64_t>());
  q.call.bus = r.get<std::uint64_t>();
  q.logging = r.get<std::uint8_t>() != 0;
  const auto text_size = r.get<std::uint32_t>();
  if (!r.ok() || r.left() < text_size) cannot("the request is cut short");
  q.session = std::string_view(static_cast<const char*>(at) + (size - r.left()), text_size);
  r.skip(text_size);
  const auto count = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) q.ids.emplace_back(r.text());
  auto session = Session::from_json(q.session);
  if (!r.ok() || !session) cannot("the session cannot be read");
  const auto sources = read_sources(r, *session);

  g_ids = &q.ids;
  g_page = static_cast<Page*>(page);
  catch_fatal_signals();
  install_log_sink(q.logging);
  start_workers_within_limits();

  std::size_t sent = 0;
  const auto send = [&](std::span<const float* const> channels, std::size_t from, std::size_t n) {
    send_frames(channels, from, n);
    sent = from + n;
  };
  try {
    if (q.call.kind == Call::Kind::Range) {
      const FollowFrames follow[] = {send};
      (void)render_range_followed(*session, q.call.start, q.call.end, q.call.block_size, follow);
    } else {
      const Channels out =
          render_bus(*session, model::BusId{q.call.bus}, q.call.start, q.call.end, q.call.block_size);
      std::array<const float*, kMaxChannels> ptrs{};
      for (std::size_t c = 0; c < out.size() && c < kMaxChannels; ++c) ptrs[c] = out[c].data();
      if (!out.empty() && !out[0].empty())
        send(std::span<const float* const>(ptrs.data(), std::min(out.size(), kMaxChannels)), 0,
             out[0].size());
    }
  } catch (const std::bad_alloc&) {
    // Said without allocating: the parent fails its command as out of memory instead of blaming a plug-in.
    static constexpr std::array<char, 5> kOut = {1, 0, 0, 0, kNoMemory};
    outbox().send(std::string_view(kOut.data(), kOut.size()));
    ::_exit(0);
  }
  send_reads(sources);
  // A fault recorded here fails the parent's command as it would have failed there.
  if (const auto fault = dsp::external::take_plugin_fault()) {
    Writer w;
    w.put(kFault);
    w.text(fault->plugin);
    w.put(static_cast<std::uint8_t>(fault->hung ? 1 : 0));
    w.text(fault->detail);
    w.put(static_cast<std::uint8_t>(fault->stopped ? 1 : 0));
    outbox().send(w.framed());
  }
  outbox().flush_notes();
  Writer end;
  end.put(kEnd);
  end.put(static_cast<std::uint64_t>(sent));
  outbox().send(end.framed());
  ::_exit(0);
}

}  // namespace halvorin::mix
