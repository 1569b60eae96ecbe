/*
 * Reads and writes memory locations and track groups as JSON. Each reader fills a local object and
 * hands it over after the record has been read without error, so the caller never sees half a
 * marker or group. Key names in a writer and its reader must stay the same.
 */
#include <halvorin/model/marker.hpp>

namespace halvorin::json {

using model::markers::Group;
using model::markers::MemoryLocation;

void Codec<MemoryLocation>::write(Out& o, const MemoryLocation& m) {
  o.begin_object();
  o.field("id", m.id);
  o.field("number", m.number);
  o.field("name", m.name);
  o.field("kind", m.kind);
  o.field("start", m.start);
  o.field("end", m.end);
  o.field("comments", m.comments);
  o.field("color", m.color);
  o.field("ruler", m.ruler);
  o.field("track", m.track);
  o.end_object();
}

// Comments, color, ruler and track may be missing and then keep the values of a new
// MemoryLocation; the other keys are required.
Status Codec<MemoryLocation>::read(const Node& n, MemoryLocation& out) {
  MemoryLocation m;
  auto st = Record(n, "MemoryLocation")
                .req("id", m.id)
                .req("number", m.number)
                .req("name", m.name)
                .req("kind", m.kind)
                .req("start", m.start)
                .req("end", m.end)
                .opt("comments", m.comments)
                .opt("color", m.color)
                .opt("ruler", m.ruler)
                .opt("track", m.track)
                .finish();
  if (st) out = std::move(m);
  return st;
}

void Codec<Group>::write(Out& o, const Group& g) {
  o.begin_object();
  o.field("id", g.id);
  o.field("name", g.name);
  // The letter is stored as text but goes through the Char wrapper in both directions, so that it
  // is handled as a single character and not as a free string.
  o.field("letter", Char{g.letter});
  o.field("members", g.members);
  o.field("edit", g.edit);
  o.field("mix", g.mix);
  o.field("active", g.active);
  o.field("color", g.color);
  o.field("attributes", g.attributes);
  o.end_object();
}

Status Codec<Group>::read(const Node& n, Group& out) {
  Group g;
  Char letter;
  auto st = Record(n, "Group")
                .req("id", g.id)
                .req("name", g.name)
                .req("letter", letter)
                .req("members", g.members)
                .req("edit", g.edit)
                .req("mix", g.mix)
                .req("active", g.active)
                .req("color", g.color)
                .opt("attributes", g.attributes)
                .finish();
  // The letter still sits in its wrapper at this point, so a failure has to return before it is
  // moved into the group.
  if (!st) return st;
  g.letter = std::move(letter.utf8);
  out = std::move(g);
  return {};
}

}  // namespace halvorin::json
