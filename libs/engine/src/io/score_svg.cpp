// The score drawn as one SVG page: staves, clefs, bar lines, notes, rests, ties.

#include <halvorin/engine/io/score.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace halvorin::engine::score {

namespace {

// Each system stacks one five-line staff per part, and a part's bars are wrapped onto systems by
// index. The outer function fixes the page geometry first, then walks systems, parts and bars,
// handing each existing bar to the measure code, which spaces its items and sends those without
// pitches to the rest code and the others to the chord code. All of them append to one string, so
// later elements paint over earlier ones. Durations count sixteenths: 4 is a quarter, 16 a whole
// note. Heights are counted in staff steps up from the bottom line, while SVG's y grows downwards.
constexpr double kPageWidth = 794;
constexpr double kStaffRight = 746;
constexpr double kPartHeight = 70;
constexpr double kSystemGap = 40;
constexpr double kTop = 110;
constexpr double kBottom = 48;
// Half the 7-unit gap between staff lines, so one step moves a note from a line to the next space.
// The 28 added to a staff's top elsewhere is its four gaps.
constexpr double kStep = 3.5;
constexpr bool kBlackKey[12] = {false, true,  false, true,  false, false,
                                true,  false, true,  false, true,  false};

// Three sixteenths are a dotted eighth, 6 a dotted quarter and 12 a dotted half; other lengths get
// no dot.
bool dotted(std::uint32_t d) {
  return d == 3 || d == 6 || d == 12;
}

void thin_line(std::string& out, double x1, double x2, double y) {
  out += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\" "
      "stroke-width=\"0.8\"/>\n",
      x1, y, x2, y);
}

void block_rest(std::string& out, double x, double y) {
  out += fmt::format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"9\" height=\"{:.1f}\"/>\n", x - 4.5, y, 3.5);
}

void rest_blob(std::string& out, double x, double y) {
  out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2\"/>\n", x, y);
}

void dot(std::string& out, double x, double y) {
  out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"1.3\"/>\n", x, y);
}

void draw_rest(std::string& out, const Item& item, double x, double y0) {
  const double v = y0 + 14;
  // Lengths 1, 2 and 3 reach the default branch, as does any length without a case of its own.
  switch (item.duration) {
    case 4:
    case 6:
      out += fmt::format(
          "<path d=\"M{:.1f} {:.1f} l 4 5 l -4 4 l 4 5 q -6 -2 -2 5\" fill=\"none\" stroke=\"black\" "
          "stroke-width=\"1.8\"/>\n",
          x - 2, v - 9);
      break;
    case 8:
    case 12:
      // The half rest sits on the middle line: its bottom edge is v. The whole rest below hangs
      // from the line above that, at y0 + 7.
      block_rest(out, x, v - 3.5);
      break;
    case 16:
      block_rest(out, x, y0 + 7);
      break;
    default:
      rest_blob(out, x - 2, v - 3);
      out += fmt::format(
          "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\" "
          "stroke-width=\"1.2\"/>\n",
          x + 2.5, v - 4, x - 1, v + 7);
      if (item.duration == 1) rest_blob(out, x - 3.5, v + 2);
  }
  if (dotted(item.duration)) dot(out, x + 7, y0 + 10.5);
}

// yb is the y of the staff's bottom line, step 0; the top line is step 8, at yb - 28.
void draw_chord(std::string& out, const Item& item, double x, double yb, bool treble) {
  const std::uint32_t d = item.duration;
  auto height = [&](std::int64_t t) { return yb - kStep * static_cast<double>(t); };
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  for (std::size_t i = 0; i < item.pitches.size(); ++i) {
    const std::uint8_t pitch = item.pitches[i];
    const std::int64_t t = staff_step(pitch, treble);
    // The first pitch seeds both extremes; starting from 0 would stretch the stem of a chord lying
    // wholly above or below the bottom line.
    lo = i == 0 ? t : std::min(lo, t);
    hi = i == 0 ? t : std::max(hi, t);
    const double y = height(t);
    // Lines fall on even steps, so ledger lines go every second step out to the note: t = -5 gets
    // them at -2 and -4.
    if (t <= -2)
      for (std::int64_t u = -2; u >= t; u -= 2) thin_line(out, x - 7, x + 7, height(u));
    if (t >= 10)
      for (std::int64_t u = 10; u <= t; u += 2) thin_line(out, x - 7, x + 7, height(u));
    out += fmt::format(
        "<ellipse cx=\"{:.1f}\" cy=\"{:.1f}\" rx=\"4.6\" ry=\"3.3\" transform=\"rotate(-20 {:.1f} {:.1f})\" "
        "fill=\"{}\" stroke=\"black\" stroke-width=\"1.1\"/>\n",
        x, y, x, y, d < 8 ? "black" : "white");
    // No key signature is drawn, so a black key carries its own sharp, on the step of the white
    // key below it.
    if (kBlackKey[pitch % 12])
      out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\">\u266f</text>\n", x - 14, y + 4);
    if (dotted(d)) dot(out, x + 8, y - 1.5);
  }
  if (d != 16) {
    // Step 4 is the middle line, so the stem goes up when the extremes average below it. A single
    // note on that line gives 8 and a stem down. Either way the stem spans the chord and runs
    // 24.5, seven steps, past its far note.
    const bool up = lo + hi < 8;
    const double sx = up ? x + 4.3 : x - 4.3;
    const double start = up ? height(lo) : height(hi);
    const double end = up ? height(hi) - 24.5 : height(lo) + 24.5;
    out += fmt::format(
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\" "
        "stroke-width=\"1\"/>\n",
        sx, start, sx, end);
    const int flags = d == 1 ? 2 : (d == 2 || d == 3) ? 1 : 0;
    for (int f = 0; f < flags; ++f) {
      // A second flag is set 5 units back from the stem's end, towards the heads.
      const double fy = up ? end + 5.0 * f : end - 5.0 * f;
      out += fmt::format(
          "<path d=\"M{:.1f} {:.1f} q 7 {:.1f} 5 {:.1f}\" fill=\"none\" stroke=\"black\" "
          "stroke-width=\"1.4\"/>\n",
          sx, fy, up ? 4.5 : -4.5, up ? 9.0 : -9.0);
    }
  }
  // The tie is a curve of fixed width under the first pitch, so it needs no position for the
  // following note. The empty check guards front().
  if (item.tie_start && !item.pitches.empty())
    out += fmt::format(
        "<path d=\"M{:.1f} {:.1f} q 8 5 16 0\" fill=\"none\" stroke=\"black\" stroke-width=\"0.9\"/>\n",
        x + 3, height(staff_step(item.pitches.front(), treble)) + 6);
}

void draw_measure(std::string& out, const Measure& measure, double x0, double w, double y0, bool treble) {
  std::uint64_t total = 0;
  for (const auto& item : measure.items) total += item.duration;
  // Keeps the division below defined when the durations add up to 0.
  total = std::max<std::uint64_t>(total, 1);
  std::uint64_t before = 0;
  const double yb = y0 + 28;
  for (const auto& item : measure.items) {
    // Items are spaced by the share of the bar's own total that precedes them, so a bar fills its
    // width whatever its length. With w = 132.8 and four quarters, the third has before = 8 of 16
    // and lands at x0 + 68.4.
    const double x = x0 + 10 + static_cast<double>(before) * (w - 16) / static_cast<double>(total);
    if (item.pitches.empty())
      draw_rest(out, item, x, y0);
    else
      draw_chord(out, item, x, yb, treble);
    before += item.duration;
  }
}

}  // namespace

// Counts letter names rather than semitones, less the step of the clef's bottom line. In treble,
// pitch 64 gives 2 + 35 - 37 = 0 and 60 gives -2, the first ledger line below; in bass, 43 gives
// 0.
std::int64_t staff_step(std::uint8_t pitch, bool treble) {
  constexpr std::int64_t kLetter[12] = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
  return kLetter[pitch % 12] + 7 * (pitch / 12) - (treble ? 37 : 25);
}

std::string svg(const std::vector<Part>& parts, const ScoreSetup& setup) {
  const double left = setup.show_track_names ? 152 : 82;
  // At least one, so that part_count - 1 cannot wrap around when there are no parts.
  const std::size_t part_count = std::max<std::size_t>(parts.size(), 1);
  const std::size_t per_system = std::max<std::uint32_t>(setup.bars_per_system, 1);
  std::size_t longest = 0;
  for (const auto& p : parts) longest = std::max(longest, p.measures.size());
  // Rounds up: 9 bars at 4 to a system make 3 systems. An empty score still gets one.
  const std::size_t systems = std::max<std::size_t>((longest + per_system - 1) / per_system, 1);
  const double system_height = kPartHeight * static_cast<double>(part_count) + kSystemGap;
  const double page_height = static_cast<double>(systems) * system_height + kTop + kBottom;
  const double w = (kStaffRight - left) / static_cast<double>(per_system);

  std::string out;
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{:.0f}\" viewBox=\"0 0 {} {:.0f}\" "
      "font-family=\"serif\">\n",
      kPageWidth, page_height, kPageWidth, page_height);
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += fmt::format("<text x=\"{}\" y=\"56\" font-size=\"24\" text-anchor=\"middle\">{}</text>\n",
                     kPageWidth / 2, xml_escape(setup.title));
  if (!setup.composer.empty())
    out += fmt::format("<text x=\"{}\" y=\"84\" font-size=\"13\" text-anchor=\"end\">{}</text>\n",
                       kStaffRight, xml_escape(setup.composer));

  for (std::size_t j = 0; j < systems; ++j) {
    const double top = kTop + static_cast<double>(j) * system_height;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const Part& part = parts[k];
      const double y0 = top + kPartHeight * static_cast<double>(k);
      const double yb = y0 + 28;
      if (j == 0 && setup.show_track_names)
        out += fmt::format("<text x=\"{}\" y=\"{:.1f}\" font-size=\"11\">{}</text>\n", 48, y0 + 18,
                           xml_escape(part.name));
      for (int line = 0; line < 5; ++line) thin_line(out, left - 30, kStaffRight, y0 + 7.0 * line);
      if (part.bass)
        out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"{}\">{}</text>\n", left - 29, yb - 7,
                           26, "\U0001D122");
      else
        out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"{}\">{}</text>\n", left - 29,
                           yb + 4.2, 36, "\U0001D11E");
      for (std::size_t i = 0; i < per_system; ++i) {
        const double x0 = left + static_cast<double>(i) * w;
        out += fmt::format(
            "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\" "
            "stroke-width=\"1\"/>\n",
            x0 + w, y0, x0 + w, yb);
        const std::size_t m = j * per_system + i;
        // Checked after the bar line is drawn, so parts shorter than the longest, and the last
        // system, keep ruled but empty bars.
        if (m >= part.measures.size()) continue;
        if (k == 0)
          out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"9\">{}</text>\n", x0 + 2, y0 - 8,
                             m + 1);
        draw_measure(out, part.measures[m], x0, w, y0, !part.bass);
      }
    }
    out += fmt::format(
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\" "
        "stroke-width=\"1.5\"/>\n",
        left - 30, top, left - 30, top + kPartHeight * static_cast<double>(part_count - 1) + 28);
  }
  out += "</svg>\n";
  return out;
}

}  // namespace halvorin::engine::score
