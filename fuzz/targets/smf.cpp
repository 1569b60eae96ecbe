// Standard MIDI File reading: a file or the MIDI error, within the track limit; what was read and then
// written by us must read back.
#include <halvorin/midi/smf.hpp>

#include "../check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  using Kind = midi::MidiError::Kind;
  auto smf = midi::smf::read_smf({data, size});
  if (!smf) {
    fuzz::expect(smf.error().kind != Kind::Write, "reading failed with a write error", smf.error().message());
    return 0;
  }
  fuzz::expect(smf->tracks.size() <= midi::smf::kMaxTracks, "more tracks than the limit");
  auto written = midi::smf::write_smf(*smf);
  if (!written) return 0;  // e.g. a track too long for the writer; the reader's job is done
  auto back = midi::smf::read_smf(*written);
  fuzz::expect(back.has_value(), "our own file is not read back", back ? "" : back.error().message());
  return 0;
}
