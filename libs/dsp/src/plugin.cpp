/*
 * Holds the behaviour that plugins share: bringing parameter values into range, looking parameters
 * up by id, moving the transport forward, and describing a plugin as JSON. The base class answers
 * here for plugins that take no sample and have no editor.
 */
#include <halvorin/dsp/plugin.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp {

// NaN is replaced first because std::clamp would return it unchanged. The second clamp matters
// when a limit is not whole: with a maximum of 2.5, the value 2.5 rounds to 3 and is brought back
// to 2.5.
float ParamInfo::clamp(float value) const noexcept {
  if (std::isnan(value)) value = default_value;
  value = std::clamp(value, min, max);
  if (is_whole_number(unit)) value = std::clamp(std::round(value), min, max);
  return value;
}

// The pointer refers to an element of params, so it must not outlive them; an unknown id gives
// null.
const ParamInfo* PluginInfo::param(std::string_view wanted) const noexcept {
  for (const auto& p : params)
    if (p.id == wanted) return &p;
  return nullptr;
}

// The shortest channel sets the length, so each channel that is present can be read up to it.
// Absent channels are skipped, and with none present the result is 0.
std::size_t SampleSource::frames() const {
  std::size_t shortest = 0;
  bool any = false;
  for (std::size_t i = 0; i < num_channels(); ++i) {
    auto ch = channel(i);
    if (!ch) continue;
    shortest = any ? std::min(shortest, ch->size()) : ch->size();
    any = true;
  }
  return shortest;
}

Transport Transport::advanced(std::size_t frames, double sample_rate) const noexcept {
  Transport t = *this;
  // Written as a negation so that a NaN rate also returns the transport unchanged.
  if (frames == 0 || !(sample_rate > 0.0)) return t;
  // Comparing against the maximum less frames avoids signed overflow in the sum; the position
  // stops at the maximum instead.
  t.position = position > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(frames)
                   ? std::numeric_limits<std::int64_t>::max()
                   : position + static_cast<std::int64_t>(frames);
  // At tempo 120 and 48000 Hz, 24000 frames add 24000 * 120 / (60 * 48000) = 1 beat.
  t.beats = beats + static_cast<double>(frames) * tempo / (60.0 * sample_rate);
  // Beats are quarter notes here, so 6/8 gives a bar of 4 * 6 / 8 = 3 beats.
  const double bar_length = 4.0 * numerator / std::max<std::uint32_t>(denominator, 1);
  if (bar_length > 0.0 && std::isfinite(t.beats) && t.beats >= t.bar_start_beats + bar_length) {
    // One step may cross several bars: 7 beats past the bar start in 4/4 gives one whole bar, and
    // the start moves by 4.
    const double whole = std::floor((t.beats - t.bar_start_beats) / bar_length);
    if (whole < 1e15) {  // a bar count that fits; further than that the bar is left as it was
      t.bar_start_beats += whole * bar_length;
      t.bar = base::sat_add(t.bar, static_cast<std::int64_t>(whole));
    }
  }
  return t;
}

bool Plugin::set_sample(std::shared_ptr<const SampleSource> sample) {
  sample.reset();
  return false;
}

std::expected<void, std::string> Plugin::open_editor() {
  return std::unexpected(std::string("no editor"));
}

// The spans view the caller's vectors, so resizing or destroying an inner vector leaves its span
// dangling.
std::vector<std::span<float>> spans_of(std::vector<std::vector<float>>& channels) {
  std::vector<std::span<float>> out;
  out.reserve(channels.size());
  for (auto& c : channels) out.emplace_back(c);
  return out;
}

json::Value plugin_json(const PluginInfo& info) {
  json::Value params = json::Value::array();
  for (const auto& p : info.params) params.push_back(json::to_value(p));
  json::Value v = json::Value::object();
  v["id"] = std::string(info.id);
  v["name"] = std::string(info.name);
  v["category"] = std::string(json::enum_name(info.category));
  v["instrument"] = info.is_instrument;
  v["params"] = std::move(params);
  return v;
}

}  // namespace halvorin::dsp

namespace halvorin::json {

void Codec<dsp::ParamInfo>::write(Out& o, const dsp::ParamInfo& p) {
  o.begin_object();
  o.key("id");
  o.string(p.id);
  o.key("name");
  o.string(p.name);
  o.field("min", p.min);
  o.field("max", p.max);
  o.field("default", p.default_value);
  o.field("unit", p.unit);
  o.field("taper", p.taper);
  o.key("choices");
  o.begin_array();
  for (auto c : p.choices) o.string(c);
  o.end_array();
  o.end_object();
}

}  // namespace halvorin::json
