/*
 * Feeds hand-built sample entry bodies to parse_sample_entry and checks the layout it picks, the
 * fields it reads and the codec configuration it settles on. The helper entry() supplies the
 * four-character codes, the handler and the QuickTime flag, which together with the body decide
 * the result. The checks run from the choice of layout through visual, audio and timecode entries,
 * with parse_colr and qt_pcm also called directly. Much of the attention goes to damaged input:
 * some boxes fail the entry with a message naming the box, others are dropped and the entry
 * survives.
 */
#include <halvorin/video/codec.hpp>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace halvorin::video::isobmff::codec {
namespace {

using namespace video::test;

// Both code and handler must have at least four characters, as the first four are read without a
// length check. The defaults describe a video track in an ISO file.
Result<SampleEntry> entry(std::string_view code, const Bytes& body, std::string_view handler = "vide",
                          bool quicktime = false) {
  return parse_sample_entry(
      FourCc(std::array<std::uint8_t, 4>{
          static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
          static_cast<std::uint8_t>(code[2]), static_cast<std::uint8_t>(code[3])}),
      view(body),
      FourCc(std::array<std::uint8_t, 4>{
          static_cast<std::uint8_t>(handler[0]), static_cast<std::uint8_t>(handler[1]),
          static_cast<std::uint8_t>(handler[2]), static_cast<std::uint8_t>(handler[3])}),
      quicktime);
}

// Turns success into "ok", so a comparison with a message also fails when parsing unexpectedly
// succeeds.
std::string error_of(const Result<SampleEntry>& r) {
  return r ? "ok" : r.error().message();
}

enum class Shape { Visual, Audio, Timecode, Generic };

// Tells which layout the parser used by what it filled in. A timecode entry has neither visual nor
// audio fields and is known by its codec kind; Generic is what remains.
Shape shape(const SampleEntry& e) {
  if (e.visual) return Shape::Visual;
  if (e.audio) return Shape::Audio;
  if (e.codec.kind() == CodecKind::Timecode) return Shape::Timecode;
  return Shape::Generic;
}

TEST(SampleEntryKind, ByCodeAndHandler) {
  // Bodies long enough for every layout, without child boxes.
  const Bytes body = visual_entry_body(64, 48);
  // A known code outranks the handler: mp4a is read as audio even in a video track. An unfamiliar
  // code such as xxxx follows the handler. "raw " needs both, as it stands for sound under soun
  // and for pictures otherwise.
  struct Case {
    std::string_view code, handler;
    Shape shape;
    CodecKind kind;
  } cases[] = {
      {"mp4a", "vide", Shape::Audio, CodecKind::Unknown},  // no esds
      {"mp4v", "soun", Shape::Visual, CodecKind::Unknown},
      {"text", "text", Shape::Generic, CodecKind::Unknown},
      {"tmcd", "vide", Shape::Timecode, CodecKind::Timecode},
      {"avc1", "tmcd", Shape::Visual, CodecKind::Unknown},
      {"xxxx", "tmcd", Shape::Timecode, CodecKind::Timecode},
      {"xxxx", "vide", Shape::Visual, CodecKind::Unknown},
      {"xxxx", "soun", Shape::Audio, CodecKind::Unknown},
      {"sowt", "meta", Shape::Audio, CodecKind::Pcm},
      {"raw ", "vide", Shape::Visual, CodecKind::Unknown},
      {"raw ", "meta", Shape::Visual, CodecKind::Unknown},
      {"raw ", "soun", Shape::Audio, CodecKind::Pcm},  // 8-bit sound, not pictures
      {"apch", "vide", Shape::Visual, CodecKind::ProRes},
      {"ap4x", "vide", Shape::Visual, CodecKind::ProRes},
      {"mjpb", "vide", Shape::Visual, CodecKind::Mjpeg},
      {"jpeg", "vide", Shape::Visual, CodecKind::Mjpeg},
      {"AVdh", "vide", Shape::Visual, CodecKind::DnxHd},
      {".mp3", "soun", Shape::Audio, CodecKind::Mp3},
      {"ac-3", "soun", Shape::Audio, CodecKind::Ac3},
      {"ec-3", "soun", Shape::Audio, CodecKind::Eac3},
      {"Opus", "soun", Shape::Audio, CodecKind::Unknown},  // no dOps
      {"alac", "soun", Shape::Audio, CodecKind::Unknown},  // no alac box
  };
  for (const auto& c : cases) {
    auto e = entry(c.code, body, c.handler);
    ASSERT_TRUE(e) << c.code << " " << error_of(e);
    EXPECT_EQ(shape(*e), c.shape) << c.code << " in " << c.handler;
    EXPECT_EQ(e->codec.kind(), c.kind) << c.code << " in " << c.handler;
    // The index lies in the first eight bytes, which the layouts have in common, so it must come
    // out the same for every row.
    EXPECT_EQ(e->data_reference_index, 1);
  }
  // An avc1 entry without avcC is no error. It becomes Unknown, with its code and its whole body
  // kept.
  auto unknown = entry("avc1", body);
  ASSERT_TRUE(unknown->codec.get<Unknown>());
  EXPECT_EQ(unknown->codec.get<Unknown>()->body, body);
  EXPECT_EQ(unknown->codec.get<Unknown>()->code, FourCc("avc1"));
  // The ProRes variants differ only by their code, so the configuration has to keep it.
  EXPECT_EQ(entry("apch", body)->codec.get<ProRes>()->code, FourCc("apch"));
  // AC-3 is recognised by its code alone; a missing dac3 box just leaves the field empty, unlike
  // Opus, which turns Unknown without its dOps.
  EXPECT_TRUE(entry("ac-3", body, "soun")->codec.get<Ac3>()->dac3.empty());
  // One byte short of the common start, six reserved bytes and a two-byte index.
  EXPECT_EQ(error_of(entry("avc1", zeros(7))), "truncated data while reading sample entry");
}

TEST(VisualEntry, FixedFieldsAndConfiguration) {
  const Bytes body = visual_entry_body(1920, 1080, box("avcC", avcc(100)), "Lavc libx264");
  auto e = entry("avc1", body);
  ASSERT_TRUE(e);
  const VisualFields& v = *e->visual;
  EXPECT_EQ(v.vendor, FourCc("appl"));
  EXPECT_EQ(v.spatial_quality, 512u);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  // 72 dots per inch in 16.16 fixed point: 0x48 is 72.
  EXPECT_EQ(v.horiz_resolution, 0x00480000u);
  EXPECT_EQ(v.frame_count, 1);
  EXPECT_EQ(v.compressor_name, "Lavc libx264");
  EXPECT_EQ(v.depth, 24);
  ASSERT_TRUE(e->codec.get<AvcConfig>());
  EXPECT_EQ(e->codec.get<AvcConfig>()->profile, 100);

  // Three bytes cannot hold an avcC. A damaged configuration fails the entry, whereas a missing
  // one gives Unknown.
  EXPECT_EQ(error_of(entry("avc1", visual_entry_body(8, 8, box("avcC", Bytes{1, 66, 0})))),
            "truncated data while reading avcC");
  // An avcC inside an hev1 entry is not its configuration.
  EXPECT_EQ(entry("hev1", visual_entry_body(8, 8, box("avcC", avcc(66))))->codec.kind(), CodecKind::Unknown);
  // A later configuration box wins.
  auto twice = entry("avc1", visual_entry_body(8, 8, cat({box("avcC", avcc(66)), box("avcC", avcc(77))})));
  EXPECT_EQ(twice->codec.get<AvcConfig>()->profile, 77);

  // Nine bytes cover the common start but not the visual fields, and 60 end within them; the fixed
  // part of a visual entry takes 78.
  EXPECT_EQ(error_of(entry("avc1", zeros(9))), "truncated data while reading sample entry");
  EXPECT_EQ(error_of(entry("avc1", zeros(60))), "truncated data while reading sample entry");
  Bytes long_name = visual_entry_body(8, 8);
  // Byte 42 is the length byte of the 32-byte compressor name, which leaves room for 31
  // characters. The claimed 40 must be cut to 31. Byte 74, the first after the field, is also 'a',
  // so reading too far would give a longer name.
  long_name[42] = 40;
  for (int k = 0; k < 32; ++k) long_name[43 + k] = 'a';
  long_name[74] = 'a';
  EXPECT_EQ(entry("avc1", long_name)->visual->compressor_name, std::string(31, 'a'));
  // A malformed child ends the walk quietly.
  auto broken = entry(
      "avc1", visual_entry_body(8, 8, cat({box("pasp", cat({be32(4), be32(3)})), Bytes{0, 0, 0, 99, 'x'}})));
  ASSERT_TRUE(broken);
  // The last child claims 99 bytes but has five. The pasp box read before it is kept.
  EXPECT_EQ(broken->visual->pasp, (std::pair<std::uint32_t, std::uint32_t>{4, 3}));
}

TEST(VisualEntry, PropertyBoxes) {
  // The full range flag is the top bit of the last byte, hence 0x80.
  const Bytes nclx = box("colr", cat({str("nclx"), be16(1), be16(1), be16(1), u8(0x80)}));
  const Bytes children =
      cat({nclx, box("gama", be32(0x00023333)),
           box("clap", cat({be32(1920), be32(1), be32(1080), be32(1), be32(0), be32(1), be32(0), be32(1)})),
           box("fiel", Bytes{2, 9}), box("clli", cat({be16(1000), be16(400)})),
           box("mdcv", cat({be16(1), be16(2), be16(3), be16(4), be16(5), be16(6), be16(7), be16(8),
                            be32(10000000), be32(50)})),
           box("btrt", cat({be32(1), be32(2), be32(3)}))});
  auto e = entry("avc1", visual_entry_body(8, 8, children));
  ASSERT_TRUE(e);
  const VisualFields& v = *e->visual;
  ASSERT_TRUE(v.colr);
  EXPECT_EQ(std::get<ColorNclx>(v.colr->value), (ColorNclx{1, 1, 1, true}));
  EXPECT_EQ(v.gama, 0x00023333u);
  // clap is kept as eight plain numbers in file order; the first is the numerator of the width.
  EXPECT_EQ((*v.clap)[0], 1920u);
  EXPECT_EQ(v.fiel, (std::pair<std::uint8_t, std::uint8_t>{2, 9}));
  EXPECT_EQ(v.clli, (std::pair<std::uint16_t, std::uint16_t>{1000, 400}));
  // The three colour primaries take the first six numbers, so the white point is the fourth pair,
  // 7 and 8.
  EXPECT_EQ(v.mdcv->white_point, (std::pair<std::uint16_t, std::uint16_t>{7, 8}));
  EXPECT_EQ(v.mdcv->max_luminance, 10000000u);
  EXPECT_EQ(e->btrt, (Btrt{1, 2, 3}));

  // Damaged colr, clli and mdcv are dropped; damaged pasp, btrt, gama, clap and fiel fail the entry.
  const Bytes bad_colr = box("colr", cat({str("nclx"), be16(1)}));
  // The sound nclx box comes first and is still lost: the damaged colr after it clears the value.
  // clli has two of its four bytes here, and mdcv 23 of 24.
  auto cleared = entry(
      "avc1", visual_entry_body(8, 8, cat({nclx, bad_colr, box("clli", be16(5)), box("mdcv", zeros(23))})));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->visual->colr);
  EXPECT_FALSE(cleared->visual->clli);
  EXPECT_FALSE(cleared->visual->mdcv);
  // The boxes from here on are each one byte short of their full size: pasp needs 8 bytes, btrt
  // 12, gama 4, clap 32 and fiel 2.
  EXPECT_EQ(error_of(entry("avc1", visual_entry_body(8, 8, box("pasp", zeros(7))))),
            "truncated data while reading pasp");
  EXPECT_EQ(error_of(entry("avc1", visual_entry_body(8, 8, box("btrt", zeros(11))))),
            "truncated data while reading btrt");
  EXPECT_EQ(error_of(entry("avc1", visual_entry_body(8, 8, box("gama", zeros(3))))),
            "truncated data while reading gama");
  EXPECT_EQ(error_of(entry("avc1", visual_entry_body(8, 8, box("clap", zeros(31))))),
            "truncated data while reading clap");
  EXPECT_EQ(error_of(entry("avc1", visual_entry_body(8, 8, box("fiel", zeros(1))))),
            "truncated data while reading fiel");
}

TEST(Colr, Forms) {
  // Without the final flags byte, nclx still parses and the range counts as limited.
  const Bytes nclx10 = cat({str("nclx"), be16(9), be16(16), be16(9)});
  EXPECT_EQ(std::get<ColorNclx>(parse_colr(view(nclx10))->value), (ColorNclx{9, 16, 9, false}));
  const Bytes nclc = cat({str("nclc"), be16(1), be16(2), be16(3)});
  EXPECT_EQ(std::get<ColorNclc>(parse_colr(view(nclc))->value), (ColorNclc{1, 2, 3}));
  // A profile with no bytes after its type is accepted as empty. prof and rICC both end up as
  // ColorProfile, without the type code.
  const Bytes prof = str("prof");
  EXPECT_TRUE(std::get<ColorProfile>(parse_colr(view(prof))->value).bytes.empty());
  const Bytes icc = cat({str("rICC"), Bytes{1, 2}});
  EXPECT_EQ(std::get<ColorProfile>(parse_colr(view(icc))->value).bytes, (Bytes{1, 2}));
  // Three bytes cannot hold the four-character type, the one thing each form needs.
  const Bytes three = str("ncl");
  EXPECT_EQ(parse_colr(view(three)).error().message(), "truncated data while reading colr");
}

// Returns a reference into the entry, so a result taken from a temporary must be used within the
// same expression. On a mismatch it records a failure and refers to a static empty value, which
// lets the test go on without dereferencing a missing configuration.
const PcmConfig& pcm_of(const Result<SampleEntry>& e) {
  static const PcmConfig none{};
  if (!e || !e->codec.get<PcmConfig>()) {
    ADD_FAILURE() << "not a PCM entry";
    return none;
  }
  return *e->codec.get<PcmConfig>();
}

TEST(AudioEntry, QuickTimeVersions) {
  // QuickTime version 1: four more fields; sample size 0 gives 16 bits for twos.
  const Bytes v1 = audio_entry_body(2, 0, 44100, {}, 1, cat({be32(1), be32(2), be32(4), be32(2)}));
  auto e = entry("twos", v1, "soun", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->audio->samples_per_packet, 1u);
  EXPECT_EQ(e->audio->bytes_per_frame, 4u);
  EXPECT_EQ(e->audio->sample_rate, 44100.0);
  // The three flags at the end are float, big-endian and signed, in that order.
  EXPECT_EQ(pcm_of(e), (PcmConfig{44100.0, 2, 16, false, true, true}));
  // The same bytes in an ISO file: no version 1 fields, the children start at byte 28.
  const Bytes iso = audio_entry_body(2, 16, 48000, box("btrt", cat({be32(7), be32(8), be32(9)})), 1);
  auto i = entry("twos", iso, "soun", false);
  ASSERT_TRUE(i);
  // Zero shows that the version 1 fields were not read. Had they been, they would have swallowed
  // the start of the btrt box.
  EXPECT_EQ(i->audio->samples_per_packet, 0u);
  EXPECT_EQ(i->btrt, (Btrt{7, 8, 9}));
  // An audio btrt that is too short is ignored.
  EXPECT_FALSE(entry("twos", audio_entry_body(2, 16, 48000, box("btrt", zeros(11))), "soun")->btrt);

  // Version 2: 64-bit rate, 32-bit channel count, format flags.
  auto v2 = [](std::uint32_t flags, std::uint32_t bits) {
    const Bytes ext = cat({be32(72), be64(0x40E7700000000000ull), be32(6), be32(0x7F000000), be32(bits),
                           be32(flags), be32(bits / 8 * 6), be32(1)});
    return audio_entry_body(3, 16, 1, {}, 2, ext);
  };
  auto f = entry("lpcm", v2(1, 32), "soun", true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->audio->channels, 6u);
  EXPECT_EQ(f->audio->sample_rate, 48000.0);
  // Flag 1 means float. The sign flag is not set, yet float samples count as signed.
  EXPECT_EQ(pcm_of(f), (PcmConfig{48000.0, 6, 32, true, false, true}));
  // Flags 6 are 2 for big-endian plus 4 for signed integers.
  EXPECT_EQ(pcm_of(entry("lpcm", v2(6, 24), "soun", true)), (PcmConfig{48000.0, 6, 24, false, true, true}));
}

TEST(AudioEntry, EndiannessAndPcmC) {
  // A QuickTime enda value of 1 means little-endian. It is found inside the wave box here, and
  // directly in the entry for in24 below; without it fl32 is big-endian.
  const Bytes wave_enda = box("wave", cat({box("frma", str("fl32")), box("enda", be16(1))}));
  EXPECT_FALSE(pcm_of(entry("fl32", audio_entry_body(2, 32, 48000, wave_enda), "soun", true)).big_endian);
  EXPECT_TRUE(pcm_of(entry("fl32", audio_entry_body(2, 32, 48000), "soun", true)).big_endian);
  auto in24 = entry("in24", audio_entry_body(1, 24, 48000, box("enda", u8(1))), "soun", true);
  EXPECT_EQ(in24->audio->little_endian, true);
  EXPECT_EQ(pcm_of(in24), (PcmConfig{48000.0, 1, 24, false, false, true}));

  // The pcmC box overrides the entry: its 24 bits replace the entry's 16, and its flag 1 means
  // little-endian. Without the box, the entry's own size is used and the order is big-endian.
  auto ipcm =
      entry("ipcm", audio_entry_body(2, 16, 48000, box("pcmC", cat({full(0), u8(1), u8(24)}))), "soun");
  EXPECT_EQ(pcm_of(ipcm), (PcmConfig{48000.0, 2, 24, false, false, true}));
  EXPECT_EQ(pcm_of(entry("ipcm", audio_entry_body(2, 16, 48000), "soun")),
            (PcmConfig{48000.0, 2, 16, false, true, true}));
  EXPECT_TRUE(pcm_of(entry("fpcm", audio_entry_body(2, 32, 48000), "soun")).is_float);
  EXPECT_EQ(error_of(entry("ipcm", audio_entry_body(2, 16, 48000, box("pcmC", full(0))), "soun")),
            "truncated data while reading pcmC");

  // The remaining fields keep their defaults, which is why rate and channels are 0 in the results.
  AudioFields a;
  a.sample_size = 8;
  EXPECT_EQ(qt_pcm(FourCc("NONE"), a), (PcmConfig{0.0, 0, 8, false, true, false}));
  // A sample size of 0 falls back to what the code implies: 8 bits for raw, 16 for sowt, 64 for
  // fl64. An unfamiliar code has nothing to fall back on and stays at 0.
  a.sample_size = 0;
  EXPECT_EQ(qt_pcm(FourCc("raw "), a), (PcmConfig{0.0, 0, 8, false, true, false}));
  EXPECT_EQ(qt_pcm(FourCc("sowt"), a), (PcmConfig{0.0, 0, 16, false, false, true}));
  EXPECT_EQ(qt_pcm(FourCc("fl64"), a).bits, 64);
  EXPECT_EQ(qt_pcm(FourCc("abcd"), a), (PcmConfig{0.0, 0, 0, false, false, true}));

  EXPECT_EQ((PcmConfig{0, 2, 24}).bytes_per_frame(), 6u);
  // A channel count of 0 counts as one, and 12 bits round up to 2 bytes. With 2 channels of 24
  // bits the frame above takes 2 * 3 = 6.
  EXPECT_EQ((PcmConfig{0, 0, 12}).bytes_per_frame(), 2u);
}

TEST(AudioEntry, CodecBoxes) {
  // The payload is 11 bytes long: version, channels, pre-skip, rate, gain and mapping family. The
  // 10 bytes used next are one short and fail the entry.
  const Bytes dops = box("dOps", cat({u8(0), u8(2), be16(312), be32(48000), be16(0), u8(0)}));
  EXPECT_EQ(entry("Opus", audio_entry_body(2, 16, 48000, dops), "soun")->codec.kind(), CodecKind::Opus);
  EXPECT_EQ(error_of(entry("Opus", audio_entry_body(2, 16, 48000, box("dOps", zeros(10))), "soun")),
            "truncated data while reading dOps");
  EXPECT_EQ(error_of(entry("fLaC", audio_entry_body(2, 16, 48000, box("dfLa", zeros(4))), "soun")),
            "truncated data while reading dfLa");
  // The payload opens with tag 4, a decoder configuration, where the outer ES_Descriptor has to
  // come first.
  EXPECT_EQ(error_of(entry("mp4a", audio_entry_body(2, 16, 48000, box("esds", cat({full(0), u8(4), u8(0)}))),
                           "soun")),
            "invalid data: esds: expected ES_Descriptor, got tag 4");
  auto alac =
      entry("alac", audio_entry_body(2, 16, 44100, box("alac", cat({full(0), Bytes{1, 2, 3}}))), "soun");
  // The four bytes of version and flags are removed from the configuration.
  EXPECT_EQ(alac->codec.get<Alac>()->config, (Bytes{1, 2, 3}));
  // Too short even for version and flags, this box is ignored and the entry becomes Unknown; a
  // short dOps or dfLa fails the entry instead.
  EXPECT_EQ(entry("alac", audio_entry_body(2, 16, 44100, box("alac", zeros(3))), "soun")->codec.kind(),
            CodecKind::Unknown);
  EXPECT_EQ(entry("ec-3", audio_entry_body(6, 16, 48000, box("dec3", Bytes{1, 2})), "soun")
                ->codec.get<Eac3>()
                ->dec3,
            (Bytes{1, 2}));
  // The fixed part of an audio entry takes 28 bytes.
  EXPECT_EQ(error_of(entry("sowt", zeros(20), "soun")), "truncated data while reading sample entry");
}

TEST(TimecodeEntry, Fields) {
  const Bytes name = box("name", cat({be16(5), be16(0), str("Reel1")}));
  // The second name claims 50 bytes but holds five. 2997 units a second at 100 units a frame is
  // 29.97 frames a second, counted as 30 in the timecode.
  const Bytes body = cat({zeros(6), be16(1), be32(0), be32(3), be32(2997), be32(100), u8(30), u8(0), name,
                          box("name", cat({be16(50), be16(0), str("Reel2")}))});
  auto e = entry("tmcd", body, "tmcd");
  ASSERT_TRUE(e);
  const auto* tc = e->codec.get<TimecodeConfig>();
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->flags, 3u);
  EXPECT_EQ(tc->timescale, 2997u);
  EXPECT_EQ(tc->frame_duration, 100u);
  EXPECT_EQ(tc->number_of_frames, 30);
  EXPECT_EQ(tc->name, "Reel2");  // the last name wins, cut at the end of its box
  // The start frame is not part of a sample entry, so parsing one leaves it unset.
  EXPECT_FALSE(tc->start_frame);
  EXPECT_EQ(error_of(entry("tmcd", zeros(15), "tmcd")), "truncated data while reading sample entry");
  // The fixed part takes 26 bytes with the reserved byte at its end, so 25 is one short.
  EXPECT_EQ(error_of(entry("tmcd", zeros(25), "tmcd")), "truncated data while reading sample entry");
}

}  // namespace
}  // namespace halvorin::video::isobmff::codec
