/*
 * Converts notes, control events and whole sequences to and from JSON. Writers emit objects with
 * fixed field names and readers collect the same names through Record, so a renamed field must
 * change on both sides. Sequence builds on the Note and CtrlEvent codecs, and CtrlEvent on
 * CtrlKind, which has two shapes. Readers fill a local value first, so a failed read leaves the
 * caller's object unchanged.
 */
#include <halvorin/midi/sequence.hpp>

#include <array>
#include <string_view>

namespace halvorin::json {

using midi::CtrlEvent;
using midi::CtrlKind;
using midi::Note;
using midi::Sequence;

namespace {
// Indexed by the numeric value of CtrlKind::Type when writing, and the matched index is cast back
// when reading, so the order here must follow that enum.
constexpr std::array<std::string_view, 5> kKindNames{"Cc", "PitchBend", "ChannelPressure", "PolyPressure",
                                                     "Program"};
}

void Codec<Note>::write(Out& o, const Note& v) {
  o.begin_object();
  o.field("pitch", v.pitch);
  o.field("velocity", v.velocity);
  o.field("release_velocity", v.release_velocity);
  o.field("channel", v.channel);
  o.field("start", v.start);
  o.field("length", v.length);
  o.end_object();
}

Status Codec<Note>::read(const Node& n, Note& out) {
  Note v;
  auto st = Record(n, "Note")
                .req("pitch", v.pitch)
                .req("velocity", v.velocity)
                .req("release_velocity", v.release_velocity)
                .req("channel", v.channel)
                .req("start", v.start)
                .req("length", v.length)
                .finish();
  if (st) out = v;
  return st;
}

void Codec<CtrlKind>::write(Out& o, const CtrlKind& v) {
  const auto name = kKindNames[static_cast<std::size_t>(v.type)];
  // A kind with a number becomes an object with one field, the name as key and the number as
  // value; the others become a bare string.
  if (!v.has_number()) {
    o.string(name);
    return;
  }
  o.begin_object();
  o.field(name, v.number);
  o.end_object();
}

Status Codec<CtrlKind>::read(const Node& n, CtrlKind& out) {
  auto variant = read_variant(n, kKindNames);
  if (!variant) return std::unexpected(variant.error());
  // The type must be set first, because has_number() on this value decides which of the two shapes
  // the input must have. The number stays 0 for the bare name.
  CtrlKind v{static_cast<CtrlKind::Type>(variant->index), 0};
  if (v.has_number()) {
    auto data = expect_newtype_variant(*variant);
    if (!data) return std::unexpected(data.error());
    if (auto st = json::read(**data, v.number); !st) return st;
  } else if (auto st = expect_unit(*variant); !st) {
    return st;
  }
  out = v;
  return {};
}

void Codec<CtrlEvent>::write(Out& o, const CtrlEvent& v) {
  o.begin_object();
  o.field("tick", v.tick);
  o.field("channel", v.channel);
  o.field("kind", v.kind);
  o.field("value", v.value);
  o.end_object();
}

Status Codec<CtrlEvent>::read(const Node& n, CtrlEvent& out) {
  CtrlEvent v;
  auto st = Record(n, "CtrlEvent")
                .req("tick", v.tick)
                .req("channel", v.channel)
                .req("kind", v.kind)
                .req("value", v.value)
                .finish();
  if (st) out = v;
  return st;
}

void Codec<Sequence>::write(Out& o, const Sequence& v) {
  o.begin_object();
  o.field("notes", v.notes);
  o.field("ctrls", v.ctrls);
  o.end_object();
}

Status Codec<Sequence>::read(const Node& n, Sequence& out) {
  Sequence v;
  auto st = Record(n, "Sequence").req("notes", v.notes).req("ctrls", v.ctrls).finish();
  if (st) out = std::move(v);
  return st;
}

}  // namespace halvorin::json
