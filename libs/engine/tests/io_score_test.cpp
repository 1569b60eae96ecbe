// Score settings, layout and measure filling, MusicXML and SVG output.

#include <halvorin/engine/io/score.hpp>

#include "io_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

using namespace engine::score;
using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::track::TrackKind;

// An item with no pitches is what the score code treats as a rest. Durations here and in chord()
// count sixteenths, so 16 fills a 4/4 bar.
Item rest(std::uint32_t d) {
  return Item{.pitches = {}, .duration = d, .tie_start = false, .tie_stop = false};
}
// Items are compared whole, pitch order included, so list the pitches from low to high, as fill()
// returns them. The tie flags default to an untied chord.
Item chord(std::vector<std::uint8_t> p, std::uint32_t d, bool start = false, bool stop = false) {
  return Item{.pitches = std::move(p), .duration = d, .tie_start = start, .tie_stop = stop};
}
std::vector<std::uint32_t> durations(const Measure& m) {
  std::vector<std::uint32_t> out;
  for (const auto& i : m.items) out.push_back(i.duration);
  return out;
}

// A session with one MIDI track holding one clip at 0 with these notes (ticks).
Session with_notes(const std::vector<midi::Note>& notes, bool muted = false) {
  Session s;
  const TrackId t = s.add_track(TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono), "Keys");
  midi::Sequence seq;
  seq.notes = notes;
  // The clip spans 6000 seconds at 48 kHz so that it outlasts the longest note used below: 2100
  // bars of 4/4 take 4200 seconds at 120 quarters a minute.
  auto clip = Clip::midi(s.new_clip_id(), "c", 0, 48000 * 6000, seq);
  // Must come before the push_back, which stores a copy of the clip.
  clip.muted = muted;
  s.track_mut(t)->active_mut()->clips.mut().push_back(clip);
  return s;
}
// Start and length are in ticks, 960 to a quarter and so 240 to a sixteenth, the grid that
// layout() rounds to.
midi::Note note(std::uint8_t pitch, std::int64_t start, std::int64_t length) {
  return midi::Note{.pitch = pitch,
                    .velocity = 100,
                    .release_velocity = 64,
                    .channel = 0,
                    .start = start,
                    .length = length};
}

TEST(ScoreSetup, ReadsDefaultsAndStoresCleanedTexts) {
  Session s;
  s.name = "My Song";
  // Nothing is stored yet, so the title comes from the session's name and the rest from the
  // defaults.
  auto setup = ScoreSetup::from_session(s);
  EXPECT_EQ(setup, (ScoreSetup{"My Song", "", 4, true}));
  for (const auto& [value, bars] :
       std::vector<std::pair<double, std::uint32_t>>{{40, 16}, {2.7, 2}, {0.5, 1}, {-3, 1}}) {
    // The value is cut to a whole number and held within 1 to 16: 40 becomes 16, 2.7 becomes 2,
    // while 0.5 and -3 both end at 1.
    s.edit.values["score.bars_per_system"] = value;
    EXPECT_EQ(ScoreSetup::from_session(s).bars_per_system, bars) << value;
  }
  // Covers control characters (U+0085 takes two bytes in UTF-8), an overlong title and a bar count
  // below the minimum.
  ScoreSetup stored{"A\nB\tC\u0085" + std::string(300, 'x'), "", 0, false};
  stored.store(s);
  const auto back = ScoreSetup::from_session(s);
  // The controls go first and the cut to 200 characters follows: 3 letters and 197 x. Cutting
  // first would leave only 194 x.
  EXPECT_EQ(back.title, "ABC" + std::string(197, 'x'));
  EXPECT_EQ(back.composer, "");
  EXPECT_EQ(back.bars_per_system, 1u);
  EXPECT_FALSE(back.show_track_names);
  // The session is still named "My Song", so a stored empty title has to be told apart from one
  // that was never stored.
  ScoreSetup{"", "Bach", 8, true}.store(s);
  EXPECT_EQ(ScoreSetup::from_session(s), (ScoreSetup{"", "Bach", 8, true}));  // an empty title stays empty
}

TEST(ScoreFill, ChordsRestsAndTies) {
  // A frame is start, length, beats and beat unit, with start and length in sixteenths. The notes
  // given to fill() are start, end and pitch on the same grid, the end excluded.
  const std::vector<MeasureFrame> bars{{0, 16, 4, 4}, {16, 16, 4, 4}};
  // A note across the bar line, then a chord cut by the next start.
  auto m = fill(bars, {{12, 20, 60}, {20, 26, 64}, {20, 22, 67}, {22, 23, 70}});
  ASSERT_EQ(m.size(), 2u);
  // The note from 12 to 20 is split at the bar line at 16: 4 sixteenths here, tied on to 4 in the
  // next measure.
  EXPECT_EQ(m[0].items, (std::vector<Item>{rest(12), chord({60}, 4, true, false)}));
  // 64 and 67 start together at 20 and form one chord. 64 would last until 26, but the start of 70
  // at 22 cuts it to 2. The silence from 23 to 32 is 9 long and splits into 8 and 1.
  EXPECT_EQ(m[1].items, (std::vector<Item>{chord({60}, 4, false, true), chord({64, 67}, 2), chord({70}, 1),
                                           rest(8), rest(1)}));
  // Greedy splitting of one long span: 11 = 8 + 3, tied inside.
  auto long_note = fill({{0, 16, 4, 4}}, {{0, 11, 50}});
  // No single note value lasts 11 sixteenths, so the largest that fits is taken each time. The 5
  // left over become rests of 4 and 1, which carry no ties.
  EXPECT_EQ(long_note[0].items,
            (std::vector<Item>{chord({50}, 8, true, false), chord({50}, 3, false, true), rest(4), rest(1)}));
  // Empty measures in 4/4, 3/4 and 5/4.
  auto empty = fill({{0, 16, 4, 4}, {16, 12, 3, 4}, {28, 20, 5, 4}}, {});
  EXPECT_EQ(durations(empty[0]), (std::vector<std::uint32_t>{16}));
  EXPECT_EQ(durations(empty[1]), (std::vector<std::uint32_t>{12}));
  // 5/4 holds 20 sixteenths, more than a whole rest, so the same greedy split gives 16 and 4.
  EXPECT_EQ(durations(empty[2]), (std::vector<std::uint32_t>{16, 4}));
  EXPECT_EQ(empty[2].beats, 5u);
}

TEST(ScoreLayout, QuantisesCutsAndChoosesClefs) {
  // 100 ticks at 0: a sixteenth; at 130: starts at sixteenth 1.
  auto parts = layout(with_notes({note(57, 0, 100), note(57, 130, 100)}), std::nullopt);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "Keys");
  EXPECT_FALSE(parts[0].bass);  // mean exactly 57
  ASSERT_EQ(parts[0].measures.size(), 1u);
  // 100 ticks round to no sixteenths at all, so the length is raised to 1. The second start, 130 /
  // 240 = 0.54, rounds up to 1. The 14 sixteenths left split into 12 and 2.
  EXPECT_EQ(parts[0].measures[0].items,
            (std::vector<Item>{chord({57}, 1), chord({57}, 1), rest(12), rest(2)}));
  // The mean is (57 + 56 + 57) / 3 = 56.67, just under 57, which is enough for the bass clef.
  EXPECT_TRUE(
      layout(with_notes({note(57, 0, 100), note(56, 960, 100), note(57, 1920, 100)}), std::nullopt)[0].bass);

  auto muted = layout(with_notes({note(60, 0, 960)}, true), std::nullopt);
  ASSERT_EQ(muted.size(), 1u);
  // A muted clip adds no notes, but its track still gets a part, with one measure of rest.
  EXPECT_EQ(muted[0].measures.size(), 1u);
  EXPECT_EQ(durations(muted[0].measures[0]), (std::vector<std::uint32_t>{16}));

  // Audio tracks make no part, so a session without MIDI tracks has an empty score.
  Session none;
  none.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "A");
  EXPECT_TRUE(layout(none, std::nullopt).empty());

  // A filter naming another track leaves nothing; an empty filter means all.
  auto s = with_notes({note(60, 0, 960)});
  EXPECT_TRUE(layout(s, std::vector<TrackId>{TrackId{12345}}).empty());
  EXPECT_EQ(layout(s, std::vector<TrackId>{}).size(), 1u);
}

TEST(ScoreLayout, MeasuresFromTheMeterMap) {
  auto s = with_notes({note(60, 0, 960 * 4 * 3)});  // three bars of 4/4
  // The note ends exactly on the third bar line, and that must not open a fourth measure.
  EXPECT_EQ(layout(s, std::nullopt)[0].measures.size(), 3u);
  auto tiny = with_notes({note(60, 0, 960)});
  // A 1/32 bar is 120 ticks, half a sixteenth and so shorter than the grid; the part then comes
  // back without measures.
  ASSERT_TRUE(tiny.tempo.set_meter(0, 1, 32));
  EXPECT_TRUE(layout(tiny, std::nullopt)[0].measures.empty());
  auto odd = with_notes({note(60, 0, 960)});
  // A 3/32 bar lasts 1.5 sixteenths. The bar lines at 0, 1.5, 3 and 4.5 are rounded down to 0, 1,
  // 3 and 4, giving lengths of 1, 2 and 1. The note lasts 4 sixteenths, so it fills each of these
  // bars with a single item.
  ASSERT_TRUE(odd.tempo.set_meter(0, 3, 32));
  const auto measures = layout(odd, std::nullopt)[0].measures;
  ASSERT_GE(measures.size(), 3u);
  EXPECT_EQ(durations(measures[0]), (std::vector<std::uint32_t>{1}));  // bars of 1 and 2 sixteenths
  EXPECT_EQ(durations(measures[1]), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(durations(measures[2]), (std::vector<std::uint32_t>{1}));
  auto endless = with_notes({note(60, 0, 960 * 4 * 2100)});
  // The note covers 2100 bars, but a part stops at 2000 measures.
  EXPECT_EQ(layout(endless, std::nullopt)[0].measures.size(), 2000u);
}

TEST(ScoreMusicXml, DocumentStructureReadByPython) {
  TempDir dir;
  // The first measure's items add up to 22 sixteenths, more than 4/4 holds: musicxml() writes
  // items as given and leaves the filling of bars to fill().
  std::vector<Part> parts{
      Part{"Piano \"A\"",
           {Measure{{chord({60, 64, 67}, 4), chord({61}, 12, true), rest(6)}, 4, 4},
            Measure{{chord({61}, 4, false, true), rest(8)}, 3, 4}, Measure{{rest(12)}, 3, 4}},
           false},
      Part{"Bass", {Measure{{rest(16)}, 4, 4}}, true}};
  const std::string xml = musicxml(parts, ScoreSetup{"Tom & Jerry", "", 4, true});
  EXPECT_NE(xml.find("<work-title>Tom &amp; Jerry</work-title>"), std::string::npos);
  EXPECT_NE(xml.find("<part-name>Piano &quot;A&quot;</part-name>"), std::string::npos);
  // An empty composer leaves the whole element out instead of writing it empty.
  EXPECT_EQ(xml.find("creator"), std::string::npos);
  EXPECT_NE(xml.find("<encoding><software>Halvorin</software></encoding>"), std::string::npos);
  // 6 sixteenths are a quarter (4) and its half (2), hence one dot.
  EXPECT_NE(xml.find("<note><rest/><duration>6</duration><voice>1</voice><type>quarter</type><dot/></note>"),
            std::string::npos);
  // Pitch 61 is spelled as a raised C, not a lowered D; its octave is 61 / 12 - 1 = 4. The tie is
  // written twice, as tie for playback and as tied for the drawn curve.
  EXPECT_NE(
      xml.find("<note><pitch><step>C</step><alter>1</alter><octave>4</octave></pitch><duration>12</duration>"
               "<tie type=\"start\"/><voice>1</voice><type>half</type><dot/><accidental>sharp</accidental>"
               "<notations><tied type=\"start\"/></notations></note>"),
      std::string::npos);
  // The meter is written again only where it changes: the second measure goes from 4/4 to 3/4, the
  // third stays in 3/4 and has no attributes, as the counts 1, 1, 0 read below confirm.
  EXPECT_NE(
      xml.find("      <attributes><time><beats>3</beats><beat-type>4</beat-type></time></attributes>\n"),
      std::string::npos);
  EXPECT_NE(xml.find("<clef><sign>F</sign><line>4</line></clef>"), std::string::npos);
  (void)platform::write_file(dir / "score.xml", xml);
  // Parsing with a real XML reader fails on malformed output, which the substring checks above
  // would not notice.
  const std::string out = python(
      "import xml.etree.ElementTree as ET\nr = ET.parse('" + (dir / "score.xml").string() + R"(').getroot()
print(r.tag, r.get('version'))
for p in r.findall('part'):
    ms = p.findall('measure')
    print(p.get('id'), len(ms), [len(m.findall('attributes')) for m in ms])
m1 = r.find('part').find('measure')
print([(n.find('pitch/step').text if n.find('pitch') is not None else 'rest', n.find('chord') is not None, n.find('duration').text) for n in m1.findall('note')])
)",
      dir.path);
  // In a chord, each note after the first carries the chord mark, so E and G show True and C does
  // not.
  EXPECT_EQ(
      out,
      "score-partwise 4.0\nP1 3 [1, 1, 0]\nP2 1 [1]\n"
      "[('C', False, '4'), ('E', True, '4'), ('G', True, '4'), ('C', False, '12'), ('rest', False, '6')]\n");
  EXPECT_EQ(xml_escape("a&<>\"'"), "a&amp;&lt;&gt;&quot;'");
}

TEST(ScoreSvg, PageGeometryAndWellFormedness) {
  TempDir dir;
  // Steps count lines and spaces up from the bottom line, E4 (64) in treble and G2 (43) in bass, 7
  // to an octave. A sharp shares its natural's step, so 61 sits with 60. The flag is true for
  // treble, the opposite of Part::bass.
  EXPECT_EQ(staff_step(60, true), -2);
  EXPECT_EQ(staff_step(84, true), 12);
  EXPECT_EQ(staff_step(64, true), 0);
  EXPECT_EQ(staff_step(43, false), 0);
  EXPECT_EQ(staff_step(61, true), -2);

  // Five measures at four to a system put one on the second system and leave three empty slots
  // there.
  std::vector<Measure> five(5, Measure{{rest(16)}, 4, 4});
  five[0] = Measure{
      {chord({71}, 4), chord({69}, 4), chord({60}, 1, true), chord({84}, 8, false, true), rest(2), rest(1)},
      4,
      4};
  std::vector<Part> parts{Part{"Lead <1>", five, false}};
  const std::string page = svg(parts, ScoreSetup{"", "Me", 4, true});
  EXPECT_TRUE(page.starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"794\" height=\"378\" viewBox=\"0 0 "
      "794 378\" font-family=\"serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"397\" y=\"56\" font-size=\"24\" text-anchor=\"middle\"></text>\n"
      "<text x=\"746\" y=\"84\" font-size=\"13\" text-anchor=\"end\">Me</text>\n"
      "<text x=\"48\" y=\"128.0\" font-size=\"11\">Lead &lt;1&gt;</text>\n"))
      << page.substr(0, 600);
  // Measure width 148.5: bar lines of the second system's empty slots, no measure number 6.
  EXPECT_NE(
      page.find(
          "<line x1=\"746.0\" y1=\"220.0\" x2=\"746.0\" y2=\"248.0\" stroke=\"black\" stroke-width=\"1\"/>"),
      std::string::npos);
  EXPECT_NE(page.find(">5</text>"), std::string::npos);
  EXPECT_EQ(page.find(">6</text>"), std::string::npos);
  // B4 (step 4) stem down; A4 (step 3) stem up.
  const double x1 = 152 + 10;
  // Staff lines are 7 apart, so a step is 3.5: B4 lies at 138 - 4 * 3.5 = 124. The stem is 24.5
  // long, seven steps, and hangs from the left side of the head.
  EXPECT_NE(page.find(fmt::format("<line x1=\"{:.1f}\" y1=\"124.0\" x2=\"{:.1f}\" y2=\"148.5\"", x1 - 4.3,
                                  x1 - 4.3)),
            std::string::npos)
      << page;
  // The whole rest of measure 2 hangs from the second line at x0 + 10.
  EXPECT_NE(page.find(fmt::format("<rect x=\"{:.1f}\" y=\"117.0\" width=\"9\" height=\"3.5\"/>",
                                  152 + 148.5 + 10 - 4.5)),
            std::string::npos);
  // Only the 84, lasting 8 sixteenths, has an open head; the other notes are quarters or shorter.
  EXPECT_NE(page.find("fill=\"white\" stroke=\"black\" stroke-width=\"1.1\""),
            std::string::npos);  // half note
  EXPECT_NE(page.find("<path d=\"M"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</svg>\n"));
  (void)platform::write_file(dir / "page.svg", page);
  const std::string out = python(
      "import xml.etree.ElementTree as ET\nr = ET.parse('" + (dir / "page.svg").string() + R"(').getroot()
ns = '{http://www.w3.org/2000/svg}'
print(r.tag == ns + 'svg', len(r.findall(ns + 'ellipse')), len(r.findall(ns + 'text')))
)",
      dir.path);
  // One ellipse for each of the four notes, as rests are drawn with other shapes. The cut after 7
  // characters leaves the number of texts unchecked.
  EXPECT_EQ(out.substr(0, 7), "True 4 ");

  // Without parts there is still a complete page, whose last element is the system's opening line.
  // With track names hidden the staves start at 52 rather than 152.
  const std::string hidden = svg({}, ScoreSetup{"T", "", 4, false});
  EXPECT_NE(hidden.find("<line x1=\"52.0\" y1=\"110.0\" x2=\"52.0\" y2=\"138.0\" stroke=\"black\" "
                        "stroke-width=\"1.5\"/>\n</svg>\n"),
            std::string::npos)
      << hidden;
}

}  // namespace
}  // namespace halvorin::engine::testing
