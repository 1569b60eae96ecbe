// Cross-checks against python3-mido, a MIDI file library nobody here wrote: it reads what our writer
// writes, and our reader reads what it writes.

#include <halvorin/midi/smf.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace halvorin::midi::smf {
namespace {

namespace fs = std::filesystem;

// A fixed path, so that the check for mido and the scripts use the same interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Runs python once per process and keeps the answer. Exit status 0 means that the import worked;
// otherwise the tests are skipped instead of failing.
bool have_mido() {
  static const bool ok =
      std::system((std::string(kPython) + " -c 'import mido' >/dev/null 2>&1").c_str()) == 0;
  return ok;
}

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory. On failure path_ stays empty,
  // which the tests check before writing files.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "halvorin-midi-XXXXXX").string();
    if (char* made = mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    // With an error_code, a failed removal is reported there instead of thrown, as an exception
    // must not leave a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a python script with the given arguments; returns its standard output, or fails the test.
std::string run_python(const fs::path& dir, const std::string& script, const std::string& args) {
  const fs::path script_path = dir / "script.py";
  const fs::path out_path = dir / "out.txt";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before python starts.
  std::ofstream(script_path) << script;
  // Error output goes into the same file, so a python traceback shows up in the failure message
  // below. A warning would also end up in the returned text.
  const std::string cmd =
      std::string(kPython) + " " + script_path.string() + " " + args + " > " + out_path.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a string. The caller still gets whatever was printed.
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Makes a comparison independent of the order in which the lines were printed. Empty lines are
// dropped.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Prints every message of every track with its absolute tick, one per line.
constexpr const char* kDumpScript = R"PY(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print("file", f.type, f.ticks_per_beat, len(f.tracks))
for n, track in enumerate(f.tracks):
    t = 0
    for m in track:
        t += m.time
        if m.type == "note_on":
            print(n, t, "on", m.channel, m.note, m.velocity)
        elif m.type == "note_off":
            print(n, t, "off", m.channel, m.note, m.velocity)
        elif m.type == "control_change":
            print(n, t, "cc", m.channel, m.control, m.value)
        elif m.type == "pitchwheel":
            print(n, t, "bend", m.channel, m.pitch)
        elif m.type == "program_change":
            print(n, t, "program", m.channel, m.program)
        elif m.type == "aftertouch":
            print(n, t, "pressure", m.channel, m.value)
        elif m.type == "polytouch":
            print(n, t, "poly", m.channel, m.note, m.value)
        elif m.type == "set_tempo":
            print(n, t, "tempo", m.tempo)
        elif m.type == "time_signature":
            print(n, t, "meter", m.numerator, m.denominator)
        elif m.type == "key_signature":
            print(n, t, "key", m.key)
        elif m.type == "marker":
            print(n, t, "marker", m.text)
        elif m.type == "track_name":
            print(n, t, "name", m.name)
        elif m.type == "end_of_track":
            pass
        else:
            print(n, t, "other", m.type)
)PY";

TEST(Mido, ReadsWhatWeWrite) {
  if (!have_mido()) GTEST_SKIP() << "python3-mido is not installed";
  Smf smf;
  // 60,000,000 / 120 = 500,000 and 60,000,000 / 75 = 800,000 microseconds per quarter note, the
  // tempos expected below.
  smf.globals.tempos = {{0, 120.0}, {3840, 75.0}};
  smf.globals.meters = {{0, 3, 4}, {2880, 6, 8}};
  // Two flats in major is Bb and three sharps in minor is F#m, the names that mido prints.
  smf.globals.keys = {{0, -2, false}, {1920, 3, true}};
  smf.globals.markers = {{960, "Intro"}};
  // After the file line, each line starts with track number and tick. The globals land in track 0,
  // the conductor, so the two tracks built below become 1 and 2 and the file holds 3.
  std::vector<std::string> expected{"file 1 960 3",   "0 0 tempo 500000",  "0 3840 tempo 800000",
                                    "0 0 meter 3 4",  "0 2880 meter 6 8",  "0 0 key Bb",
                                    "0 1920 key F#m", "0 960 marker Intro"};
  for (int t = 0; t < 2; ++t) {
    SmfTrack track{t == 0 ? "Bass" : "Keys", {}};
    expected.push_back(fmt::format("{} 0 name {}", t + 1, track.name));
    // Steps of 5 modulo 48 give 40 different pitches from 36 to 83, so no key is reused within a
    // track. Velocity stays in 1 to 127, since the writer would change a 0, and the channels run
    // through all 16. For k = 1 the note has pitch 41, velocity 14, release 3, start 240 and
    // length 400, so it overlaps the next one at 480.
    for (int k = 0; k < 40; ++k) {
      Note n{static_cast<std::uint8_t>(36 + (k * 5) % 48),
             static_cast<std::uint8_t>(1 + (k * 13) % 127),
             static_cast<std::uint8_t>((k * 3) % 128),
             static_cast<std::uint8_t>((t + k) % 16),
             k * 240LL,
             (k % 4 + 1) * 200LL};
      track.sequence.notes.push_back(n);
      expected.push_back(fmt::format("{} {} on {} {} {}", t + 1, n.start, n.channel, n.pitch, n.velocity));
      expected.push_back(
          fmt::format("{} {} off {} {} {}", t + 1, n.end(), n.channel, n.pitch, n.release_velocity));
    }
    // Covers the five kinds of control, with pitch bend at both ends of its range.
    track.sequence.ctrls = {{100, 1, CtrlKind::cc(7), 90},
                            {200, 2, CtrlKind::pitch_bend(), -8192},
                            {300, 2, CtrlKind::pitch_bend(), 8191},
                            {400, 3, CtrlKind::program(), 12},
                            {500, 4, CtrlKind::channel_pressure(), 5},
                            {600, 5, CtrlKind::poly_pressure(61), 70}};
    for (const char* line : {"100 cc 1 7 90", "200 bend 2 -8192", "300 bend 2 8191", "400 program 3 12",
                             "500 pressure 4 5", "600 poly 5 61 70"})
      expected.push_back(fmt::format("{} {}", t + 1, line));
    smf.tracks.push_back(std::move(track));
  }
  // sorted_lines() orders the dump in the same way, so the two lists can be compared directly.
  std::sort(expected.begin(), expected.end());

  auto bytes = write_smf(smf);
  ASSERT_TRUE(bytes) << bytes.error().message();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "ours.mid";
  // Binary mode keeps the bytes unchanged, and the temporary stream is closed before mido opens
  // the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // Checks content and ticks, but not the order of messages on the same tick, as both lists are
  // sorted.
  EXPECT_EQ(sorted_lines(run_python(dir.path(), kDumpScript, file.string())), expected);
}

// Writes files with mido: 480 ticks per quarter note, running status, note-offs as velocity-0 note-ons.
constexpr const char* kWriteScript = R"PY(
import sys, mido
out = sys.argv[1]
f = mido.MidiFile(type=1, ticks_per_beat=480)
conductor = mido.MidiTrack()
conductor.append(mido.MetaMessage("track_name", name="Conductor", time=0))
conductor.append(mido.MetaMessage("set_tempo", tempo=400000, time=0))
conductor.append(mido.MetaMessage("time_signature", numerator=5, denominator=4, time=0))
conductor.append(mido.MetaMessage("key_signature", key="Ebm", time=0))
conductor.append(mido.MetaMessage("marker", text="B section", time=960))
conductor.append(mido.MetaMessage("set_tempo", tempo=600000, time=0))
f.tracks.append(conductor)
lead = mido.MidiTrack()
lead.append(mido.MetaMessage("track_name", name="Lead", time=0))
lead.append(mido.Message("program_change", channel=2, program=33, time=0))
lead.append(mido.Message("note_on", channel=2, note=60, velocity=100, time=0))
lead.append(mido.Message("note_on", channel=2, note=64, velocity=90, time=0))
lead.append(mido.Message("note_on", channel=2, note=60, velocity=0, time=240))
lead.append(mido.Message("note_on", channel=2, note=64, velocity=0, time=240))
lead.append(mido.Message("control_change", channel=2, control=64, value=127, time=0))
lead.append(mido.Message("pitchwheel", channel=2, pitch=-4096, time=10))
lead.append(mido.Message("note_on", channel=9, note=36, velocity=127, time=1))
lead.append(mido.Message("note_off", channel=9, note=36, velocity=30, time=1))
lead.append(mido.Message("aftertouch", channel=2, value=44, time=0))
lead.append(mido.Message("polytouch", channel=2, note=64, value=12, time=0))
f.tracks.append(lead)
f.save(out)
with open(out, "rb") as h:
    data = h.read()
# A run of two note-ons on one channel shares its status byte when running status is used.
print("running" if bytes([0x00, 0x40, 0x5A]) in data else "no running status")
)PY";

TEST(Mido, WeReadWhatItWrites) {
  if (!have_mido()) GTEST_SKIP() << "python3-mido is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "mido.mid";
  // This text shows that the file really leaves out a status byte, so the reader's running status
  // path is exercised. The script looks for delta 0, note 64 and velocity 90 with no status byte
  // between them.
  EXPECT_EQ(run_python(dir.path(), kWriteScript, file.string()), "running\n");

  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  auto smf = read_smf(bytes);
  ASSERT_TRUE(smf) << smf.error().message();
  EXPECT_EQ(smf->format, 1);
  ASSERT_EQ(smf->tracks.size(), 1u);  // the conductor track is dropped
  const auto& track = smf->tracks[0];
  EXPECT_EQ(track.name, "Lead");
  // Raw ticks double, from 480 to 960 per quarter note. The first two notes end at raw 240 and 480
  // through velocity-0 note-ons, so their release is 64. The third starts at raw 480 + 10 + 1 =
  // 491, giving 982, and ends at 492, giving 984, with the release velocity of 30 from its real
  // note-off.
  const std::vector<Note> notes{{60, 100, 64, 2, 0, 480}, {64, 90, 64, 2, 0, 960}, {36, 127, 30, 9, 982, 2}};
  EXPECT_EQ(track.sequence.notes, notes);
  // The bend falls on raw 490, so 980. Both pressure messages share tick 984 and are expected in
  // file order.
  const std::vector<CtrlEvent> ctrls{{0, 2, CtrlKind::program(), 33},
                                     {960, 2, CtrlKind::cc(64), 127},
                                     {980, 2, CtrlKind::pitch_bend(), -4096},
                                     {984, 2, CtrlKind::channel_pressure(), 44},
                                     {984, 2, CtrlKind::poly_pressure(64), 12}};
  EXPECT_EQ(track.sequence.ctrls, ctrls);
  // 60,000,000 / 400,000 = 150 and 60,000,000 / 600,000 = 100 bpm. The second tempo has delta 0
  // after the marker at raw 960, so both land on 1920.
  EXPECT_EQ(smf->globals.tempos, (std::vector<Tempo>{{0, 150.0}, {1920, 100.0}}));
  EXPECT_EQ(smf->globals.meters, (std::vector<Meter>{{0, 5, 4}}));
  // E flat minor has six flats, hence -6 with the minor flag set.
  EXPECT_EQ(smf->globals.keys, (std::vector<Key>{{0, -6, true}}));
  EXPECT_EQ(smf->globals.markers, (std::vector<Marker>{{1920, "B section"}}));
}

}  // namespace
}  // namespace halvorin::midi::smf
