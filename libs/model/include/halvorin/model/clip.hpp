#pragma once
// A clip: one region of a playlist that plays a stretch of an audio source, a MIDI sequence of its own or a
// stretch of a video source, with its gain, gain envelope, fades and flags.

#include <halvorin/base/cow.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/ids.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvorin::model {

// A display colour: red, green, blue.
using Rgb = std::array<std::uint8_t, 3>;

}  // namespace halvorin::model

namespace halvorin::model::clip {

enum class FadeShape : std::uint8_t { Linear, EqualPower, SCurve, Exponential, Logarithmic };

// "Linear", "Equal Power", "S-Curve", "Exponential", "Logarithmic".
std::string_view label(FadeShape s) noexcept;
// A shape by its label in any ASCII case, spaces, hyphens and underscores ignored ("equal_power",
// "S-Curve", "SCURVE"); none for anything else.
std::optional<FadeShape> fade_shape_from_id(std::string_view text);
// The curve value at t in 0..1, in 32-bit floats.
float curve(FadeShape s, float t) noexcept;

// A fade is usually a whole curve at the clip's edge. A clip cut from a faded one holds only a part of its
// fade's curve: `curve` is then the whole curve's length and `skip` how much of it lies beyond the clip's
// edge (before the start for a fade-in, after the end for a fade-out), so each piece plays the levels the
// clip played there and pieces healed back give the one fade again.
struct Fade {
  std::int64_t len = 0;  // samples; 0 means no fade
  FadeShape shape = FadeShape::EqualPower;
  std::int64_t curve = 0;  // length of the whole curve; 0: the fade's own length
  std::int64_t skip = 0;   // samples of the curve beyond the clip's edge

  // The length the curve is drawn over.
  std::int64_t curve_len() const noexcept { return curve > 0 ? curve : len; }
  // Whether this is a part of a longer curve rather than a whole fade.
  bool partial() const noexcept { return curve > 0 || skip != 0; }

  bool operator==(const Fade&) const = default;
};

// What a clip plays. The MIDI sequence is owned by the clip (shared copy-on-write between copies).
struct AudioContent {
  SourceId source{};
  std::int64_t offset = 0;  // source frame at the clip's first sample
  bool operator==(const AudioContent&) const = default;
};
struct MidiContent {
  base::Cow<midi::Sequence> sequence;
  bool operator==(const MidiContent&) const = default;
};
struct VideoContent {
  SourceId source{};  // a video source of the session
  std::int64_t offset = 0;
  bool operator==(const VideoContent&) const = default;
};

struct ClipContent {
  using Audio = AudioContent;
  using Midi = MidiContent;
  using Video = VideoContent;

  std::variant<Audio, Midi, Video> value;

  const Audio* audio() const { return std::get_if<Audio>(&value); }
  Audio* audio() { return std::get_if<Audio>(&value); }
  const Midi* midi() const { return std::get_if<Midi>(&value); }
  Midi* midi() { return std::get_if<Midi>(&value); }
  const Video* video() const { return std::get_if<Video>(&value); }
  Video* video() { return std::get_if<Video>(&value); }

  bool operator==(const ClipContent&) const = default;
};

// How a clip reads its source: at timeline position p it plays source position
// frame + (p - at) / stretch (exactly frame + p - at when not stretched). Two clips of the same source and
// layout play the same source position wherever they both lie.
struct SourceLayout {
  SourceId source{};
  bool video = false;
  double stretch = 1.0;
  std::int64_t at = 0;
  std::int64_t frame = 0;
  bool operator==(const SourceLayout&) const = default;
};

struct Clip {
  ClipId id{};
  std::string name;
  std::int64_t start = 0;   // timeline samples
  std::int64_t length = 1;  // at least 1 in every clip of a session
  ClipContent content;
  float gain_db = 0.0f;
  std::vector<std::pair<std::int64_t, float>> gain_env;  // (offset from the clip start, dB)
  Fade fade_in;
  Fade fade_out;
  bool muted = false;
  bool edit_locked = false;
  bool time_locked = false;
  std::uint8_t rating = 0;
  std::int64_t sync_point = 0;
  std::optional<Rgb> color;
  double stretch = 1.0;
  std::optional<std::uint64_t> group;  // clip-group id; clips with the same id form one group
  // A stretched clip's source is laid out from a point `stretch_lead` timeline samples before its start,
  // where it plays source frame offset - source_frames(stretch_lead, stretch): a piece cut from a
  // stretched clip keeps the clip's layout exactly instead of starting at the nearest whole frame.
  // Always 0 for a clip that is not stretched.
  std::int64_t stretch_lead = 0;

  // Constructors: the length is at least 1, every other field as above.
  static Clip audio(ClipId id, std::string name, SourceId source, std::int64_t offset, std::int64_t start,
                    std::int64_t length);
  static Clip midi(ClipId id, std::string name, std::int64_t start, std::int64_t length,
                   midi::Sequence sequence);
  static Clip video(ClipId id, std::string name, SourceId source, std::int64_t offset, std::int64_t start,
                    std::int64_t length);

  // start + length, saturating.
  std::int64_t end() const noexcept;
  // Linear gain at an offset from the clip start: gain, envelope, +48 dB cap, silence at -144 dB, fades.
  float gain_at(std::int64_t offset) const noexcept;
  // gain_at of offsets first, first + 1, ... into each element of `out`, the same values bit for bit.
  void gains_from(std::int64_t first, std::span<float> out) const noexcept;
  // Whether gain_at gives one value over the offsets [first, last]: no fade there and one envelope level.
  bool gain_constant_over(std::int64_t first, std::int64_t last) const noexcept;
  // Fade lengths into 0..=length.
  void clamp_fades() noexcept;
  // New end on the timeline; the length stays at least 1.
  void trim_end_to(std::int64_t end) noexcept;
  // New start on the timeline (at most end - 1); moves the audio or video offset by the source frames the
  // distance covers at the clip's stretch (a stretched clip keeps its layout, see `stretch_lead`), and the
  // envelope, which keeps its level at the new start.
  void trim_start_to(std::int64_t pos) noexcept;
  // Sets a new stretch; the source is laid out afresh from the clip's start.
  void set_stretch(double v) noexcept;
  // Where the source is laid out on the timeline (see `SourceLayout`); none for MIDI clips.
  std::optional<SourceLayout> layout() const noexcept;
  // The timeline span [first, end) over which the clip's layout reads source positions 0..frames.
  std::pair<std::int64_t, std::int64_t> file_span(std::int64_t frames) const noexcept;

  bool operator==(const Clip&) const = default;
};

// A fade's lengths times a ratio, each rounded to the nearest sample (a clip moved to another rate or
// length); the caller clamps `len` to the clip.
Fade scaled_fade(const Fade& f, double ratio) noexcept;
// Whether a stretch plays the source other than frame for frame: finite, positive and not within 1e-9 of 1.
bool is_stretched(double stretch) noexcept;
// Source frames played over `timeline` samples of a clip with this stretch (a stretch that is not finite
// and positive counts as 1), rounded to the nearest frame, halves away from zero.
std::int64_t source_frames(std::int64_t timeline, double stretch) noexcept;
// The envelope's level in dB at an offset from the clip start, as `Clip::gain_at` reads it.
float envelope_at(const std::vector<std::pair<std::int64_t, float>>& env, std::int64_t offset) noexcept;

// The clip lists of a clip group file, one per lane.
using ClipLanes = std::vector<std::vector<Clip>>;
// Reads lanes straight from JSON text; every error ends with " at line {} column {}" (`Error::text`).
json::Result<ClipLanes> read_clip_lanes(std::string_view text);

}  // namespace halvorin::model::clip

namespace halvorin::json {

template <>
struct EnumNames<model::clip::FadeShape> {
  static constexpr std::array<std::string_view, 5> names{"Linear", "EqualPower", "SCurve", "Exponential",
                                                         "Logarithmic"};
};
template <>
struct Codec<model::clip::FadeShape> {
  static void write(Out& o, model::clip::FadeShape v);
  static Status read(const Node& n, model::clip::FadeShape& out);
};
template <>
struct Codec<model::clip::Fade> {
  static void write(Out& o, const model::clip::Fade& v);
  static Status read(const Node& n, model::clip::Fade& out);
};
template <>
struct Codec<model::clip::ClipContent> {
  static void write(Out& o, const model::clip::ClipContent& v);
  static Status read(const Node& n, model::clip::ClipContent& out);
};
template <>
struct Codec<model::clip::Clip> {
  static void write(Out& o, const model::clip::Clip& v);
  static Status read(const Node& n, model::clip::Clip& out);
};

}  // namespace halvorin::json
