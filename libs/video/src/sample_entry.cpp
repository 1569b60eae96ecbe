// Sample entries: the visual, audio and timecode sample descriptions with their property boxes.

#include <halvorin/base/text.hpp>
#include <halvorin/video/codec.hpp>

#include <algorithm>
#include <array>

#include "try.hpp"

namespace halvorin::video::isobmff::codec {

using bytes::Boxes;
using bytes::Cur;

namespace {

// Gives the result its own bytes, as a view is good only while the parsed buffer lives.
ByteVec copy(ByteView v) {
  return ByteVec(v.begin(), v.end());
}

std::string lossy(ByteView v) {
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// The size must equal the number of codes listed: missing initialisers would become default codes
// that among then matches.
constexpr std::array<FourCc, 23> visual_codes = {
    FourCc("2vuy"), FourCc("AVdn"), FourCc("AVdh"), FourCc("ap4h"), FourCc("ap4x"), FourCc("apch"),
    FourCc("apcn"), FourCc("apco"), FourCc("apcs"), FourCc("av01"), FourCc("avc1"), FourCc("avc3"),
    FourCc("encv"), FourCc("hev1"), FourCc("hvc1"), FourCc("jpeg"), FourCc("mjpa"), FourCc("mjpb"),
    FourCc("mp4v"), FourCc("raw "), FourCc("v210"), FourCc("vp08"), FourCc("vp09")};

// "raw " is left out because it also names pictures; parse_sample_entry settles it by the track's
// handler.
constexpr std::array<FourCc, 20> audio_codes = {
    FourCc(".mp3"), FourCc("NONE"), FourCc("Opus"), FourCc("ac-3"), FourCc("alac"),
    FourCc("alaw"), FourCc("ec-3"), FourCc("enca"), FourCc("fLaC"), FourCc("fl32"),
    FourCc("fl64"), FourCc("fpcm"), FourCc("in24"), FourCc("in32"), FourCc("ipcm"),
    FourCc("lpcm"), FourCc("mp4a"), FourCc("sowt"), FourCc("twos"), FourCc("ulaw")};

template <std::size_t N>
bool among(const std::array<FourCc, N>& set, FourCc code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

bool is_visual_fourcc(FourCc code) {
  return among(visual_codes, code);
}

Result<std::pair<std::uint32_t, std::uint32_t>> parse_pair32(ByteView body, std::string_view what) {
  Cur c(body, what);
  TRY_ASSIGN(a, c.u32());
  TRY_ASSIGN(b, c.u32());
  return std::pair{a, b};
}

// ---- visual ----------------------------------------------------------------------------------------

Result<SampleEntry> parse_visual(SampleEntry e, ByteView body) {
  // Too short even for the fixed fields; the cursor reads below catch bodies that end later.
  if (body.size() < 10) return std::unexpected(Error::truncated("sample entry"));
  VisualFields v;
  // Starts past the 8 bytes common to sample entries and 4 more that are not kept. The fields from
  // here run to byte 78, where the child boxes begin.
  Cur c(body, "sample entry", 12);
  TRY_ASSIGN(vendor, c.fourcc());
  TRY_ASSIGN(tq, c.u32());
  TRY_ASSIGN(sq, c.u32());
  TRY_ASSIGN(w, c.u16());
  TRY_ASSIGN(h, c.u16());
  TRY_ASSIGN(hr, c.u32());
  TRY_ASSIGN(vr, c.u32());
  TRY(c.skip(4));
  TRY_ASSIGN(fc, c.u16());
  TRY_ASSIGN(name, c.bytes(32));
  TRY_ASSIGN(depth, c.u16());
  TRY(c.u16());
  v.vendor = vendor;
  v.temporal_quality = tq;
  v.spatial_quality = sq;
  v.width = w;
  v.height = h;
  v.horiz_resolution = hr;
  v.vert_resolution = vr;
  v.frame_count = fc;
  // The name is a 32-byte field whose first byte is its length. The length is capped at the 31
  // bytes that follow, so a stored 40 reads 31.
  v.compressor_name = lossy(name.subspan(1, std::min<std::size_t>(name[0], 31)));
  v.depth = depth;

  const FourCc code = e.fourcc;
  // Stays false until a configuration box that fits the entry's code has been read; the code alone
  // decides the codec after the loop in that case.
  bool have_codec = false;
  Boxes children(body.subspan(c.pos));
  while (auto item = children.next()) {
    // A malformed box header ends the walk and keeps what was read so far. A well-formed box with
    // bad contents mostly fails the whole entry through TRY_ASSIGN; colr, clli and mdcv are more
    // lenient.
    if (!*item) break;
    const bytes::BoxRef& box = **item;
    const FourCc t = box.fourcc;
    // A configuration box counts only under its own sample entry codes, so an avcC inside an hvc1
    // entry is passed over.
    if (t == FourCc("avcC") && (code == FourCc("avc1") || code == FourCc("avc3"))) {
      TRY_ASSIGN(cfg, AvcConfig::parse(box.body));
      e.codec.value = std::move(cfg);
      have_codec = true;
    } else if (t == FourCc("hvcC") && (code == FourCc("hev1") || code == FourCc("hvc1"))) {
      TRY_ASSIGN(cfg, HevcConfig::parse(box.body));
      e.codec.value = std::move(cfg);
      have_codec = true;
    } else if (t == FourCc("av1C") && code == FourCc("av01")) {
      TRY_ASSIGN(cfg, Av1Config::parse(box.body));
      e.codec.value = std::move(cfg);
      have_codec = true;
    } else if (t == FourCc("vpcC") && code == FourCc("vp09")) {
      TRY_ASSIGN(cfg, VpcConfig::parse(box.body));
      e.codec.value = std::move(cfg);
      have_codec = true;
    } else if (t == FourCc("btrt")) {
      TRY_ASSIGN(b, parse_btrt(box.body));
      e.btrt = b;
    } else if (t == FourCc("colr")) {
      // Unreadable colour information does not fail the entry, but it does drop the value of an
      // earlier colr box.
      auto colr = parse_colr(box.body);
      if (colr)
        v.colr = std::move(*colr);
      else
        v.colr.reset();
    } else if (t == FourCc("gama")) {
      Cur g(box.body, "gama");
      TRY_ASSIGN(gama, g.u32());
      v.gama = gama;
    } else if (t == FourCc("pasp")) {
      TRY_ASSIGN(p, parse_pair32(box.body, "pasp"));
      v.pasp = p;
    } else if (t == FourCc("clap")) {
      Cur k(box.body, "clap");
      // Collected apart and stored only when the eight numbers have been read.
      std::array<std::uint32_t, 8> nums{};
      for (auto& n : nums) {
        TRY_ASSIGN(x, k.u32());
        n = x;
      }
      v.clap = nums;
    } else if (t == FourCc("fiel")) {
      Cur f(box.body, "fiel");
      TRY_ASSIGN(count, f.u8());
      TRY_ASSIGN(order, f.u8());
      v.fiel = std::pair{count, order};
    } else if (t == FourCc("clli")) {
      // A shorter box is ignored and leaves an earlier value in place.
      if (box.body.size() >= 4)
        v.clli = std::pair{static_cast<std::uint16_t>((box.body[0] << 8) | box.body[1]),
                           static_cast<std::uint16_t>((box.body[2] << 8) | box.body[3])};
    } else if (t == FourCc("mdcv")) {
      // A short box gives an empty value, which also replaces one read before.
      v.mdcv = MasteringDisplay::parse(box.body);
    }
  }
  // These codecs need no configuration box. An entry such as avc1 that lacks its box ends up as
  // Unknown, with the whole body kept.
  if (!have_codec) {
    if (code == FourCc("AVdn") || code == FourCc("AVdh"))
      e.codec.value = DnxHd{code};
    else if (code == FourCc("ap4h") || code == FourCc("ap4x") || code == FourCc("apch") ||
             code == FourCc("apcn") || code == FourCc("apco") || code == FourCc("apcs"))
      e.codec.value = ProRes{code};
    else if (code == FourCc("jpeg") || code == FourCc("mjpa") || code == FourCc("mjpb"))
      e.codec.value = Mjpeg{code};
    else
      e.codec.value = Unknown{code, copy(body)};
  }
  e.visual = std::move(v);
  return e;
}

// ---- audio -----------------------------------------------------------------------------------------

struct Child {
  FourCc type;
  // A view into the sample entry, valid only as long as the bytes being parsed.
  ByteView body;
};

// The child boxes, a "wave" box replaced by its own children; a malformed box ends each walk quietly.
std::vector<Child> audio_children(ByteView data) {
  std::vector<Child> out;
  Boxes it(data);
  while (auto item = it.next()) {
    if (!*item) break;
    // Lifts the codec boxes that QuickTime nests in "wave" to the same level, so lookups need not
    // care where they stood. Only one level is opened, and the order of the boxes is kept.
    if ((*item)->fourcc == FourCc("wave")) {
      Boxes inner((*item)->body);
      while (auto sub = inner.next()) {
        if (!*sub) break;
        out.push_back({(*sub)->fourcc, (*sub)->body});
      }
    } else {
      out.push_back({(*item)->fourcc, (*item)->body});
    }
  }
  return out;
}

// The first match wins when a box is repeated. The pointer leads into the vector and is null when
// the type is absent.
const Child* first_of(const std::vector<Child>& children, FourCc type) {
  for (const auto& c : children)
    if (c.type == type) return &c;
  return nullptr;
}

// Builds the format of "ipcm" and "fpcm" sound; the code alone tells integer from float samples.
Result<PcmConfig> pcmc_config(FourCc code, const AudioFields& a, const Child* pcmc) {
  PcmConfig p;
  p.sample_rate = a.sample_rate;
  p.channels = a.channels;
  p.is_float = code == FourCc("fpcm");
  p.is_signed = true;
  // Without the box the sample size of the entry is used and big-endian order assumed.
  if (!pcmc) {
    p.bits = a.sample_size;
    p.big_endian = true;
    return p;
  }
  Cur c(pcmc->body, "pcmC");
  TRY(c.full_header());
  TRY_ASSIGN(flags, c.u8());
  TRY_ASSIGN(size, c.u8());
  p.bits = size;
  // Bit 0 set means little-endian, so the test is inverted.
  p.big_endian = (flags & 1) == 0;
  return p;
}

// The codec of an audio sample entry from its code and child boxes; an entry not understood keeps its body.
Result<CodecConfig> audio_codec(FourCc code, const std::vector<Child>& children, const AudioFields& a,
                                ByteView body) {
  // Keeps a copy of the body, so nothing of the entry is lost when its codec is not understood.
  const auto unknown = [&] { return CodecConfig{Unknown{code, copy(body)}}; };
  // The codec set up by the child `box` as `parse` reads it; without that child the codec is unknown.
  const auto configured_by = [&](FourCc box, auto parse) -> Result<CodecConfig> {
    const Child* child = first_of(children, box);
    if (!child) return unknown();
    // A box that is there but cannot be parsed is an error, unlike a missing one.
    TRY_ASSIGN(cfg, parse(child->body));
    return CodecConfig{std::move(cfg)};
  };
  if (code == FourCc(".mp3")) return CodecConfig{Mp3{}};
  if (code == FourCc("mp4a")) return configured_by(FourCc("esds"), parse_esds);
  if (code == FourCc("Opus")) return configured_by(FourCc("dOps"), OpusConfig::parse);
  if (code == FourCc("fLaC")) return configured_by(FourCc("dfLa"), FlacConfig::parse);
  if (code == FourCc("alac")) {
    const Child* alac = first_of(children, FourCc("alac"));
    // The first 4 bytes are the version and flags of the box and not part of the decoder's
    // configuration. A shorter box cannot hold them, and the codec is then unknown.
    if (alac && alac->body.size() >= 4) return CodecConfig{Alac{copy(alac->body.subspan(4))}};
    return unknown();
  }
  if (code == FourCc("ac-3")) {
    const Child* d = first_of(children, FourCc("dac3"));
    // A missing box is accepted here: the codec is known from the code, with empty configuration
    // bytes. The "ec-3" branch below does the same.
    return CodecConfig{Ac3{d ? copy(d->body) : ByteVec{}}};
  }
  if (code == FourCc("ec-3")) {
    const Child* d = first_of(children, FourCc("dec3"));
    return CodecConfig{Eac3{d ? copy(d->body) : ByteVec{}}};
  }
  // "raw " comes here only for sound tracks, since parse_sample_entry sends it to the visual
  // reader otherwise.
  if (code == FourCc("NONE") || code == FourCc("raw ") || code == FourCc("fl32") || code == FourCc("fl64") ||
      code == FourCc("in24") || code == FourCc("in32") || code == FourCc("lpcm") || code == FourCc("sowt") ||
      code == FourCc("twos"))
    return CodecConfig{qt_pcm(code, a)};
  if (code == FourCc("ipcm") || code == FourCc("fpcm")) {
    TRY_ASSIGN(p, pcmc_config(code, a, first_of(children, FourCc("pcmC"))));
    return CodecConfig{p};
  }
  return unknown();
}

// Reads the fixed fields, then the QuickTime extension for the version, then the child boxes, and
// picks the codec last, as that depends on all three.
Result<SampleEntry> parse_audio(SampleEntry e, ByteView body, bool quicktime) {
  AudioFields a;
  // Starts after the 8 common bytes. The fields read here end at byte 28.
  Cur c(body, "sample entry", 8);
  TRY_ASSIGN(version, c.u16());
  TRY(c.skip(6));
  TRY_ASSIGN(channels, c.u16());
  TRY_ASSIGN(sample_size, c.u16());
  TRY_ASSIGN(compression_id, c.u16());
  TRY(c.skip(2));
  TRY_ASSIGN(rate, c.u32());
  a.version = version;
  a.channels = channels;
  a.sample_size = sample_size;
  a.compression_id = compression_id;
  // The rate is a 16.16 fixed-point number: 0xAC440000 / 65536 is 44100.
  a.sample_rate = static_cast<double>(rate) / 65536.0;
  // Only QuickTime files carry these extra fields. Version 1 adds 16 bytes, so the child boxes
  // start at byte 44; reading them in another file would swallow its first child box.
  if (quicktime && version == 1) {
    TRY_ASSIGN(spp, c.u32());
    TRY_ASSIGN(bpp, c.u32());
    TRY_ASSIGN(bpf, c.u32());
    TRY_ASSIGN(bps, c.u32());
    a.samples_per_packet = spp;
    a.bytes_per_packet = bpp;
    a.bytes_per_frame = bpf;
    a.bytes_per_sample = bps;
  } else if (quicktime && version == 2) {
    TRY(c.skip(4));
    TRY_ASSIGN(rate64, c.f64());
    TRY_ASSIGN(ch, c.u32());
    TRY(c.skip(4));
    TRY_ASSIGN(bits, c.u32());
    TRY_ASSIGN(flags, c.u32());
    TRY_ASSIGN(bpp, c.u32());
    TRY_ASSIGN(fpp, c.u32());
    a.sample_rate = rate64;
    a.channels = ch;
    a.const_bits_per_channel = bits;
    a.format_flags = flags;
    a.const_bytes_per_packet = bpp;
    a.const_frames_per_packet = fpp;
  }
  const std::vector<Child> children = audio_children(body.subspan(c.pos));
  // Must come before audio_codec, because qt_pcm takes the byte order from it. The value is
  // normally 16 bits, but a single byte is accepted too, and anything other than zero means
  // little-endian. Without the box the field stays unset.
  if (const Child* enda = first_of(children, FourCc("enda"))) {
    std::uint32_t v = 0;
    if (enda->body.size() >= 2)
      v = (enda->body[0] << 8) | enda->body[1];
    else if (enda->body.size() == 1)
      v = enda->body[0];
    a.little_endian = v != 0;
  }
  if (const Child* btrt = first_of(children, FourCc("btrt"))) {
    // A bad bit rate box is ignored for sound, while in parse_visual it fails the entry.
    if (auto b = parse_btrt(btrt->body)) e.btrt = *b;
  }

  // Called before a is moved into the entry, since the codec is built from its values.
  TRY_ASSIGN(codec, audio_codec(e.fourcc, children, a, body));
  e.codec = std::move(codec);
  e.audio = std::move(a);
  return e;
}

// ---- timecode --------------------------------------------------------------------------------------

Result<SampleEntry> parse_timecode(SampleEntry e, ByteView body) {
  if (body.size() < 16) return std::unexpected(Error::truncated("sample entry"));
  TimecodeConfig t;
  // Skips the 8 common bytes and 4 reserved ones. The fields end at byte 26, where the child boxes
  // begin.
  Cur c(body, "sample entry", 12);
  TRY_ASSIGN(flags, c.u32());
  TRY_ASSIGN(timescale, c.u32());
  TRY_ASSIGN(frame_duration, c.u32());
  TRY_ASSIGN(frames, c.u8());
  TRY(c.skip(1));
  t.flags = flags;
  t.timescale = timescale;
  t.frame_duration = frame_duration;
  t.number_of_frames = frames;
  Boxes children(body.subspan(c.pos));
  while (auto item = children.next()) {
    if (!*item) break;
    // The text follows a 2-byte length and 2 more bytes, so a smaller box holds no name.
    if ((*item)->fourcc != FourCc("name") || (*item)->body.size() < 4) continue;
    ByteView b = (*item)->body;
    const std::size_t n = (b[0] << 8) | b[1];
    // The length is limited to the bytes present: a stored 20 in a 10-byte body reads 6. If there
    // are several name boxes the last one stays.
    t.name = lossy(b.subspan(4, std::min(n, b.size() - 4)));
  }
  e.codec.value = std::move(t);
  return e;
}

}  // namespace

// ---- entry point -----------------------------------------------------------------------------------

Result<SampleEntry> parse_sample_entry(FourCc fourcc, ByteView body, FourCc handler, bool quicktime) {
  // Guarantees the 8 bytes shared by the layouts below, the last two of which are the data
  // reference index.
  if (body.size() < 8) return std::unexpected(Error::truncated("sample entry"));
  SampleEntry e;
  e.fourcc = fourcc;
  e.data_reference_index = static_cast<std::uint16_t>((body[6] << 8) | body[7]);
  // The order of the checks from here on matters: this code is a timecode whatever the handler
  // says, and only then do the handler and the code tables decide together.
  if (fourcc == FourCc("tmcd")) return parse_timecode(std::move(e), body);
  // QuickTime names both uncompressed RGB pictures and 8-bit offset-binary sound "raw ": in a sound track
  // it is sound, read like the other QuickTime PCM codes.
  if (fourcc == FourCc("raw ") && handler == FourCc("soun"))
    return parse_audio(std::move(e), body, quicktime);
  const bool visual = is_visual_fourcc(fourcc);
  // In a timecode track an unlisted code is read as a timecode, but a known picture code still is
  // a picture.
  if (handler == FourCc("tmcd"))
    return visual ? parse_visual(std::move(e), body) : parse_timecode(std::move(e), body);
  if (visual) return parse_visual(std::move(e), body);
  const bool audio = is_audio_fourcc(fourcc);
  // A known code outweighs the handler, which decides only for codes in neither table: those are
  // read as pictures in a video track and as sound in a sound track.
  if (handler == FourCc("vide"))
    return audio ? parse_audio(std::move(e), body, quicktime) : parse_visual(std::move(e), body);
  if (handler == FourCc("soun") || audio) return parse_audio(std::move(e), body, quicktime);
  // Neither the code nor the handler tells the layout, so only the raw body is kept and no field
  // is guessed.
  e.codec.value = Unknown{fourcc, copy(body)};
  return e;
}

bool is_audio_fourcc(FourCc code) {
  return among(audio_codes, code);
}

// Reads the colour description by its type. The two numeric forms share three 16-bit values at
// bytes 4, 6 and 8; other types keep the bytes after the type unparsed.
Result<ColorInfo> parse_colr(ByteView body) {
  Cur c(body, "colr");
  TRY_ASSIGN(type, c.fourcc());
  ColorInfo info;
  info.colour_type = type;
  if (type == FourCc("nclx") || type == FourCc("nclc")) {
    // The reads below index the body directly, up to byte 9, so the length has to be checked
    // first.
    if (body.size() < 10) return std::unexpected(Error::truncated("colr"));
    const auto u16_at = [&body](std::size_t at) {
      return static_cast<std::uint16_t>((body[at] << 8) | body[at + 1]);
    };
    // The range flag is the top bit of byte 10: 0x80 gives true. If the box ends before that byte
    // the flag is false rather than an error.
    if (type == FourCc("nclx"))
      info.value =
          ColorInfo::Nclx{u16_at(4), u16_at(6), u16_at(8), body.size() > 10 && (body[10] & 0x80) != 0};
    else
      info.value = ColorInfo::Nclc{u16_at(4), u16_at(6), u16_at(8)};
  } else {
    // Reading the type has proved that 4 bytes exist, so the cut is in range; the profile may be
    // empty.
    info.value = ColorInfo::Profile{copy(body.subspan(4))};
  }
  return info;
}

Result<Btrt> parse_btrt(ByteView body) {
  // Three 32-bit values need 12 bytes. This check is what allows the results below to be
  // dereferenced untested.
  if (body.size() < 12) return std::unexpected(Error::truncated("btrt"));
  Cur c(body, "btrt");
  // Values in a braced list are evaluated from left to right, so the reads follow the order in the
  // box. In a call with round brackets that order would not be fixed.
  return Btrt{*c.u32(), *c.u32(), *c.u32()};
}

std::optional<MasteringDisplay> MasteringDisplay::parse(ByteView body) {
  // Three primaries and the white point take 4 bytes each and the two luminances 4 each, 24 in
  // total, so none of the reads below can run out.
  if (body.size() < 24) return std::nullopt;
  Cur c(body, "mdcv");
  MasteringDisplay m;
  for (auto& p : m.primaries) p = {*c.u16(), *c.u16()};
  m.white_point = {*c.u16(), *c.u16()};
  m.max_luminance = *c.u32();
  m.min_luminance = *c.u32();
  return m;
}

// Samples are rounded up to whole bytes: 20 bits in stereo give 3 * 2 = 6. A channel count of 0
// counts as one, so the result is zero only when bits is.
std::uint32_t PcmConfig::bytes_per_frame() const {
  return ((static_cast<std::uint32_t>(bits) + 7) / 8) * std::max<std::uint32_t>(channels, 1);
}

// Derives the PCM format from a QuickTime code. Some codes fix the sample format themselves,
// others take it from the entry's fields, and "lpcm" is described by its flags.
PcmConfig qt_pcm(FourCc code, const AudioFields& a) {
  PcmConfig p;
  p.sample_rate = a.sample_rate;
  p.channels = a.channels;
  p.is_signed = true;
  // Big-endian unless an enda box said otherwise. Only the fl32, fl64, in24 and in32 branches use
  // it.
  const bool le = a.little_endian.value_or(false);
  if (code == FourCc("NONE") || code == FourCc("raw ")) {
    p.bits = a.sample_size ? a.sample_size : 8;
    p.big_endian = true;
    // Samples of 8 bits, which is also what a missing size means here, are unsigned; wider ones
    // are signed.
    p.is_signed = !(a.sample_size == 0 || a.sample_size == 8);
  } else if (code == FourCc("twos")) {
    p.bits = a.sample_size ? a.sample_size : 16;
    p.big_endian = true;
  } else if (code == FourCc("sowt")) {
    // Leaves big_endian at the default of PcmConfig, and an enda box has no effect on it.
    p.bits = a.sample_size ? a.sample_size : 16;
  } else if (code == FourCc("fl32") || code == FourCc("fl64")) {
    p.bits = code == FourCc("fl32") ? 32 : 64;
    p.is_float = true;
    p.big_endian = !le;
  } else if (code == FourCc("in24") || code == FourCc("in32")) {
    p.bits = code == FourCc("in24") ? 24 : 32;
    p.big_endian = !le;
  } else if (code == FourCc("lpcm")) {
    // The bit count of a version 2 entry goes first; in other versions it is not read, and the
    // ordinary sample size is used.
    p.bits = static_cast<std::uint16_t>(a.const_bits_per_channel ? a.const_bits_per_channel : a.sample_size);
    p.is_float = (a.format_flags & 1) != 0;
    p.big_endian = (a.format_flags & 2) != 0;
    // Float samples count as signed whatever the flag says. Flags of 12 have bit 4 set but not
    // bits 1 and 2, which gives signed little-endian integers.
    p.is_signed = p.is_float || (a.format_flags & 4) != 0;
  }
  return p;
}

// These names also reach the user: the movie summary shows them for codecs without pictures, in
// upper case as the detail.
std::string_view codec_name(CodecKind kind) {
  switch (kind) {
    case CodecKind::Avc:
      return "h264";
    case CodecKind::Hevc:
      return "hevc";
    case CodecKind::Av1:
      return "av1";
    case CodecKind::Vp9:
      return "vp9";
    case CodecKind::ProRes:
      return "prores";
    case CodecKind::Mjpeg:
      return "mjpeg";
    case CodecKind::DnxHd:
      return "dnxhd";
    case CodecKind::Aac:
      return "aac";
    case CodecKind::Mp3:
      return "mp3";
    case CodecKind::Pcm:
      return "pcm";
    case CodecKind::Alac:
      return "alac";
    case CodecKind::Opus:
      return "opus";
    case CodecKind::Flac:
      return "flac";
    case CodecKind::Ac3:
      return "ac3";
    case CodecKind::Eac3:
      return "eac3";
    case CodecKind::Timecode:
      return "timecode";
    case CodecKind::Unknown:
      return "unknown";
  }
  // Reached for a value that matches no case, so the function returns a name on each path.
  return "unknown";
}

}  // namespace halvorin::video::isobmff::codec
