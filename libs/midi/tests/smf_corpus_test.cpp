// Runs the reader over many damaged versions of valid files: every outcome must be a value or an error,
// never a crash, an overrun or a huge allocation (the sanitizer build checks the memory side).

#include <halvorin/midi/smf.hpp>

#include "smf_bytes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halvorin::midi::smf {
namespace {

using namespace halvorin::midi::test;

Bytes written_file() {
  Smf smf;
  smf.globals.tempos = {{0, 120.0}, {960, 90.0}};
  smf.globals.meters = {{0, 4, 4}};
  smf.globals.keys = {{0, 1, false}};
  smf.globals.markers = {{480, "mark"}};
  for (int t = 0; t < 2; ++t) {
    SmfTrack track{"t" + std::to_string(t), {}};
    for (int k = 0; k < 8; ++k)
      track.sequence.notes.push_back(
          {static_cast<std::uint8_t>(60 + k), 100, 64, static_cast<std::uint8_t>(t), k * 120LL, 200});
    track.sequence.ctrls = {{0, 0, CtrlKind::cc(1), 5}, {10, 0, CtrlKind::pitch_bend(), 100}};
    smf.tracks.push_back(std::move(track));
  }
  return write_smf(smf).value();
}

Bytes hand_made_file() {
  return file(0, 0xE728,
              {events({{0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7},
                       {0x81, 0x00, 0x90, 60, 100},
                       {0x10, 62, 90},
                       {0x00, 60, 0},
                       {0x00, 0xFF, 0x03, 0x02, 'h', 'i'},
                       {0x83, 0xFF, 0xFF, 0x7F, 0xE0, 0x10, 0x20},
                       {0x00, 0xF7, 0x01, 0x00},
                       {0x00, 0xA0, 0x10, 0x20},
                       kEndOfTrack})});
}

// Chunk boundaries: truncating a file exactly there leaves a valid file.
std::set<std::size_t> boundaries(const Bytes& f) {
  std::set<std::size_t> b;
  std::size_t pos = 0;
  while (pos + 8 <= f.size()) {
    const std::size_t len = (std::size_t{f[pos + 4]} << 24) | (std::size_t{f[pos + 5]} << 16) |
                            (std::size_t{f[pos + 6]} << 8) | f[pos + 7];
    pos += 8 + len;
    b.insert(pos);
  }
  return b;
}

// Reads a damaged file; when it reads, what it gives must also be writable and readable again.
void check(const Bytes& bytes) {
  auto r = read_smf(bytes);
  if (!r) {
    EXPECT_FALSE(r.error().message().empty());
    return;
  }
  auto again = write_smf(*r);
  if (!again) {
    // Rescaled to 960 per quarter note, a long gap may no longer fit in one delta time.
    EXPECT_NE(again.error().message().find("variable-length quantity"), std::string::npos)
        << again.error().message();
    return;
  }
  auto back = read_smf(*again);
  ASSERT_TRUE(back) << back.error().message();
  auto count = [](const Smf& smf) {
    std::size_t n = 0;
    for (const auto& t : smf.tracks) n += t.sequence.notes.size() * 1000 + t.sequence.ctrls.size();
    return n;
  };
  EXPECT_EQ(count(*back), count(*r));
}

TEST(SmfCorpus, Truncations) {
  for (const Bytes& original : {written_file(), hand_made_file()}) {
    const auto whole = boundaries(original);
    for (std::size_t n = 0; n < original.size(); ++n) {
      const Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = read_smf(cut);
      if (n >= 14 && whole.count(n)) {
        EXPECT_TRUE(r) << n;
      } else {
        EXPECT_FALSE(r) << n;
      }
    }
  }
}

TEST(SmfCorpus, ByteMutations) {
  for (const Bytes& original : {written_file(), hand_made_file()}) {
    for (std::size_t pos = 0; pos < original.size(); ++pos) {
      for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0x81, 0xF0, 0xF7, 0xF8, 0xFF}) {
        Bytes m = original;
        m[pos] = v;
        check(m);
      }
    }
  }
}

TEST(SmfCorpus, RandomDamage) {
  std::uint64_t s = 0x1234567;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (const Bytes& original : {written_file(), hand_made_file()}) {
    for (int round = 0; round < 1500; ++round) {
      Bytes m = original;
      const int edits = 1 + static_cast<int>(next() % 6);
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = next() % m.size();
        switch (next() % 4) {
          case 0:
            m[pos] = static_cast<std::uint8_t>(next());
            break;
          case 1:
            m.erase(m.begin() + static_cast<std::ptrdiff_t>(pos));
            break;
          case 2:
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(next()));
            break;
          default:
            m.resize(pos + 1);
            break;
        }
        if (m.empty()) m.push_back(0);
      }
      check(m);
    }
  }
}

}  // namespace
}  // namespace halvorin::midi::smf
