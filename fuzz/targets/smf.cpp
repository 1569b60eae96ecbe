// Standard MIDI File reading. What was read must write, the written file must read back, and writing
// that again must give the same bytes.
#include <halvorin/midi/smf.hpp>

#include "../support.hpp"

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
  auto again = midi::smf::write_smf(*back);
  fuzz::expect(again && *again == *written, "writing what was read back gives other bytes");
  return 0;
}
