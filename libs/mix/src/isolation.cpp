#include <halvorin/mix/isolation.hpp>

#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/external_id.hpp>
#include <halvorin/platform/isolated.hpp>
#include <halvorin/vst3_host/host.hpp>

#include "render_apart.hpp"
#include "wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

namespace halvorin::mix {

namespace {

using wire::read_exactly;
using wire::Reader;
using wire::write_all;
using wire::Writer;

// ---- the wire ------------------------------------------------------------------------------------------
// Both ends are this program on this machine, so values cross in their own bytes. Every message is its
// length (4 bytes) and its body; a request's body starts with its operation, a helper's message with
// whether it is the answer or a note (a warning the plug-in's host gave meanwhile).

constexpr char kAnswerFrame = 'A';
constexpr char kNoteFrame = 'N';

enum class Op : char {
  Create = 'C',
  Prepare = 'P',
  Reset = 'R',
  SetParam = 'S',
  Param = 'G',
  Transport = 'T',
  NoteOn = 'N',
  NoteOff = 'F',
  AllNotesOff = 'A',
  Process = 'X',
  Query = 'Q',
  SaveState = 'W',
  LoadState = 'L',
};

// What the stand-in keeps of the instance between calls, sent after every call that may change it.
struct Status {
  std::uint64_t latency = 0;
  std::uint64_t tail = 0;
  float gain_reduction_db = 0.0f;
};

void put_status(Writer& w, dsp::Plugin& p) {
  w.put(static_cast<std::uint64_t>(p.latency()));
  w.put(static_cast<std::uint64_t>(p.tail_samples()));
  w.put(p.gain_reduction_db());
}

Status get_status(Reader& r) {
  Status s;
  s.latency = r.get<std::uint64_t>();
  s.tail = r.get<std::uint64_t>();
  s.gain_reduction_db = r.get<float>();
  return s;
}

// ---- descriptions ---------------------------------------------------------------------------------------

void put_info(Writer& w, const dsp::PluginInfo& info) {
  w.text(info.id);
  w.text(info.name);
  w.text(info.short_name);
  w.put(info.category);
  w.put(info.is_instrument);
  w.put(info.flag);
  w.put(static_cast<std::uint32_t>(info.params.size()));
  for (const auto& p : info.params) {
    w.text(p.id);
    w.text(p.name);
    w.put(p.min);
    w.put(p.max);
    w.put(p.default_value);
    w.put(p.unit);
    w.put(p.taper);
    w.put(static_cast<std::uint32_t>(p.choices.size()));
    for (const auto& c : p.choices) w.text(c);
  }
}

// Descriptions read from helpers live as long as the process, as the hosts' own do.
struct InfoStore {
  std::mutex mutex;
  std::deque<std::string> texts;
  std::deque<std::vector<std::string_view>> choices;
  std::deque<std::vector<dsp::ParamInfo>> params;
  std::map<std::string, const dsp::PluginInfo*, std::less<>> infos;
  std::deque<dsp::PluginInfo> owned;
};

InfoStore& info_store() {
  static InfoStore* s = new InfoStore();
  return *s;
}

// Lock held by the caller.
std::string_view keep(InfoStore& s, std::string_view text) {
  return s.texts.emplace_back(text);
}

const dsp::PluginInfo* read_info(Reader& r) {
  auto& s = info_store();
  std::lock_guard lock(s.mutex);
  dsp::PluginInfo info;
  const auto id = r.text();
  if (const auto it = s.infos.find(id); it != s.infos.end()) return it->second;
  info.id = keep(s, id);
  info.name = keep(s, r.text());
  info.short_name = keep(s, r.text());
  info.category = r.get<dsp::Category>();
  info.is_instrument = r.get<bool>();
  info.flag = r.get<std::uint8_t>();
  const auto count = r.get<std::uint32_t>();
  std::vector<dsp::ParamInfo> params;
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    dsp::ParamInfo p;
    p.id = keep(s, r.text());
    p.name = keep(s, r.text());
    p.min = r.get<float>();
    p.max = r.get<float>();
    p.default_value = r.get<float>();
    p.unit = r.get<dsp::Unit>();
    p.taper = r.get<dsp::Taper>();
    const auto n = r.get<std::uint32_t>();
    std::vector<std::string_view> choices;
    for (std::uint32_t k = 0; k < n && r.ok(); ++k) choices.push_back(keep(s, r.text()));
    p.choices = s.choices.emplace_back(std::move(choices));
    params.push_back(p);
  }
  if (!r.ok()) return nullptr;
  info.params = s.params.emplace_back(std::move(params));
  const auto* kept = &s.owned.emplace_back(info);
  s.infos.emplace(std::string(id), kept);
  return kept;
}

const dsp::PluginInfo* known_info(std::string_view id) {
  auto& s = info_store();
  std::lock_guard lock(s.mutex);
  const auto it = s.infos.find(id);
  return it == s.infos.end() ? nullptr : it->second;
}

// ---- the setting ----------------------------------------------------------------------------------------

struct Setting {
  std::mutex mutex;
  std::optional<std::filesystem::path> program;
};

Setting& setting() {
  static Setting* s = new Setting();
  return *s;
}

std::optional<std::filesystem::path> helper_program() {
  auto& s = setting();
  std::lock_guard lock(s.mutex);
  return s.program;
}

std::string seconds_text(std::chrono::milliseconds t) {
  return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0);
}

// ---- the stand-in ---------------------------------------------------------------------------------------

class IsolatedPlugin final : public dsp::Plugin {
 public:
  IsolatedPlugin(std::string id, platform::Helper helper)
      : id_(std::move(id)), helper_(std::move(helper)), timeout_(plugin_call_timeout()) {}

  // Asks the helper to make the instance, without waiting for it.
  void start_create() {
    Writer w;
    w.put(Op::Create);
    w.text(id_);
    create_sent_ = true;
    if (!helper_.send(w.framed())) (void)fault(platform::Helper::Got::Ended);
  }

  // Makes the instance in the helper (asked for already by `start_create` or now); its description, or
  // none (a fault is recorded when the helper crashed or hung).
  const dsp::PluginInfo* create() {
    if (!create_sent_) start_create();
    const auto reply = call(std::nullopt);
    if (!reply) return nullptr;
    Reader r(*reply);
    if (r.get<std::uint8_t>() == 0) {
      // What kept the helper from making it (it could not start the process that scans plug-ins, under
      // a cap on processes, say) is the command's failure here, rather than a plug-in that seems unknown.
      const auto why = r.text();
      if (r.ok() && !why.empty()) dsp::external::record_plugin_fault({"", false, std::string(why)});
      return nullptr;
    }
    info_ = read_info(r);
    return info_;
  }

  const dsp::PluginInfo& info() const override { return *info_; }
  const std::string& id() const { return id_; }

  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override {
    Writer w;
    w.put(Op::Prepare);
    w.put(sample_rate);
    w.put(static_cast<std::uint64_t>(max_block));
    w.put(static_cast<std::uint64_t>(channels));
    status_call(w);
  }

  void reset() override {
    Writer w;
    w.put(Op::Reset);
    status_call(w);
  }

  bool set_param(std::string_view id, float value) override {
    if (info_->param(id) == nullptr) return false;
    Writer w;
    w.put(Op::SetParam);
    w.text(id);
    w.put(value);
    queue(w);
    return true;
  }

  std::optional<float> param(std::string_view id) const override {
    if (info_->param(id) == nullptr) return std::nullopt;
    Writer w;
    w.put(Op::Param);
    w.text(id);
    const auto reply = const_cast<IsolatedPlugin*>(this)->call(w);
    if (!reply) return std::nullopt;
    Reader r(*reply);
    const bool has = r.get<std::uint8_t>() != 0;
    const float v = r.get<float>();
    return has && r.ok() ? std::optional(v) : std::nullopt;
  }

  void process(dsp::Buffers buffers, std::size_t frames) override {
    if (failed_) return;
    Writer w;
    w.put(Op::Process);
    w.put(static_cast<std::uint64_t>(frames));
    w.put(static_cast<std::uint64_t>(buffers.size()));
    for (const auto& b : buffers) w.floats(b.data(), std::min(frames, b.size()));
    const auto reply = call(w);
    if (!reply) return;
    Reader r(*reply);
    for (const auto& b : buffers) {
      const auto n = r.float_count();
      if (!r.ok() || n != std::min(frames, b.size())) return fail_unreadable();
      r.floats(b.data(), n);
    }
    take_status(r);
  }

  void set_transport(const dsp::Transport& transport) override {
    Writer w;
    w.put(Op::Transport);
    w.put(transport);
    queue(w);
  }

  std::size_t latency() const override { return fresh().latency; }
  std::size_t tail_samples() const override { return fresh().tail; }
  float gain_reduction_db() const override { return fresh().gain_reduction_db; }

  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override {
    Writer w;
    w.put(Op::NoteOn);
    w.put(static_cast<std::uint64_t>(offset));
    w.put(note);
    w.put(velocity);
    queue(w);
  }
  void note_off(std::size_t offset, std::uint8_t note) override {
    Writer w;
    w.put(Op::NoteOff);
    w.put(static_cast<std::uint64_t>(offset));
    w.put(note);
    queue(w);
  }
  void all_notes_off() override {
    Writer w;
    w.put(Op::AllNotesOff);
    queue(w);
  }

  std::optional<std::vector<std::uint8_t>> save_state() override {
    Writer w;
    w.put(Op::SaveState);
    const auto reply = call(w);
    if (!reply) return std::nullopt;
    Reader r(*reply);
    if (r.get<std::uint8_t>() == 0) return std::nullopt;
    const auto bytes = r.text();
    if (!r.ok()) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  bool load_state(std::span<const std::uint8_t> state) override {
    Writer w;
    w.put(Op::LoadState);
    w.text(std::string_view(reinterpret_cast<const char*>(state.data()), state.size()));
    const auto reply = call(w);
    if (!reply) return false;
    Reader r(*reply);
    const bool ok = r.get<std::uint8_t>() != 0;
    take_status(r);
    return ok && r.ok();
  }

 private:
  // What is queued (parameters, the transport, notes) changes what the hosts report only once processed:
  // the status of the last answer stays true until the next one.
  void queue(const Writer& w) {
    if (failed_) return;
    pending_ += w.framed();
  }

  void status_call(const Writer& w) {
    const auto reply = call(w);
    if (!reply) return;
    Reader r(*reply);
    take_status(r);
  }

  void take_status(Reader& r) {
    const Status s = get_status(r);
    if (!r.ok()) return fail_unreadable();
    status_ = s;
    stale_ = false;
  }

  const Status& fresh() const {
    if (stale_ && !failed_) {
      Writer w;
      w.put(Op::Query);
      const_cast<IsolatedPlugin*>(this)->status_call(w);
    }
    return status_;
  }

  // Sends what is queued and the request, and waits for the answer within the time-out.
  std::optional<std::string> call(const std::optional<Writer>& w) {
    if (failed_) return std::nullopt;
    if (w) pending_ += w->framed();
    const bool sent = helper_.send(pending_);
    pending_.clear();
    if (!sent) return fault(platform::Helper::Got::Ended);
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      std::uint32_t size = 0;
      auto got = receive(reinterpret_cast<char*>(&size), sizeof size, began);
      if (got != platform::Helper::Got::Done) return fault(got);
      std::string body(size, '\0');
      got = receive(body.data(), size, began);
      if (got != platform::Helper::Got::Done) return fault(got);
      if (body.empty()) {
        fail_unreadable();
        return std::nullopt;
      }
      if (body.front() == kAnswerFrame) return body.substr(1);
      dsp::external::record_plugin_notice(body.substr(1));
    }
  }

  // Fills `size` bytes of the answer to the call sent at `began`, in short waits, so that the end of the
  // server's input is seen while the plug-in does not answer (then `stopped_`, and TimedOut).
  platform::Helper::Got receive(char* data, std::size_t size, std::chrono::steady_clock::time_point began) {
    const auto deadline = began + timeout_;
    std::size_t done = 0;
    for (;;) {
      const auto round = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      const auto got = helper_.receive_more(data, size, done, round);
      if (got != platform::Helper::Got::TimedOut || std::chrono::steady_clock::now() >= deadline) return got;
      if (dsp::external::input_end_stops(began)) {
        stopped_ = true;
        return got;
      }
    }
  }

  std::nullopt_t fault(platform::Helper::Got got) {
    failed_ = true;
    const bool hung = got == platform::Helper::Got::TimedOut;
    const std::string ended = helper_.finish(hung);
    if (stopped_)
      dsp::external::record_plugin_fault({id_, false, "the input ended", true});
    else
      dsp::external::record_plugin_fault(
          {id_, hung, hung ? "no answer within " + seconds_text(timeout_) : ended});
    return std::nullopt;
  }

  void fail_unreadable() {
    failed_ = true;
    (void)helper_.finish(true);
    dsp::external::record_plugin_fault({id_, false, "its helper gave an answer that cannot be read"});
  }

  std::string id_;
  platform::Helper helper_;
  std::chrono::milliseconds timeout_;
  const dsp::PluginInfo* info_ = nullptr;
  std::string pending_;
  Status status_;
  bool stale_ = true;
  bool failed_ = false;
  bool stopped_ = false;
  bool create_sent_ = false;
};

// A stand-in whose helper is started and asked to make the instance; none when no helper starts.
std::unique_ptr<IsolatedPlugin> begin_isolated(std::string_view id, const std::filesystem::path& program) {
  auto helper = platform::Helper::start(program, {std::string(kPluginHostArg), std::to_string(::getpid())});
  if (!helper) {
    // Left out, the plug-in would make a render that seems to succeed without it: the command fails.
    dsp::external::record_plugin_fault(
        {"", false,
         fmt::format("cannot start the process that runs the external plug-in {}: {}", id, helper.error())});
    return nullptr;
  }
  auto p = std::make_unique<IsolatedPlugin>(std::string(id), std::move(*helper));
  p->start_create();
  return p;
}

// Stand-ins begun ahead by `IsolatedStarts` on this thread, waiting to be taken.
thread_local std::vector<std::unique_ptr<IsolatedPlugin>>* t_begun = nullptr;

std::unique_ptr<IsolatedPlugin> start_isolated(std::string_view id, const std::filesystem::path& program) {
  std::unique_ptr<IsolatedPlugin> p;
  if (t_begun) {
    const auto it =
        std::find_if(t_begun->begin(), t_begun->end(), [&](const auto& b) { return b->id() == id; });
    if (it != t_begun->end()) {
      p = std::move(*it);
      t_begun->erase(it);
    }
  }
  if (!p) p = begin_isolated(id, program);
  if (!p || !p->create()) return nullptr;
  return p;
}

// ---- the helper's side ---------------------------------------------------------------------------------

std::unique_ptr<dsp::Plugin> create_here(std::string_view id) {
  if (auto p = clap_host::create(id)) return p;
  return vst3_host::create(id);
}

// Answers one request; none for those that have no answer.
std::optional<Writer> serve(Reader& r, std::unique_ptr<dsp::Plugin>& plugin,
                            std::vector<std::vector<float>>& channels) {
  const auto op = r.get<Op>();
  Writer w;
  w.put(kAnswerFrame);
  if (op == Op::Create) {
    (void)dsp::external::take_plugin_fault();
    plugin = create_here(r.text());
    w.put(static_cast<std::uint8_t>(plugin ? 1 : 0));
    if (plugin) {
      put_info(w, plugin->info());
    } else {
      const auto fault = dsp::external::take_plugin_fault();
      w.text(fault && fault->plugin.empty() ? fault->detail : std::string());
    }
    return w;
  }
  if (!plugin) return std::nullopt;  // the stand-in never asks more of a plug-in that was not made
  switch (op) {
    case Op::Prepare: {
      const auto rate = r.get<float>();
      const auto max_block = r.get<std::uint64_t>();
      const auto count = r.get<std::uint64_t>();
      plugin->prepare(rate, static_cast<std::size_t>(max_block), static_cast<std::size_t>(count));
      put_status(w, *plugin);
      return w;
    }
    case Op::Reset:
      plugin->reset();
      put_status(w, *plugin);
      return w;
    case Op::SetParam: {
      const auto id = r.text();
      const auto v = r.get<float>();
      if (r.ok()) (void)plugin->set_param(id, v);
      return std::nullopt;
    }
    case Op::Param: {
      const auto v = plugin->param(r.text());
      w.put(static_cast<std::uint8_t>(v ? 1 : 0));
      w.put(v.value_or(0.0f));
      return w;
    }
    case Op::Transport:
      plugin->set_transport(r.get<dsp::Transport>());
      return std::nullopt;
    case Op::NoteOn: {
      const auto offset = r.get<std::uint64_t>();
      const auto note = r.get<std::uint8_t>();
      const auto velocity = r.get<std::uint8_t>();
      plugin->note_on(static_cast<std::size_t>(offset), note, velocity);
      return std::nullopt;
    }
    case Op::NoteOff: {
      const auto offset = r.get<std::uint64_t>();
      plugin->note_off(static_cast<std::size_t>(offset), r.get<std::uint8_t>());
      return std::nullopt;
    }
    case Op::AllNotesOff:
      plugin->all_notes_off();
      return std::nullopt;
    case Op::Process: {
      const auto frames = static_cast<std::size_t>(r.get<std::uint64_t>());
      const auto count = r.get<std::uint64_t>();
      if (!r.ok() || count > 4096) return std::nullopt;
      channels.resize(static_cast<std::size_t>(count));
      for (auto& c : channels) {
        const auto n = r.float_count();
        if (!r.ok()) return std::nullopt;
        c.resize(n);
        r.floats(c.data(), n);
      }
      const auto spans = dsp::spans_of(channels);
      plugin->process(spans, frames);
      for (const auto& c : channels) w.floats(c.data(), c.size());
      put_status(w, *plugin);
      return w;
    }
    case Op::Query:
      put_status(w, *plugin);
      return w;
    case Op::SaveState: {
      const auto state = plugin->save_state();
      w.put(static_cast<std::uint8_t>(state ? 1 : 0));
      if (state) w.text(std::string_view(reinterpret_cast<const char*>(state->data()), state->size()));
      return w;
    }
    case Op::LoadState: {
      const auto bytes = r.text();
      const bool ok =
          plugin->load_state(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      w.put(static_cast<std::uint8_t>(ok ? 1 : 0));
      put_status(w, *plugin);
      return w;
    }
    case Op::Create:
      break;
  }
  return std::nullopt;
}

}  // namespace

struct IsolatedStarts::Begun {
  std::vector<std::unique_ptr<IsolatedPlugin>> list;
  std::vector<std::unique_ptr<IsolatedPlugin>>* outer = nullptr;
};

IsolatedStarts::IsolatedStarts(std::span<const std::string_view> ids) {
  const auto program = helper_program();
  if (!program) return;
  std::vector<std::unique_ptr<IsolatedPlugin>> list;
  for (const auto id : ids)
    if (dsp::external::is_clap_or_vst3(id))
      if (auto p = begin_isolated(id, *program)) list.push_back(std::move(p));
  if (list.empty()) return;
  begun_ = std::make_unique<Begun>(Begun{std::move(list), t_begun});
  t_begun = &begun_->list;
}

IsolatedStarts::~IsolatedStarts() {
  if (begun_) t_begun = begun_->outer;
}

std::optional<std::filesystem::path> detail::isolation_program() {
  return helper_program();
}

void isolate_external_plugins(std::filesystem::path program) {
  auto& s = setting();
  std::lock_guard lock(s.mutex);
  s.program = std::move(program);
}

bool external_plugins_isolated() noexcept {
  auto& s = setting();
  std::lock_guard lock(s.mutex);
  return s.program.has_value();
}

std::chrono::milliseconds plugin_call_timeout() {
  const char* text = std::getenv(std::string(kPluginTimeoutVar).c_str());
  if (text == nullptr) return kDefaultPluginTimeout;
  double seconds = 0.0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(seconds) || seconds <= 0.0 ||
      seconds > 86400.0) {
    // Said once for each value the process meets, not at every plug-in it starts.
    static std::mutex mutex;
    static std::string told;
    const std::lock_guard lock(mutex);
    if (told != s) {
      told = s;
      dsp::external::record_plugin_notice(fmt::format(
          "{} `{}` is not a number of seconds above 0 and at most 86400: plug-in calls are given {}",
          kPluginTimeoutVar, base::shorten(s), seconds_text(kDefaultPluginTimeout)));
    }
    return kDefaultPluginTimeout;
  }
  return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(std::llround(seconds * 1000.0)));
}

std::unique_ptr<dsp::Plugin> create_isolated(std::string_view id) {
  const auto program = helper_program();
  if (!program) return nullptr;
  return start_isolated(id, *program);
}

const dsp::PluginInfo* external_plugin_info(std::string_view id) {
  const auto program = helper_program();
  if (!program) {
    if (id.starts_with("clap:")) return clap_host::plugin_info(id);
    if (id.starts_with("vst3:")) return vst3_host::plugin_info(id);
    return nullptr;
  }
  if (!dsp::external::is_clap_or_vst3(id)) return nullptr;
  if (const auto* info = known_info(id)) return info;
  // Asking the plug-in runs its code: the instance is made in a helper and dropped with it.
  auto p = start_isolated(id, *program);
  return p ? &p->info() : nullptr;
}

void serve_plugin_host(std::span<const std::string> args) {
  pid_t parent = 0;
  if (!args.empty()) std::from_chars(args[0].data(), args[0].data() + args[0].size(), parent);
  if (parent <= 1 || ::getppid() != parent) ::_exit(2);
  platform::helper_setup(parent);
  // What the host warns of once the instance is made (it threw and was bypassed, say) goes to the
  // stand-in as notes, sent ahead of the next answer: the program that holds the session tells its user.
  // What the scan before it warns of is the listing's business, as it is in that program.
  static std::mutex notes_mutex;
  static std::vector<std::string> notes;
  const auto take_notes = [] {
    base::log::set_sink([](base::log::Level level, std::string_view, std::string_view message) {
      if (level != base::log::Level::Error && level != base::log::Level::Warn) return;
      std::lock_guard lock(notes_mutex);
      if (notes.size() < 100) notes.emplace_back(message);
    });
  };
  const auto send_notes = [] {
    std::vector<std::string> taken;
    {
      std::lock_guard lock(notes_mutex);
      taken.swap(notes);
    }
    for (const auto& note : taken)
      if (!write_all(platform::kHelperOut, Writer::frame(kNoteFrame + note))) return false;
    return true;
  };
  std::unique_ptr<dsp::Plugin> plugin;
  std::vector<std::vector<float>> channels;
  std::string body;
  for (;;) {
    std::uint32_t size = 0;
    if (!read_exactly(platform::kHelperIn, reinterpret_cast<char*>(&size), sizeof size)) break;
    body.resize(size);
    if (!read_exactly(platform::kHelperIn, body.data(), size)) break;
    Reader r(body);
    const bool made = plugin != nullptr;
    auto answer = serve(r, plugin, channels);
    if (!made && plugin) take_notes();
    if (!answer) continue;
    if (!send_notes() || !write_all(platform::kHelperOut, answer->framed())) break;
  }
  // The plug-in's own clean-up runs; exit handlers and leak reports of this short life do not.
  plugin.reset();
  ::_exit(0);
}

}  // namespace halvorin::mix
