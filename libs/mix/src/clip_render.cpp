#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace halvorin::mix {

namespace {

constexpr std::size_t kGainChunk = 32;
constexpr std::size_t kFxChunk = 4096;
constexpr std::size_t kMaxFxChannels = 64;
constexpr std::size_t kFxMaxBlock = 16384;

// Sample at a whole index, 0 outside the channel.
float sample_at(const std::vector<float>& ch, std::int64_t index) noexcept {
  if (index < 0 || static_cast<std::uint64_t>(index) >= ch.size()) return 0.0f;
  return ch[static_cast<std::size_t>(index)];
}

// Sample at a fractional index by linear interpolation, 0 outside the channel.
float sample_between(const std::vector<float>& ch, double h) noexcept {
  const double fi = std::floor(h);
  const double size = static_cast<double>(ch.size());
  auto at = [&](double i) -> float {
    if (!(i >= 0.0) || i >= size) return 0.0f;
    return ch[static_cast<std::size_t>(i)];
  };
  const float a = at(fi);
  const float b = at(fi + 1.0);
  const float frac = static_cast<float>(h - fi);
  return a + (b - a) * frac;
}

// "clip_fx.{id}." into a fixed buffer.
struct Prefix {
  std::array<char, 48> buf{};
  std::size_t len = 0;
  explicit Prefix(model::ClipId clip) {
    const auto r = fmt::format_to_n(buf.data(), buf.size(), "clip_fx.{}.", clip.value);
    len = std::min(r.size, buf.size());
  }
  std::string_view view() const { return {buf.data(), len}; }
};

// Calls f(name, value) for each setting of the clip, in key order.
template <class F>
void for_each_setting(const std::map<std::string, double>& values, std::string_view prefix, F&& f) {
  for (const auto& [key, value] : values) {
    const std::string_view k(key);
    if (k.starts_with(prefix)) {
      f(k.substr(prefix.size()), static_cast<float>(value));
    } else if (k > prefix) {
      break;  // keys are sorted: every key with the prefix is behind us
    }
  }
}

bool bypassed(const model::session::Session& session, model::ClipId clip) {
  const std::string flag = fmt::format("clip_fx.bypass.{}", clip.value);
  return session.edit.flags.contains(flag);
}

std::unique_ptr<dsp::Plugin> make_fx(std::string_view id, float rate, std::size_t channels) {
  auto p = dsp::plugins::instantiate(id);
  if (p) p->prepare(rate, kFxMaxBlock, std::max<std::size_t>(channels, 1));
  return p;
}

void set_if_changed(dsp::Plugin& p, std::string_view param, float value) {
  const auto cur = p.param(param);
  if (!cur || std::isnan(*cur) || std::isnan(value) || *cur != value) p.set_param(param, value);
}

}  // namespace

void render_clip(const model::source::SourcePool& pool, const model::clip::Clip& clip,
                 std::int64_t block_start, std::size_t frames, std::span<std::vector<float>> dst) noexcept {
  const auto* audio = clip.content.audio();
  if (audio == nullptr) return;
  const std::int64_t block_end = base::sat_add(block_start, static_cast<std::int64_t>(frames));
  const std::int64_t from = std::max(clip.start, block_start);
  const std::int64_t to = std::min(block_end, base::sat_add(clip.start, clip.length));
  if (from >= to) return;
  const auto src = pool.get(audio->source);
  if (!src || src->buffer.channels.empty() || dst.empty()) return;
  const auto& channels = src->buffer.channels;
  const double v = std::isfinite(clip.stretch) && clip.stretch > 0.0 ? clip.stretch : 1.0;
  const bool unity = std::fabs(v - 1.0) < 1e-9;
  const std::size_t q = static_cast<std::size_t>(from - block_start);
  const std::size_t r = std::min(frames, static_cast<std::size_t>(to - block_start));
  for (std::size_t k = 0; k < dst.size(); ++k) {
    const auto& ch = channels[k % channels.size()];
    auto& out = dst[k];
    for (std::size_t c0 = q; c0 < r; c0 += kGainChunk) {
      const std::size_t len = std::min(kGainChunk, r - c0);
      const std::int64_t off0 = block_start + static_cast<std::int64_t>(c0) - clip.start;
      const std::int64_t off1 = std::min(off0 + static_cast<std::int64_t>(len) - 1, clip.length);
      const float g0 = clip.gain_at(off0);
      const float g1 = clip.gain_at(off1);
      const float e = static_cast<float>(std::max<std::size_t>(len - 1, 1));
      if (unity) {
        // The whole chunk inside both the source and the destination: no per-sample checks.
        const std::int64_t first = base::sat_add(off0, audio->offset);
        if (first >= 0 && static_cast<std::uint64_t>(first) + len <= ch.size() && c0 + len <= out.size()) {
          const float* in = ch.data() + first;
          for (std::size_t j = 0; j < len; ++j)
            out[c0 + j] += in[j] * (g0 + (static_cast<float>(j) / e) * (g1 - g0));
          continue;
        }
      }
      for (std::size_t j = 0; j < len; ++j) {
        const std::size_t pos = c0 + j;
        if (pos >= out.size()) break;
        const std::int64_t offset = off0 + static_cast<std::int64_t>(j);
        float x;
        if (unity) {
          x = sample_at(ch, base::sat_add(offset, audio->offset));
        } else {
          const double h = static_cast<double>(offset) / v + static_cast<double>(audio->offset);
          x = sample_between(ch, h);
        }
        const float g = g0 + (static_cast<float>(j) / e) * (g1 - g0);
        out[pos] += x * g;
      }
    }
  }
}

Channels render_clips(const model::session::Session& session, model::TrackId id, std::int64_t start,
                      std::int64_t end) {
  const auto* track = session.track(id);
  if (track == nullptr) return {};
  const std::int64_t length = std::max<std::int64_t>(base::sat_sub(end, start), 0);
  const std::size_t channels = std::max<std::size_t>(track->format.channels(), 1);
  const std::size_t frames = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(length), 536870912 / channels));
  // Each channel zeroed where it lives: filling from a zeroed prototype wrote every page twice, and a
  // track's whole range is rendered at once (stripping silence over a long playlist).
  Channels out(channels);
  for (auto& ch : out) ch.assign(frames, 0.0f);
  const auto* playlist = track->active();
  if (playlist == nullptr) return out;
  Channels temp;
  Channels chunk(channels);
  for (const auto& clip : playlist->clips.get()) {
    if (clip.muted) continue;
    const auto params = clip_fx_params(session, clip.id);
    if (!params) {
      render_clip(session.pool, clip, start, frames, out);
      continue;
    }
    temp.assign(channels, std::vector<float>(frames, 0.0f));
    render_clip(session.pool, clip, start, frames, temp);
    ClipFx fx;
    fx.channels = channels;
    fx.sample_rate = static_cast<float>(session.sample_rate);
    fx.configure(*params);
    for (std::size_t at = 0; at < frames; at += kFxChunk) {
      const std::size_t n = std::min(kFxChunk, frames - at);
      for (std::size_t c = 0; c < channels; ++c)
        chunk[c].assign(temp[c].begin() + static_cast<std::ptrdiff_t>(at),
                        temp[c].begin() + static_cast<std::ptrdiff_t>(at + n));
      fx.apply(chunk, n);
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < n; ++j) out[c][at + j] += chunk[c][j];
    }
  }
  return out;
}

std::optional<ClipFxParams> clip_fx_params(const model::session::Session& session, model::ClipId clip) {
  const auto& values = session.edit.values;
  if (values.empty()) return std::nullopt;
  const Prefix prefix(clip);
  ClipFxParams out;
  for_each_setting(values, prefix.view(),
                   [&](std::string_view name, float value) { out.emplace_back(std::string(name), value); });
  if (out.empty() || bypassed(session, clip)) return std::nullopt;
  return out;
}

bool has_clip_fx(const model::session::Session& session, model::ClipId clip) noexcept {
  const auto& values = session.edit.values;
  if (values.empty()) return false;
  const Prefix prefix(clip);
  bool any = false;
  for_each_setting(values, prefix.view(), [&](std::string_view, float) { any = true; });
  if (!any) return false;
  // The bypass flag is looked up only for clips that have settings.
  std::array<char, 48> buf{};
  const auto r = fmt::format_to_n(buf.data(), buf.size(), "clip_fx.bypass.{}", clip.value);
  const std::string_view flag(buf.data(), std::min(r.size, buf.size()));
  for (const auto& f : session.edit.flags) {
    if (f == flag) return false;
  }
  return true;
}

void ClipFx::configure(std::span<const std::pair<std::string, float>> params) {
  gain_db = 0.0f;
  bool wants_eq = false, wants_comp = false;
  for (const auto& [name, value] : params) {
    wants_eq = wants_eq || std::string_view(name).starts_with("eq.");
    wants_comp = wants_comp || std::string_view(name).starts_with("comp.");
  }
  if (wants_eq && !eq) eq = make_fx("eq_7band", sample_rate, channels);
  if (!wants_eq) eq.reset();
  if (wants_comp && !comp) comp = make_fx("compressor", sample_rate, channels);
  if (!wants_comp) comp.reset();
  for (const auto& [name, value] : params) {
    const std::string_view n(name);
    if (n.starts_with("eq.") && eq) {
      set_if_changed(*eq, n.substr(3), value);
    } else if (n.starts_with("comp.") && comp) {
      set_if_changed(*comp, n.substr(5), value);
    } else if (n == "gain") {
      gain_db = value;
    }
  }
}

void ClipFx::configure(const model::session::Session& session, model::ClipId clip) {
  const Prefix prefix(clip);
  gain_db = 0.0f;
  bool wants_eq = false, wants_comp = false;
  for_each_setting(session.edit.values, prefix.view(), [&](std::string_view name, float) {
    wants_eq = wants_eq || name.starts_with("eq.");
    wants_comp = wants_comp || name.starts_with("comp.");
  });
  if (wants_eq && !eq) eq = make_fx("eq_7band", sample_rate, channels);
  if (!wants_eq) eq.reset();
  if (wants_comp && !comp) comp = make_fx("compressor", sample_rate, channels);
  if (!wants_comp) comp.reset();
  for_each_setting(session.edit.values, prefix.view(), [&](std::string_view name, float value) {
    if (name.starts_with("eq.") && eq) {
      set_if_changed(*eq, name.substr(3), value);
    } else if (name.starts_with("comp.") && comp) {
      set_if_changed(*comp, name.substr(5), value);
    } else if (name == "gain") {
      gain_db = value;
    }
  });
}

void ClipFx::apply(std::span<std::vector<float>> buffers, std::size_t frames) {
  std::array<std::span<float>, kMaxFxChannels> spans{};
  const std::size_t count = std::min(buffers.size(), kMaxFxChannels);
  for (std::size_t c = 0; c < count; ++c) spans[c] = std::span<float>(buffers[c]);
  const dsp::Buffers bufs(spans.data(), count);
  if (eq) eq->process(bufs, frames);
  if (comp) comp->process(bufs, frames);
  if (std::fabs(gain_db) > 1e-6f) {
    const float factor = gain_db <= -144.0f ? 0.0f : std::pow(10.0f, std::min(gain_db, 200.0f) / 20.0f);
    for (auto& b : buffers)
      for (std::size_t j = 0; j < std::min(frames, b.size()); ++j) b[j] *= factor;
  }
}

}  // namespace halvorin::mix
