// The session document: writer, reader with its version rule, and the session record's JSON form.

#include <halvorin/model/cow_json.hpp>
#include <halvorin/model/session.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace halvorin::model::session {

namespace {

// A document whose counter is this close to the top is refused: the counter could not keep handing out
// fresh identifiers (at the largest value it would give the same one again and again).
constexpr std::uint64_t kIdHeadroom = std::uint64_t{1} << 32;

// Finds whether a record holds a number that is not finite, by writing it nowhere.
class NonFiniteProbe final : public json::Out {
 public:
  void begin_object() override {}
  void key(std::string_view) override {}
  void end_object() override {}
  void begin_array() override {}
  void end_array() override {}
  void null() override {}
  void boolean(bool) override {}
  void u64(std::uint64_t) override {}
  void i64(std::int64_t) override {}
  void f64(double v) override { found_ = found_ || !std::isfinite(v); }
  void f32(float v) override { found_ = found_ || !std::isfinite(v); }
  void string(std::string_view) override {}
  void value(const json::Value&) override {}
  bool found() const { return found_; }

 private:
  bool found_ = false;
};

template <class T>
bool has_non_finite(const T& v) {
  NonFiniteProbe p;
  json::write(p, v);
  return p.found();
}

// The document text writer, with any number that is not finite written as 0 (null would not read back).
// Fields whose repair after loading has another replacement are fixed before writing.
class DocumentOut final : public json::Out {
 public:
  void begin_object() override { t_.begin_object(); }
  void key(std::string_view k) override { t_.key(k); }
  void end_object() override { t_.end_object(); }
  void begin_array() override { t_.begin_array(); }
  void end_array() override { t_.end_array(); }
  void null() override { t_.null(); }
  void boolean(bool b) override { t_.boolean(b); }
  void u64(std::uint64_t v) override { t_.u64(v); }
  void i64(std::int64_t v) override { t_.i64(v); }
  void f64(double v) override { t_.f64(std::isfinite(v) ? v : 0.0); }
  void f32(float v) override { t_.f32(std::isfinite(v) ? v : 0.0f); }
  void string(std::string_view s) override { t_.string(s); }
  void value(const json::Value& v) override { t_.value(v); }
  std::string take() { return t_.take(); }
  void pass_to(std::function<void(std::string_view)> sink) { t_.pass_to(std::move(sink)); }
  void flush() { t_.flush(); }

 private:
  json::TextOut t_;
};

bool track_needs_fix(const track::Track& t) {
  if (has_non_finite(t.mixer)) return true;
  for (const auto& p : t.playlists)
    for (const auto& c : *p.clips)
      if (!std::isfinite(c.stretch)) return true;
  for (const auto& l : t.automation)
    for (const auto& p : l.points)
      if (!std::isfinite(p.value)) return true;
  return false;
}

// Gives the fields with their own replacement the value the repair after loading would give them.
void prepare_for_writing(Session& s) {
  for (auto& handle : s.tracks) {
    if (!track_needs_fix(*handle)) continue;
    auto& t = handle.mut();
    if (has_non_finite(t.mixer)) t.mixer.sanitize();
    for (auto& p : t.playlists) {
      const auto& list = *p.clips;
      if (std::all_of(list.begin(), list.end(), [](const clip::Clip& c) { return std::isfinite(c.stretch); }))
        continue;
      for (auto& c : p.clips.mut())
        if (!std::isfinite(c.stretch)) c.stretch = 1.0;
    }
    for (auto& l : t.automation)
      std::erase_if(l.points, [](const automation::AutomationPoint& p) { return !std::isfinite(p.value); });
  }
  // A setting that is not a number reads as absent anyway.
  std::erase_if(s.edit.values, [](const auto& e) { return !std::isfinite(e.second); });
  if (!std::isfinite(s.edit.zoom.samples_per_px)) s.edit.zoom.samples_per_px = 1024.0;
}

// Whether `prepare_for_writing` would change anything: most sessions are written as they are, without
// a copy of every record first.
bool needs_preparing(const Session& s) {
  for (const auto& handle : s.tracks)
    if (track_needs_fix(*handle)) return true;
  for (const auto& e : s.edit.values)
    if (!std::isfinite(e.second)) return true;
  return !std::isfinite(s.edit.zoom.samples_per_px);
}

// Writes the document of `s` to `out`, prepared as `prepare_for_writing` prepares it.
void write_document(DocumentOut& out, const Session& s) {
  if (!needs_preparing(s)) return json::write(out, s);
  Session copy = s;
  prepare_for_writing(copy);
  json::write(out, copy);
}

// The rate, the tempos and the meters are the values every position depends on. The edit commands refuse
// values outside the time library's limits; a document holding one (a rate of 0 puts every line of the grid
// on one sample, a rate of 4 GHz makes every source resample for minutes) is refused the same way, naming the
// field, rather than half-working.
std::expected<void, SessionError> check_time_base(const Session& s) {
  if (auto ok = time::SampleRate::make(s.sample_rate); !ok)
    return std::unexpected(
        SessionError::not_session(fmt::format("{} at `sample_rate`", ok.error().message())));
  for (std::size_t k = 0; k < s.tempo.tempos.size(); ++k)
    if (auto ok = time::check_tempo(s.tempo.tempos[k].bpm); !ok)
      return std::unexpected(
          SessionError::not_session(fmt::format("{} at `tempo.tempos[{}].bpm`", ok.error().message(), k)));
  // A meter of 4/0 or 0/3 has no beat length: bars and the MIDI export have nothing to count with. Any
  // other meter is kept as written (5/3, 65/4 and 4/128 count bars well enough, and files holding them
  // opened before); only the meter commands keep to the usual numerators and powers of two.
  for (std::size_t k = 0; k < s.tempo.meters.size(); ++k) {
    const auto& m = s.tempo.meters[k];
    if (m.numerator != 0 && m.denominator != 0) continue;
    return std::unexpected(SessionError::not_session(fmt::format(
        "{} at `tempo.meters[{}].{}`", time::TimeError::invalid_meter(m.numerator, m.denominator).message(),
        k, m.numerator == 0 ? "numerator" : "denominator")));
  }
  return {};
}

}  // namespace

std::expected<std::string, SessionError> Session::to_json() const {
  DocumentOut out;
  write_document(out, *this);
  return out.take();
}

void Session::write_json(const std::function<void(std::string_view)>& sink) const {
  DocumentOut out;
  out.pass_to(sink);
  write_document(out, *this);
  out.flush();
}

std::expected<Session, SessionError> Session::from_json(std::string_view text) {
  auto parsed = json::parse_value_tree(text);
  if (!parsed) return std::unexpected(SessionError::not_session(parsed.error().text()));
  const json::Node& node = parsed->root();
  const json::Node* version = node.kind() == json::Kind::Object ? node.find("format_version") : nullptr;
  if (version == nullptr || version->kind() != json::Kind::U64)
    return std::unexpected(SessionError::not_session("missing format_version"));
  const auto v = version->u();
  if (v > kFormatVersion) {
    const auto shown =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    return std::unexpected(SessionError::too_new(shown));
  }
  Session s;
  if (auto st = json::read(node, s); !st)
    return std::unexpected(SessionError::not_session(st.error().text()));
  if (auto ok = check_time_base(s); !ok) return std::unexpected(ok.error());
  s.sanitize();
  if (s.next_id > std::numeric_limits<std::uint64_t>::max() - kIdHeadroom)
    return std::unexpected(SessionError::not_session(
        fmt::format("identifier counter {} leaves no room for new identifiers", s.next_id)));
  return s;
}

}  // namespace halvorin::model::session

namespace halvorin::json {

using model::ClipId;
using model::session::Session;

namespace {

void write_originals(Out& o, const std::map<ClipId, base::Cow<midi::Sequence>>& m) {
  o.begin_object();
  for (const auto& [id, seq] : m) o.field(std::to_string(id.value), seq);
  o.end_object();
}

Status read_originals(const Node& n, std::map<ClipId, base::Cow<midi::Sequence>>& out) {
  if (n.kind() != Kind::Object) return std::unexpected(invalid_type(n, "a map"));
  std::map<ClipId, base::Cow<midi::Sequence>> r;
  for (const auto& m : n.members()) {
    std::uint64_t k = 0;
    if (auto st = read_integer_key(m, k, "u64"); !st) return st;
    base::Cow<midi::Sequence> seq;
    if (auto st = json::read(m.value(), seq); !st) return st;
    r.insert_or_assign(ClipId{k}, std::move(seq));
  }
  out = std::move(r);
  return {};
}

}  // namespace

void Codec<Session>::write(Out& o, const Session& s) {
  o.begin_object();
  o.field("format_version", s.format_version);
  o.field("name", s.name);
  o.field("sample_rate", s.sample_rate);
  o.field("bit_depth", s.bit_depth);
  o.field("frame_rate", s.frame_rate);
  o.field("timecode_start", s.timecode_start);
  o.field("tempo", s.tempo);
  o.field("key_signatures", s.key_signatures);
  o.field("tracks", s.tracks);
  o.field("sources", s.sources);
  o.field("videos", s.videos);
  o.field("busses", s.busses);
  o.field("outputs", s.outputs);
  o.field("markers", s.markers);
  o.field("groups", s.groups);
  o.field("edit", s.edit);
  o.field("next_id", s.next_id);
  o.field("comments", s.comments);
  o.key("midi_originals");
  write_originals(o, s.midi_originals);
  o.end_object();
}

Status Codec<Session>::read(const Node& n, Session& out) {
  Session s;
  auto st = Record(n, "Session")
                .req("format_version", s.format_version)
                .req("name", s.name)
                .req("sample_rate", s.sample_rate)
                .req("bit_depth", s.bit_depth)
                .req("frame_rate", s.frame_rate)
                .req("timecode_start", s.timecode_start)
                .req("tempo", s.tempo)
                .opt("key_signatures", s.key_signatures)
                .req("tracks", s.tracks)
                .req("sources", s.sources)
                .opt("videos", s.videos)
                .req("busses", s.busses)
                .req("outputs", s.outputs)
                .req("markers", s.markers)
                .req("groups", s.groups)
                .req("edit", s.edit)
                .req("next_id", s.next_id)
                .opt("comments", s.comments)
                .custom("midi_originals", Record::Presence::Defaulted,
                        [&s](const Node& v) { return read_originals(v, s.midi_originals); })
                .finish();
  if (st) out = std::move(s);
  return st;
}

}  // namespace halvorin::json
