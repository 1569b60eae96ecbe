// The score as a MusicXML 4.0 partwise document.

#include <halvorin/engine/io/score.hpp>

#include <fmt/format.h>

namespace halvorin::engine::score {

namespace {

// Indexed by pitch modulo 12, together with the table below. Black keys are always spelled as
// sharps: 61 gives 1, which is C sharp.
constexpr std::string_view kSteps[12] = {"C", "C", "D", "D", "E", "F", "F", "G", "G", "A", "A", "B"};
constexpr bool kSharp[12] = {false, true, false, true, false, false, true, false, true, false, true, false};

struct NoteType {
  std::string_view name;
  bool dotted;
};

// Names the durations that `emit` can produce, counted in sixteenths. The default serves for 1, so
// a new length in the layout's table needs a case here too.
NoteType note_type(std::uint32_t duration) {
  switch (duration) {
    case 16:
      return {"whole", false};
    case 12:
      return {"half", true};
    case 8:
      return {"half", false};
    case 6:
      return {"quarter", true};
    case 4:
      return {"quarter", false};
    case 3:
      return {"eighth", true};
    case 2:
      return {"eighth", false};
    default:
      return {"16th", false};
  }
}

// A rest is one note element, while a chord is one element per pitch, all with the same duration
// and ties.
void write_item(std::string& out, const Item& item) {
  const auto type = note_type(item.duration);
  const std::string_view dot = type.dotted ? "<dot/>" : "";
  if (item.pitches.empty()) {
    out += fmt::format("      <note><rest/><duration>{}</duration><voice>1</voice><type>{}</type>{}</note>\n",
                       item.duration, type.name, dot);
    return;
  }
  for (std::size_t i = 0; i < item.pitches.size(); ++i) {
    const int pitch = item.pitches[i];
    const bool sharp = kSharp[pitch % 12];
    out += "      <note>";
    // Marks a pitch as sounding with the one before it. Without this, a reader would place the
    // chord's notes one after another.
    if (i > 0) out += "<chord/>";
    out += fmt::format("<pitch><step>{}</step>", kSteps[pitch % 12]);
    if (sharp) out += fmt::format("<alter>{}</alter>", 1);
    // Middle C, pitch 60, gives 60 / 12 - 1 = octave 4. Pitches below 12 come out in octave -1.
    out += fmt::format("<octave>{}</octave></pitch><duration>{}</duration>", pitch / 12 - 1, item.duration);
    if (item.tie_stop) out += "<tie type=\"stop\"/>";
    if (item.tie_start) out += "<tie type=\"start\"/>";
    out += fmt::format("<voice>1</voice><type>{}</type>{}", type.name, dot);
    // The alter element above sets the pitch that sounds, and this one sets the sign that is
    // printed.
    if (sharp) out += "<accidental>sharp</accidental>";
    // Ties are written twice: the tie elements above are for the sound, the tied ones here for the
    // drawn curve. A piece in the middle of a long note has both a stop and a start.
    if (item.tie_stop || item.tie_start) {
      out += "<notations>";
      if (item.tie_stop) out += "<tied type=\"stop\"/>";
      if (item.tie_start) out += "<tied type=\"start\"/>";
      out += "</notations>";
    }
    out += "</note>\n";
  }
}

}  // namespace

// Works byte by byte, which leaves UTF-8 text whole, since the bytes of its multi-byte characters
// never equal the four replaced here.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the document in the order the format asks for: titles, then the list of parts, then the
// music of each part. The ids P1, P2 and so on must match between the list and the parts, so both
// loops count from 1 over the same vector.
std::string musicxml(const std::vector<Part>& parts, const ScoreSetup& setup) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
  out +=
      "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
      "\"http://www.musicxml.org/dtds/partwise.dtd\">\n";
  out += "<score-partwise version=\"4.0\">\n";
  out += fmt::format("  <work><work-title>{}</work-title></work>\n", xml_escape(setup.title));
  out += "  <identification>\n";
  if (!setup.composer.empty())
    out += fmt::format("    <creator type=\"composer\">{}</creator>\n", xml_escape(setup.composer));
  out += "    <encoding><software>Halvorin</software></encoding>\n  </identification>\n  <part-list>\n";
  for (std::size_t n = 1; n <= parts.size(); ++n)
    out += fmt::format("    <score-part id=\"P{}\"><part-name>{}</part-name></score-part>\n", n,
                       xml_escape(parts[n - 1].name));
  out += "  </part-list>\n";
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    const Part& part = parts[n - 1];
    out += fmt::format("  <part id=\"P{}\">\n", n);
    for (std::size_t m = 0; m < part.measures.size(); ++m) {
      const Measure& measure = part.measures[m];
      out += fmt::format("    <measure number=\"{}\">\n", m + 1);
      const bool first = m == 0;
      // The meter is written in the first measure and again only where it changes. Testing `first`
      // before the rest keeps `m - 1` from being used at 0.
      if (first || measure.beats != part.measures[m - 1].beats ||
          measure.beat_type != part.measures[m - 1].beat_type) {
        out += "      <attributes>";
        // Four divisions to a quarter note make one unit a sixteenth, the unit of the layout's
        // durations, so they are written unscaled. No key signature is set, which is why each
        // sharp carries its own sign.
        if (first) out += "<divisions>4</divisions><key><fifths>0</fifths></key>";
        out += fmt::format("<time><beats>{}</beats><beat-type>{}</beat-type></time>", measure.beats,
                           measure.beat_type);
        if (first)
          out += part.bass ? "<clef><sign>F</sign><line>4</line></clef>"
                           : "<clef><sign>G</sign><line>2</line></clef>";
        out += "</attributes>\n";
      }
      for (const auto& item : measure.items) write_item(out, item);
      out += "    </measure>\n";
    }
    out += "  </part>\n";
  }
  out += "</score-partwise>\n";
  return out;
}

}  // namespace halvorin::engine::score
