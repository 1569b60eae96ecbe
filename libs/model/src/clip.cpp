#include <halvorin/model/clip.hpp>
#include <halvorin/model/cow_json.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace halvorin::model::clip {

namespace {

constexpr std::array<std::string_view, 5> kShapeLabels{"Linear", "Equal Power", "S-Curve", "Exponential",
                                                       "Logarithmic"};

std::string normalise_shape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The fade position as a fraction of its length, NaN counted as 0, clamped to 0..1.
float fade_t(std::int64_t num, std::int64_t len) {
  float t = static_cast<float>(num) / static_cast<float>(len);
  if (std::isnan(t)) t = 0.0f;
  return std::clamp(t, 0.0f, 1.0f);
}

using Envelope = std::vector<std::pair<std::int64_t, float>>;

// The level between point k - 1 and point k, the first point at or after the offset. Worked in double and
// rounded once: a cut puts a point at the level found here, and the segment from it must play what the
// segment it was cut from played. In float the position's ratio and the step were each rounded, and the two
// segments differed by many times the rounding of that one new level.
float segment_db(const Envelope& env, std::size_t k, std::int64_t offset) {
  const auto& q = env[k];
  const auto& p = env[k - 1];
  if (q.first <= p.first) return q.second;
  const auto num = static_cast<double>(base::sat_sub(offset, p.first));
  const auto den = static_cast<double>(base::sat_sub(q.first, p.first));
  const double from = p.second;
  return static_cast<float>(from + num / den * (static_cast<double>(q.second) - from));
}

// The index of the first point from the second on at or after the offset, the point count when none is.
std::size_t point_at_or_after(const Envelope& env, std::int64_t offset) {
  std::size_t k = 1;
  while (k < env.size() && env[k].first < offset) ++k;
  return k;
}

float envelope_db(const Envelope& env, std::int64_t offset) {
  if (env.empty()) return 0.0f;
  if (env.front().first >= offset || env.size() == 1) return env.front().second;
  const std::size_t k = point_at_or_after(env, offset);
  return k < env.size() ? segment_db(env, k, offset) : env.back().second;
}

// The clip's gain at an offset whose envelope level is already known.
float gain_with(const Clip& c, std::int64_t offset, float env_db) {
  const float total = c.gain_db + env_db;
  float g = 0.0f;
  if (!std::isnan(total) && total > -144.0f) g = std::pow(10.0f, std::min(total, 48.0f) / 20.0f);
  if (c.fade_in.len > 0 && offset < c.fade_in.len)
    g *= curve(c.fade_in.shape, fade_t(base::sat_add(offset, c.fade_in.skip), c.fade_in.curve_len()));
  const std::int64_t rest = base::sat_sub(c.length, offset);
  if (c.fade_out.len > 0 && rest <= c.fade_out.len)
    g *= curve(c.fade_out.shape, fade_t(base::sat_add(rest, c.fade_out.skip), c.fade_out.curve_len()));
  return g;
}

}  // namespace

std::string_view label(FadeShape s) noexcept {
  return kShapeLabels[static_cast<std::size_t>(s)];
}

std::optional<FadeShape> fade_shape_from_id(std::string_view text) {
  const std::string wanted = normalise_shape(text);
  for (std::size_t k = 0; k < kShapeLabels.size(); ++k)
    if (normalise_shape(kShapeLabels[k]) == wanted) return static_cast<FadeShape>(k);
  return std::nullopt;
}

float curve(FadeShape s, float t) noexcept {
  constexpr float kPi = 3.1415927f;
  constexpr float kHalfPi = 1.5707964f;
  switch (s) {
    case FadeShape::Linear:
      return t;
    case FadeShape::EqualPower:
      return std::sin(t * kHalfPi);
    case FadeShape::SCurve:
      return 0.5f - 0.5f * std::cos(kPi * t);
    case FadeShape::Exponential:
      return t * t * t;
    case FadeShape::Logarithmic: {
      const float u = 1.0f - t;
      return 1.0f - u * u * u;
    }
  }
  return t;
}

Clip Clip::audio(ClipId id, std::string name, SourceId source, std::int64_t offset, std::int64_t start,
                 std::int64_t length) {
  Clip c;
  c.id = id;
  c.name = std::move(name);
  c.start = start;
  c.length = std::max<std::int64_t>(length, 1);
  c.content.value = ClipContent::Audio{source, offset};
  return c;
}

Clip Clip::midi(ClipId id, std::string name, std::int64_t start, std::int64_t length,
                midi::Sequence sequence) {
  Clip c = audio(id, std::move(name), SourceId{}, 0, start, length);
  c.content.value = ClipContent::Midi{base::Cow<midi::Sequence>(std::move(sequence))};
  return c;
}

Clip Clip::video(ClipId id, std::string name, SourceId source, std::int64_t offset, std::int64_t start,
                 std::int64_t length) {
  Clip c = audio(id, std::move(name), SourceId{}, 0, start, length);
  c.content.value = ClipContent::Video{source, offset};
  return c;
}

std::int64_t Clip::end() const noexcept {
  return base::sat_add(start, length);
}

float Clip::gain_at(std::int64_t offset) const noexcept {
  return gain_with(*this, offset, envelope_db(gain_env, offset));
}

void Clip::gains_from(std::int64_t first, std::span<float> out) const noexcept {
  // The first point at or after an offset only moves on as the offsets rise, whatever the points' order,
  // so the envelope is walked once rather than searched from its start for every sample.
  std::size_t k = 1;
  for (std::size_t j = 0; j < out.size(); ++j) {
    const std::int64_t offset = base::sat_add(first, static_cast<std::int64_t>(j));
    float db = 0.0f;
    if (!gain_env.empty()) {
      if (gain_env.front().first >= offset || gain_env.size() == 1) {
        db = gain_env.front().second;
      } else {
        while (k < gain_env.size() && gain_env[k].first < offset) ++k;
        db = k < gain_env.size() ? segment_db(gain_env, k, offset) : gain_env.back().second;
      }
    }
    out[j] = gain_with(*this, offset, db);
  }
}

bool Clip::gain_constant_over(std::int64_t first, std::int64_t last) const noexcept {
  if (first > last) return true;
  if (fade_in.len > 0 && first < fade_in.len) return false;
  if (fade_out.len > 0 && base::sat_sub(length, last) <= fade_out.len) return false;
  if (gain_env.size() <= 1 || last <= gain_env.front().first) return true;
  // Every offset of the range reads the points between these two (the first one alone before it, the last
  // one alone past the end): equal finite levels there interpolate to exactly that level.
  const std::size_t lo = first <= gain_env.front().first ? 0 : point_at_or_after(gain_env, first) - 1;
  const std::size_t hi = std::min(point_at_or_after(gain_env, last), gain_env.size() - 1);
  const float level = gain_env[lo].second;
  if (!std::isfinite(level)) return false;
  for (std::size_t k = lo + 1; k <= hi; ++k)
    if (gain_env[k].second != level || std::signbit(gain_env[k].second) != std::signbit(level)) return false;
  return true;
}

void Clip::clamp_fades() noexcept {
  fade_in.len = std::clamp<std::int64_t>(fade_in.len, 0, length);
  fade_out.len = std::clamp<std::int64_t>(fade_out.len, 0, length);
}

void Clip::trim_end_to(std::int64_t new_end) noexcept {
  const std::int64_t min_end = base::sat_add(start, 1);
  length = base::sat_sub(std::max(new_end, min_end), start);
  clamp_fades();
}

Fade scaled_fade(const Fade& f, double ratio) noexcept {
  const auto scale = [&](std::int64_t v) { return base::f64_to_i64(std::round(static_cast<double>(v) * ratio)); };
  Fade out{scale(f.len), f.shape, scale(f.curve), scale(f.skip)};
  if (out.skip == 0 && out.curve == out.len) out.curve = 0;
  return out;
}

bool is_stretched(double stretch) noexcept {
  return std::isfinite(stretch) && stretch > 0.0 && std::fabs(stretch - 1.0) >= 1e-9;
}

std::int64_t source_frames(std::int64_t timeline, double stretch) noexcept {
  if (!is_stretched(stretch)) return timeline;
  return base::f64_to_i64(std::round(static_cast<double>(timeline) / stretch));
}

float envelope_at(const std::vector<std::pair<std::int64_t, float>>& env, std::int64_t offset) noexcept {
  return envelope_db(env, offset);
}

void Clip::trim_start_to(std::int64_t pos) noexcept {
  const std::int64_t new_start = std::min(pos, base::sat_sub(end(), 1));
  const std::int64_t delta = base::sat_sub(new_start, start);
  // The renderer reads the source at offset + position / stretch, so the offset moves by the source
  // frames that the timeline distance covers, not by the distance itself. A stretched clip keeps where its
  // source is laid out and shows, as its offset, the frame nearest its new start.
  std::int64_t frames = delta;
  if (is_stretched(stretch)) {
    const std::int64_t lead = base::sat_add(stretch_lead, delta);
    frames = base::sat_sub(source_frames(lead, stretch), source_frames(stretch_lead, stretch));
    stretch_lead = lead;
  }
  if (auto* a = content.audio()) a->offset = base::sat_add(a->offset, frames);
  if (auto* v = content.video()) v->offset = base::sat_add(v->offset, frames);
  length = std::max<std::int64_t>(base::sat_sub(length, delta), 1);
  start = new_start;
  clamp_fades();
  if (gain_env.empty()) return;
  // A start moved into the envelope keeps the level the envelope had there: without a point at the new
  // start the first remaining point's level would reach back over the samples before it.
  const float level_here = delta > 0 ? envelope_db(gain_env, delta) : 0.0f;
  std::vector<std::pair<std::int64_t, float>> env;
  env.reserve(gain_env.size() + 1);
  for (const auto& [off, db] : gain_env) {
    const std::int64_t moved = base::sat_sub(off, delta);
    if (moved >= 0) env.emplace_back(moved, db);
  }
  if (delta > 0 && (env.empty() || env.front().first > 0)) env.insert(env.begin(), {0, level_here});
  gain_env = std::move(env);
}

void Clip::set_stretch(double v) noexcept {
  stretch = v;
  stretch_lead = 0;
}

std::optional<SourceLayout> Clip::layout() const noexcept {
  SourceLayout l;
  std::int64_t offset = 0;
  if (const auto* a = content.audio()) {
    l.source = a->source;
    offset = a->offset;
  } else if (const auto* v = content.video()) {
    l.source = v->source;
    l.video = true;
    offset = v->offset;
  } else {
    return std::nullopt;
  }
  if (!is_stretched(stretch)) {
    l.at = base::sat_sub(start, offset);
    return l;
  }
  l.stretch = stretch;
  l.at = base::sat_sub(start, stretch_lead);
  l.frame = base::sat_sub(offset, source_frames(stretch_lead, stretch));
  return l;
}

std::pair<std::int64_t, std::int64_t> Clip::file_span(std::int64_t frames) const noexcept {
  const auto l = layout();
  if (!l) return {start, end()};
  if (!is_stretched(l->stretch)) return {l->at, base::sat_add(l->at, frames)};
  // The first and last positions whose source position lies in 0..frames; a product a hair above a whole
  // number is that number.
  const auto first_at_or_after = [&](std::int64_t frame) {
    const double x = static_cast<double>(l->at) + static_cast<double>(base::sat_sub(frame, l->frame)) * l->stretch;
    return base::f64_to_i64(std::ceil(x - 1e-6));
  };
  return {first_at_or_after(0), first_at_or_after(frames)};
}

json::Result<ClipLanes> read_clip_lanes(std::string_view text) {
  return json::from_text<ClipLanes>(text);
}

}  // namespace halvorin::model::clip

namespace halvorin::json {

using model::clip::Clip;
using model::clip::ClipContent;
using model::clip::Fade;
using model::clip::FadeShape;

namespace {

constexpr std::array<std::string_view, 3> kContentNames{"Audio", "Midi", "Video"};

// Keys added after the record's first form: read from an object only, so that the array form and its
// messages stay as they were, and written only when they hold something.
template <class T>
Status read_later_key(const Node& n, std::string_view key, T& out) {
  if (n.kind() != Kind::Object) return {};
  const Node* v = n.find(key);
  if (v == nullptr) return {};
  return json::read(*v, out);
}

// Read straight from text, an enumeration that is neither a name nor a one-key object is refused as a
// missing variant identifier; from a value, as a value that is neither a string nor a map.
Result<Variant> read_named(const Node& n, std::span<const std::string_view> names) {
  if (n.from_text() && n.kind() != Kind::String && n.kind() != Kind::Object)
    return std::unexpected(invalid_type(n, "variant identifier"));
  return read_variant(n, names);
}

}  // namespace

void Codec<FadeShape>::write(Out& o, FadeShape v) {
  o.string(enum_name(v));
}

Status Codec<FadeShape>::read(const Node& n, FadeShape& out) {
  auto v = read_named(n, EnumNames<FadeShape>::names);
  if (!v) return std::unexpected(v.error());
  if (auto st = expect_unit(*v); !st) return st;
  out = static_cast<FadeShape>(v->index);
  return {};
}

void Codec<Fade>::write(Out& o, const Fade& v) {
  o.begin_object();
  o.field("len", v.len);
  o.field("shape", v.shape);
  if (v.curve != 0) o.field("curve", v.curve);
  if (v.skip != 0) o.field("skip", v.skip);
  o.end_object();
}

Status Codec<Fade>::read(const Node& n, Fade& out) {
  Fade f;
  auto st = Record(n, "Fade").req("len", f.len).req("shape", f.shape).finish();
  if (st) st = read_later_key(n, "curve", f.curve);
  if (st) st = read_later_key(n, "skip", f.skip);
  if (st) out = f;
  return st;
}

void Codec<ClipContent>::write(Out& o, const ClipContent& v) {
  o.begin_object();
  if (const auto* a = v.audio()) {
    o.key("Audio");
    o.begin_object();
    o.field("source", a->source);
    o.field("offset", a->offset);
    o.end_object();
  } else if (const auto* m = v.midi()) {
    o.key("Midi");
    o.begin_object();
    o.field("sequence", m->sequence);
    o.end_object();
  } else if (const auto* vid = v.video()) {
    o.key("Video");
    o.begin_object();
    o.field("source", vid->source);
    o.field("offset", vid->offset);
    o.end_object();
  }
  o.end_object();
}

Status Codec<ClipContent>::read(const Node& n, ClipContent& out) {
  auto v = read_named(n, kContentNames);
  if (!v) return std::unexpected(v.error());
  auto fields = expect_struct_variant(*v);
  if (!fields) return std::unexpected(fields.error());
  const Node& f = **fields;
  switch (v->index) {
    case 0: {
      ClipContent::Audio a;
      auto st =
          Record(f, "variant ClipContent::Audio").req("source", a.source).req("offset", a.offset).finish();
      if (st) out.value = a;
      return st;
    }
    case 1: {
      ClipContent::Midi m;
      auto st = Record(f, "variant ClipContent::Midi").req("sequence", m.sequence).finish();
      if (st) out.value = std::move(m);
      return st;
    }
    default: {
      ClipContent::Video vid;
      auto st = Record(f, "variant ClipContent::Video")
                    .req("source", vid.source)
                    .req("offset", vid.offset)
                    .finish();
      if (st) out.value = vid;
      return st;
    }
  }
}

void Codec<Clip>::write(Out& o, const Clip& c) {
  o.begin_object();
  o.field("id", c.id);
  o.field("name", c.name);
  o.field("start", c.start);
  o.field("length", c.length);
  o.field("content", c.content);
  o.field("gain_db", c.gain_db);
  o.field("gain_env", c.gain_env);
  o.field("fade_in", c.fade_in);
  o.field("fade_out", c.fade_out);
  o.field("muted", c.muted);
  o.field("edit_locked", c.edit_locked);
  o.field("time_locked", c.time_locked);
  o.field("rating", c.rating);
  o.field("sync_point", c.sync_point);
  o.field("color", c.color);
  o.field("stretch", c.stretch);
  o.field("group", c.group);
  if (c.stretch_lead != 0) o.field("stretch_lead", c.stretch_lead);
  o.end_object();
}

Status Codec<Clip>::read(const Node& n, Clip& out) {
  Clip c;
  auto st = Record(n, "Clip")
                .req("id", c.id)
                .req("name", c.name)
                .req("start", c.start)
                .req("length", c.length)
                .req("content", c.content)
                .opt("gain_db", c.gain_db)
                .opt("gain_env", c.gain_env)
                .opt("fade_in", c.fade_in)
                .opt("fade_out", c.fade_out)
                .opt("muted", c.muted)
                .opt("edit_locked", c.edit_locked)
                .opt("time_locked", c.time_locked)
                .opt("rating", c.rating)
                .opt("sync_point", c.sync_point)
                .opt("color", c.color)
                .opt("stretch", c.stretch)
                .opt("group", c.group)
                .finish();
  if (st) st = read_later_key(n, "stretch_lead", c.stretch_lead);
  if (st) out = std::move(c);
  return st;
}

}  // namespace halvorin::json
