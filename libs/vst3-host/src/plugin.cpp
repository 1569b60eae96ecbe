// The VST3 adapter behind the `Plugin` interface.

#include <algorithm>
#include <cmath>
#include <limits>

#include <halvorin/base/log.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/vst3_host/plugin.hpp>

namespace halvorin::vst3_host::plugin {

namespace {

// Adapts a VST3 instance to the host's plug-in interface, translating between plain values in a
// parameter's own range and the normalised 0 to 1 values the instance takes. Construction picks a
// mapping per parameter, after which ids_, mappings_ and values_ run parallel to info_->params.
// Parameter and note calls queue their work, and process hands the queues to the instance chunk by
// chunk, copying audio through bus buffers. prepare has to configure the instance before process
// does any work. The editor class keeps its own copies of ids and mappings and reaches the
// controller through a shared link.
constexpr std::string_view kPluginTarget = "halvorin_vst3_host::plugin";

// Halves move away from zero whatever the current rounding mode is: 0.5 gives 1 and 2.5 gives 3.
double round_half_away(double v) {
  return std::round(v);
}

// Widens both bounds before subtracting, so a very wide range cannot overflow float. n is not
// clamped here. With a range of -60 to 12, n = 0.5 gives -60 + 0.5 * 72 = -24.
double linear_plain(const dsp::ParamInfo& p, double n) {
  return static_cast<double>(p.min) + n * (static_cast<double>(p.max) - static_cast<double>(p.min));
}

double linear_normalized(const dsp::ParamInfo& p, double v) {
  const double lo = p.min;
  const double hi = p.max;
  // An empty or reversed range answers 0 instead of dividing by zero. In a range of -60 to 12, -12
  // gives 48 / 72 = 0.6667.
  return hi > lo ? (v - lo) / (hi - lo) : 0.0;
}

// Plain from normalised by a mapping without a controller; none for ViaController.
std::optional<double> plain_without_controller(const Mapping& m, const dsp::ParamInfo& p, double n) {
  // count is the number of steps, one less than the number of positions: with count 2, n = 0.5
  // lands on 1 and n = 1 on 2.
  if (const auto* s = std::get_if<Stepped>(&m)) return round_half_away(n * s->count);
  if (std::holds_alternative<LinearRange>(m)) return linear_plain(p, n);
  return std::nullopt;
}

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Casting a double that may be outside float's range is undefined; saturate to infinity first.
float to_f32(double v) {
  // NaN fails both comparisons below, so it needs its own answer before them.
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace

// ---- Vst3Plugin ------------------------------------------------------------------------------------

Vst3Plugin::Vst3Plugin(ffi::Instance instance, const dsp::PluginInfo& info)
    : instance_(std::move(instance)), info_(&info) {
  const auto params = info.params;
  const bool has_controller = instance_.has_controller();
  // The three lists grow together in this loop, one entry per described parameter, so one index
  // serves them and info_->params alike.
  ids_.reserve(params.size());
  mappings_.reserve(params.size());
  values_.reserve(params.size());
  for (const dsp::ParamInfo& p : params) {
    const abi::ParamID id = param_id_of(p.id);
    ids_.push_back(id);
    Mapping m = LinearRange{};
    if (dsp::is_whole_number(p.unit)) {
      // The floor of 1 keeps the count usable as a divisor when the described maximum is 0.
      m = Stepped{std::max(static_cast<double>(p.max), 1.0)};
    } else if (has_controller) {
      // The controller's own curve is adopted only if its two ends agree with the described range.
      // Otherwise the linear mapping stays, so normalised values keep matching the range that
      // callers see.
      const auto lo = instance_.to_plain(id, 0.0);
      const auto hi = instance_.to_plain(id, 1.0);
      const auto near = [](std::optional<double> got, float bound) {
        if (!got) return false;
        const float g = to_f32(*got);
        if (!std::isfinite(g)) return false;
        // The tolerance is a millionth of the bound, but at least a millionth: 0.02 for a bound of
        // 20000, 0.000001 for a bound of 0. The controller's answer is narrowed to float first
        // because the bound was stored as one.
        const double tol = std::max(std::fabs(static_cast<double>(bound)), 1.0) * 0.000001;
        return std::fabs(static_cast<double>(g) - static_cast<double>(bound)) <= tol;
      };
      if (near(lo, p.min) && near(hi, p.max)) m = ViaController{};
    }
    mappings_.push_back(m);
    // The described default stands unless the controller reports a current value that converts to
    // something finite.
    float value = p.default_value;
    if (has_controller) {
      if (const auto n = instance_.normalized_value(id)) {
        std::optional<double> plain = std::holds_alternative<ViaController>(m)
                                          ? instance_.to_plain(id, *n)
                                          : plain_without_controller(m, p, *n);
        if (plain && std::isfinite(*plain)) value = p.clamp(to_f32(*plain));
      }
    }
    values_.push_back(value);
  }
  // set_param replaces the queued change of an id instead of adding a second one, and this
  // capacity bounds the queue, so adding changes later needs no new memory. queue_note keeps to
  // kMaxNotes in the same way.
  pending_capacity_ = std::min(params.size(), kMaxPending);
  pending_.reserve(pending_capacity_);
  notes_.reserve(kMaxNotes);
}

Vst3Plugin::~Vst3Plugin() = default;

// Gives no value for an unknown index, a controller that does not answer, or a result that is not
// finite once narrowed to float. Only the controller's input is clamped to 0 to 1; the other
// mappings extrapolate.
std::optional<float> Vst3Plugin::plain_from_normalized(std::size_t index, double n) {
  if (index >= mappings_.size()) return std::nullopt;
  const dsp::ParamInfo& p = info_->params[index];
  std::optional<double> v = std::holds_alternative<ViaController>(mappings_[index])
                                ? instance_.to_plain(ids_[index], std::clamp(n, 0.0, 1.0))
                                : plain_without_controller(mappings_[index], p, n);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const float f = to_f32(*v);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// The index must be valid, as it is not checked here. The result may lie outside 0 to 1, so
// callers clamp it before it is queued.
std::optional<double> Vst3Plugin::normalized_of(std::size_t index, float plain) {
  const dsp::ParamInfo& p = info_->params[index];
  const Mapping& m = mappings_[index];
  double n = 0.0;
  if (const auto* s = std::get_if<Stepped>(&m)) {
    n = s->count > 0.0 ? static_cast<double>(plain) / s->count : 0.0;
  } else if (std::holds_alternative<ViaController>(m)) {
    const auto via = instance_.to_normalized(ids_[index], plain);
    // A controller that gives no answer is replaced by the straight line through the described
    // range.
    n = via ? *via : linear_normalized(p, plain);
  } else {
    n = linear_normalized(p, plain);
  }
  return finite(n);
}

void Vst3Plugin::prepare(float sample_rate, std::size_t max_block, std::size_t channels) {
  // NaN, infinite, zero and negative rates all become 48000.
  const double rate =
      std::isfinite(sample_rate) && sample_rate > 0.0f ? static_cast<double>(sample_rate) : 48000.0;
  const std::size_t block = std::clamp<std::size_t>(max_block, 1, 65536);
  channels_ = std::clamp<std::size_t>(channels, 1, 64);
  rate_ = rate;
  // Zero marks the adapter as not configured. If configure fails it stays zero, and process then
  // returns at once and leaves the caller's audio as it was.
  block_ = 0;
  auto layout = instance_.configure(rate, block, channels_ == 1);
  if (!layout) {
    base::log::warn(kPluginTarget, "{}: {}", info_->id, layout.error().text());
    latency_ = 0;
  } else {
    // The buses are rebuilt for the layout the plug-in settled on, which can differ from what was
    // asked for: one that refuses mono still gets stereo buffers, and process does the folding.
    inputs_ = ffi::BusBuffers(layout->inputs, block);
    outputs_ = ffi::BusBuffers(layout->outputs, block);
    has_input_ = inputs_.channels(0) > 0;
    has_output_ = outputs_.channels(0) > 0;
    event_input_ = layout->event_input;
    block_ = block;
    latency_ = instance_.latency();
    tail_ = instance_.tail();
  }
  // The queue is rebuilt from values_, so a newly configured processor receives the current
  // settings, including those made before this call. Notes already queued are left alone.
  pending_.clear();
  const std::size_t n = std::min(values_.size(), kMaxPending);
  for (std::size_t i = 0; i < n; ++i) {
    const auto norm = normalized_of(i, values_[i]);
    if (!norm) continue;
    pending_.emplace_back(ids_[i], std::clamp(*norm, 0.0, 1.0));
  }
}

// Forgets queued notes, the delayed pass-through audio and the record of held keys. Queued
// parameter changes survive, so the processor still gets them with the next block.
void Vst3Plugin::reset() {
  notes_.clear();
  passed_.clear();
  held_.fill(false);
}

bool Vst3Plugin::set_param(std::string_view id, float value) {
  const auto params = info_->params;
  std::size_t i = 0;
  while (i < params.size() && params[i].id != id) ++i;
  if (i == params.size()) return false;
  // The clamped value is recorded before conversion, so param reports it even when no finite
  // normalised value exists and nothing is queued.
  values_[i] = params[i].clamp(value);
  const auto norm = normalized_of(i, values_[i]);
  if (!norm) return true;
  const double n = std::clamp(*norm, 0.0, 1.0);
  // Each id has at most one queued change, and the latest value wins.
  for (auto& change : pending_) {
    if (change.first == ids_[i]) {
      change.second = n;
      return true;
    }
  }
  if (pending_.size() < pending_capacity_) pending_.emplace_back(ids_[i], n);
  return true;
}

// Answers from the adapter's own record without asking the plug-in, so a value set but not yet
// processed is already visible.
std::optional<float> Vst3Plugin::param(std::string_view id) const {
  const auto params = info_->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].id == id) return values_[i];
  }
  return std::nullopt;
}

void Vst3Plugin::process(dsp::Buffers buffers, std::size_t frames) {
  if (!instance_.active() || block_ == 0) return;
  const std::size_t nch = std::min(buffers.size(), channels_);
  if (nch == 0) return;
  // Shortening to the shortest channel keeps every copy below inside the caller's spans.
  for (std::size_t c = 0; c < nch; ++c) frames = std::min(frames, buffers[c].size());
  if (frames == 0) return;
  // A latency change announced by the plug-in becomes visible here, at the start of the next
  // block, and not at the moment it is announced.
  if (instance_.host().take_latency_changed()) latency_ = instance_.latency();

  const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(frames - 1, 4294967295u));
  // Notes placed past the block move to its last sample: offset 5000 in 512 frames becomes 511.
  // Taking a minimum cannot disturb the sorted order that the chunk loop relies on.
  for (auto& n : notes_) n.offset = std::min(n.offset, last);

  // Cuts the call into chunks no longer than the configured block: 3000 frames with a block of
  // 1024 run as 1024, 1024 and 952.
  for (std::size_t start = 0; start < frames;) {
    const std::size_t len = std::min(block_, frames - start);
    const std::size_t end = start + len;
    if (has_input_) {
      for (std::size_t c = 0; c < inputs_.channels(0); ++c) {
        // Bus channels beyond the caller's last one repeat that channel, so a mono caller feeds
        // both sides of a stereo input.
        const auto& src = buffers[std::min(c, nch - 1)];
        std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(start), len, inputs_.channel(0, c).begin());
      }
    }
    // The notes are sorted by offset, so those belonging to this chunk form a prefix of the list.
    std::size_t handed = 0;
    while (handed < notes_.size() && notes_[handed].offset < end) ++handed;
    std::int64_t at = position_;
    if (transport_) {
      const dsp::Transport t = transport_->advanced(start, rate_);
      instance_.set_transport(t);
      at = t.position;
    }
    // Note offsets count from the start of the call, so the chunk's start goes along to rebase
    // them: with a start of 100, offset 130 plays at 30 and offset 50 at 0.
    auto r = instance_.process(len, inputs_, outputs_, pending_, std::span(notes_).first(handed),
                               static_cast<std::uint32_t>(std::min<std::size_t>(start, 4294967295u)), at);
    // Changes travel with the first chunk that the plug-in accepts: dropping them with a refused chunk
    // would leave the processor at old values while `values` reports the new ones.
    if (r) pending_.clear();
    // Notes go even when the chunk was refused, unlike parameter changes, because their moment has
    // passed. The position moves on for the same reason.
    notes_.erase(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(handed));
    position_ = base::sat_add(position_, static_cast<std::int64_t>(len));
    if (!r) {
      // A plug-in that throws is bypassed for the block: its user hears of it once, not once a block.
      if (!told_threw_ && r.error().text().find("threw: ") != std::string::npos) {
        told_threw_ = true;
        base::log::warn(kPluginTarget, "{}: {} (bypassed)", info_->id, r.error().text());
      } else {
        base::log::debug(kPluginTarget, "{}: {}", info_->id, r.error().text());
      }
    } else if (has_output_) {
      const std::size_t k = outputs_.channels(0);
      if (nch == 1 && k > 1) {
        const auto& l = outputs_.channel(0, 0);
        const auto& rr = outputs_.channel(0, 1);
        const std::size_t n = std::min({len, l.size(), rr.size()});
        // A mono caller hears the average of the first two output channels: 1.0 and 0.5 give 0.75.
        for (std::size_t f = 0; f < n; ++f) buffers[0][start + f] = (l[f] + rr[f]) * 0.5f;
      } else {
        // A mono bus feeds every channel; a wider bus's channels go to theirs, and the channels it has
        // no channel for (the surround channels of a stereo plug-in) keep their input.
        const std::size_t fed = k == 1 ? nch : std::min(nch, k);
        for (std::size_t c = 0; c < fed; ++c) {
          const auto& src = outputs_.channel(0, std::min(c, k - 1));
          std::copy_n(src.begin(), std::min(len, src.size()),
                      buffers[c].begin() + static_cast<std::ptrdiff_t>(start));
        }
        // Channels from fed up to nch bypass the plug-in and are delayed by its latency to stay
        // aligned with the processed ones. With six channels and a stereo bus, channels 2 to 5
        // take this path.
        passed_.delay(buffers, fed, nch, start, len, latency_);
      }
    }
    start = end;
  }
  // The transport rolls on with the audio until the caller places it again.
  if (transport_) transport_ = transport_->advanced(frames, rate_);
}

// Once placed, this timeline replaces position_ as the position given to the plug-in, though
// position_ goes on counting.
void Vst3Plugin::set_transport(const dsp::Transport& transport) {
  transport_ = transport;
}

// Inserts after notes of equal offset, so events on the same sample keep the order in which they
// were queued. A full queue drops the event.
void Vst3Plugin::queue_note(const ffi::NoteEvent& e) {
  if (notes_.size() >= kMaxNotes) return;
  auto at = std::upper_bound(notes_.begin(), notes_.end(), e.offset,
                             [](std::uint32_t off, const ffi::NoteEvent& n) { return off < n.offset; });
  notes_.insert(at, e);
}

void Vst3Plugin::note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) {
  if (note >= 128 || !event_input_) return;
  ffi::NoteEvent e;
  e.kind = 0;
  e.pitch = note;
  e.offset = static_cast<std::uint32_t>(std::min<std::size_t>(offset, 4294967295u));
  // Velocities above 127 count as 127, which keeps the result within 0 to 1: 64 gives 0.504 and
  // 255 gives 1.
  e.velocity = static_cast<float>(std::min<std::uint8_t>(velocity, 127)) / 127.0f;
  queue_note(e);
  // Remembered so that all_notes_off can release exactly the keys still down.
  held_[note] = true;
}

void Vst3Plugin::note_off(std::size_t offset, std::uint8_t note) {
  if (note >= 128 || !event_input_) return;
  ffi::NoteEvent e;
  e.kind = 1;
  e.pitch = note;
  e.offset = static_cast<std::uint32_t>(std::min<std::size_t>(offset, 4294967295u));
  queue_note(e);
  held_[note] = false;
}

// Queues a release for each key marked as held and unmarks it, so a second call in a row queues
// nothing.
void Vst3Plugin::all_notes_off() {
  if (!event_input_) return;
  for (std::size_t key = 0; key < 128; ++key) {
    if (!held_[key]) continue;
    ffi::NoteEvent e;
    e.kind = 1;
    e.pitch = static_cast<std::uint8_t>(key);
    queue_note(e);
    held_[key] = false;
  }
}

std::optional<std::vector<std::uint8_t>> Vst3Plugin::save_state() {
  return instance_.save_state();
}

// A refused state changes nothing here. After an accepted one the record is read back from the
// controller, and a parameter without a finite answer keeps its former value.
bool Vst3Plugin::load_state(std::span<const std::uint8_t> state) {
  if (!instance_.load_state(state)) return false;
  const auto params = info_->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto n = instance_.normalized_value(ids_[i]);
    if (!n) continue;
    std::optional<double> plain = std::holds_alternative<ViaController>(mappings_[i])
                                      ? instance_.to_plain(ids_[i], *n)
                                      : plain_without_controller(mappings_[i], params[i], *n);
    if (!plain || !std::isfinite(*plain)) continue;
    values_[i] = params[i].clamp(to_f32(*plain));
  }
  // Changes queued before the load would overwrite the loaded state at the next block. Queued
  // notes stay.
  pending_.clear();
  return true;
}

std::expected<void, std::string> Vst3Plugin::open_editor() {
  if (!instance_.has_controller()) return std::unexpected(std::string("this plugin has no editor"));
  return std::unexpected(std::string("VST3 editors are not hosted on this platform yet"));
}

void Vst3Plugin::close_editor() {
  if (auto link = instance_.editor()) link->close();
}

// The editor gets copies of the ids and mappings plus shared handles to the link and the host
// context. Without a controller link there is no editor and the result is null.
std::unique_ptr<Vst3Editor> Vst3Plugin::make_editor() {
  auto link = instance_.editor();
  if (!link) return nullptr;
  return std::make_unique<Vst3Editor>(ids_, mappings_, std::move(link), instance_.host_ref(), *info_);
}

// Created on first request and owned by the plug-in. A null result is not remembered, so the next
// call tries again.
dsp::PluginEditor* Vst3Plugin::editor() {
  if (!editor_) editor_ = make_editor();
  return editor_.get();
}

// ---- Vst3Editor ------------------------------------------------------------------------------------

Vst3Editor::Vst3Editor(std::vector<abi::ParamID> ids, std::vector<Mapping> mappings,
                       std::shared_ptr<ffi::EditorLink> link, ffi::Ref<ffi::HostContext> host,
                       const dsp::PluginInfo& info)
    : ids_(std::move(ids)),
      mappings_(std::move(mappings)),
      link_(std::move(link)),
      host_(std::move(host)),
      info_(&info) {}

std::expected<void, std::string> Vst3Editor::open() {
  // Taking the edits and ignoring the result discards what was collected before the editor was
  // opened.
  host_->take_edits();
  return std::unexpected(std::string("VST3 editors are not hosted on this platform yet"));
}

void Vst3Editor::close() {
  link_->close();
}

void Vst3Editor::idle() {
  link_->idle();
}

// Converts the collected edits to plain values and hands them over without applying them to the
// adapter: the caller does that. Edits for ids that are not described find no match and are left
// out.
std::vector<std::pair<std::string, float>> Vst3Editor::take_edits() {
  link_->idle();
  std::vector<std::pair<std::string, float>> out;
  const auto params = info_->params;
  for (const auto& [id, n] : host_->take_edits()) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != id) continue;
      std::optional<double> plain = std::holds_alternative<ViaController>(mappings_[i])
                                        ? link_->to_plain(id, n)
                                        : plain_without_controller(mappings_[i], params[i], n);
      if (plain && std::isfinite(*plain))
        out.emplace_back(std::string(params[i].id), params[i].clamp(to_f32(*plain)));
      break;
    }
  }
  return out;
}

// Passes a value to the controller through the link, converting as normalized_of does. The
// adapter's values_ and pending_ are not touched, so this alone does not change the sound's
// recorded settings.
void Vst3Editor::set_param(std::string_view id, float value) {
  const auto params = info_->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].id != id) continue;
    double n = 0.0;
    if (const auto* s = std::get_if<Stepped>(&mappings_[i])) {
      n = s->count > 0.0 ? static_cast<double>(value) / s->count : 0.0;
    } else if (std::holds_alternative<ViaController>(mappings_[i])) {
      const auto via = link_->to_normalized(ids_[i], value);
      n = via ? *via : linear_normalized(params[i], value);
    } else {
      n = linear_normalized(params[i], value);
    }
    // The finite check has to come first, because std::clamp would let NaN through.
    if (std::isfinite(n)) link_->set_normalized(ids_[i], std::clamp(n, 0.0, 1.0));
    return;
  }
}

}  // namespace halvorin::vst3_host::plugin
