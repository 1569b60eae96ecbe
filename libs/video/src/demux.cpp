// The file walk: top-level boxes, the movie box, tracks, metadata, fragments and the finishing steps.

#include <halvorin/base/text.hpp>
#include <halvorin/video/demux.hpp>

#include <algorithm>
#include <limits>

#include "saturate.hpp"
#include "try.hpp"

namespace halvorin::video::isobmff::demux {

using bytes::Boxes;
using bytes::Cur;

namespace {

std::string lossy(ByteView v) {
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// Does no bounds check: callers must make sure that at + 4 bytes are present.
std::uint32_t be32(ByteView v, std::size_t at) {
  return (std::uint32_t{v[at]} << 24) | (std::uint32_t{v[at + 1]} << 16) | (std::uint32_t{v[at + 2]} << 8) |
         v[at + 3];
}

// ---- top-level walk --------------------------------------------------------------------------------

struct TopLevel {
  std::optional<ByteVec> ftyp;
  std::optional<ByteVec> moov;
  std::uint64_t moov_offset = 0;
  // Each fragment header with the file offset of its box, in file order.
  std::vector<std::pair<std::uint64_t, ByteVec>> moofs;
};

Result<ByteVec> read_body(const source::ByteSource& src, std::uint64_t start, std::uint64_t end,
                          std::uint64_t limit, std::uint64_t file_len) {
  // An empty box, or one whose body would start past the end of the file, gives an empty body.
  if (end <= start) return ByteVec{};
  const std::uint64_t n = end - start;
  // The limit is tested before the allocation, so a size announced in the file can't demand more
  // memory than the caller allows.
  if (n > limit) return std::unexpected(Error::size_limit("header box"));
  if (start > UINT64_MAX - n) return std::unexpected(Error::truncated("sample"));
  if (start + n > file_len) return std::unexpected(Error::truncated("sample data"));
  ByteVec body(static_cast<std::size_t>(n));
  if (auto st = src.read_at(start, body); !st) return std::unexpected(Error::io(st.error()));
  return body;
}

// Steps from header to header and loads only the bodies of ftyp, moov and moof. Other boxes, such
// as the media data, are passed over by their size without being read.
Result<TopLevel> walk(const source::ByteSource& src) {
  const std::uint64_t len = src.len();
  TopLevel top;
  if (len < 8) return top;
  std::uint64_t p = 0;
  while (true) {
    // The longest header is 32 bytes: 8 basic, 8 for a 64-bit size and 16 for a uuid type. Near
    // the end of the file fewer are read.
    std::uint8_t head[32];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(32, len - p));
    if (auto st = src.read_at(p, std::span<std::uint8_t>(head, want)); !st)
      return std::unexpected(Error::io(st.error()));
    TRY_ASSIGN(h, bytes::parse_box_header(ByteView(head, want)));
    const std::uint64_t extent = h.size ? *h.size : len - p;
    const std::uint64_t raw_end = sat::add_u64(p, extent);
    // A box that claims to run past the end is cut at the file length. The uncut raw_end still
    // decides whether another box follows.
    const std::uint64_t end = std::min(raw_end, len);
    const std::uint64_t body_start = sat::add_u64(p, h.header_len);
    // The first ftyp and the first moov win and later ones are ignored, whereas every moof is
    // kept.
    if (h.fourcc == FourCc("ftyp") && !top.ftyp) {
      TRY_ASSIGN(body, read_body(src, body_start, end, max_ftyp_body, len));
      top.ftyp = std::move(body);
    } else if (h.fourcc == FourCc("moov") && !top.moov) {
      TRY_ASSIGN(body, read_body(src, body_start, end, max_header_body, len));
      top.moov = std::move(body);
      top.moov_offset = p;
    } else if (h.fourcc == FourCc("moof")) {
      TRY_ASSIGN(body, read_body(src, body_start, end, max_header_body, len));
      top.moofs.emplace_back(p, std::move(body));
    }
    if (!h.size) break;
    // A saturated sum has no real position behind it, so the walk can't go on from there.
    if (raw_end == UINT64_MAX) break;
    p = raw_end;
    // Fewer than 8 trailing bytes can't hold a header and are ignored.
    if (p >= len || len - p < 8) break;
  }
  return top;
}

Status read_ftyp(ByteView body, Mp4File& file) {
  Cur c(body, "ftyp");
  TRY_ASSIGN(major, c.fourcc());
  file.major_brand = major;
  // Brands are optional after the major one. The length tests make the dereferences valid, and 1
  // to 3 leftover bytes are ignored.
  if (c.remaining() >= 4) {
    file.minor_version = *c.u32();
    while (c.remaining() >= 4) file.compatible_brands.push_back(*c.fourcc());
  }
  file.is_quicktime = major == FourCc("qt  ");
  return {};
}

// ---- movie box -------------------------------------------------------------------------------------

Status read_mvhd(ByteView body, Mp4File& file) {
  Cur c(body, "mvhd");
  TRY_ASSIGN(vf, c.full_header());
  // Version 1 stores the two skipped times and the duration in 64 bits, version 0 in 32. The
  // timescale is 32 bits in both. read_tkhd and read_mdhd branch in the same way.
  if (vf.first == 1) {
    TRY(c.skip(16));
    TRY_ASSIGN(ts, c.u32());
    TRY_ASSIGN(d, c.u64());
    file.timescale = ts;
    file.duration = d;
  } else {
    TRY(c.skip(8));
    TRY_ASSIGN(ts, c.u32());
    TRY_ASSIGN(d, c.u32());
    file.timescale = ts;
    file.duration = d;
  }
  return {};
}

Status read_mvex(ByteView body, TrexMap& trex) {
  Boxes children(body);
  while (auto item = children.next()) {
    // A malformed child ends the list quietly, but a trex too short for its fields fails the whole
    // open.
    if (!*item) break;
    if ((*item)->fourcc != FourCc("trex")) continue;
    Cur c((*item)->body, "trex");
    TRY(c.full_header());
    TRY_ASSIGN(id, c.u32());
    TRY_ASSIGN(desc, c.u32());
    TRY_ASSIGN(dur, c.u32());
    TRY_ASSIGN(size, c.u32());
    TRY_ASSIGN(flags, c.u32());
    // If a track id occurs twice, the later defaults replace the earlier ones.
    trex[id] = Trex{desc, dur, size, flags};
  }
  return {};
}

// ---- track -----------------------------------------------------------------------------------------

Status read_tkhd(ByteView body, Track& t) {
  Cur c(body, "tkhd");
  TRY_ASSIGN(vf, c.full_header());
  t.enabled = (vf.second & 1) != 0;
  if (vf.first == 1) {
    TRY(c.skip(16));
    TRY_ASSIGN(id, c.u32());
    TRY(c.skip(4));
    TRY_ASSIGN(d, c.u64());
    t.track_id = id;
    t.header_duration = d;
  } else {
    TRY(c.skip(8));
    TRY_ASSIGN(id, c.u32());
    TRY(c.skip(4));
    TRY_ASSIGN(d, c.u32());
    t.track_id = id;
    t.header_duration = d;
  }
  // 8 reserved bytes and the 2-byte layer.
  TRY(c.skip(8 + 2));
  TRY_ASSIGN(group, c.i16());
  TRY_ASSIGN(volume, c.i16());
  TRY(c.skip(2));
  std::array<std::int32_t, 9> matrix{};
  for (auto& m : matrix) {
    TRY_ASSIGN(v, c.i32());
    m = v;
  }
  TRY_ASSIGN(w, c.u32());
  TRY_ASSIGN(h, c.u32());
  t.alternate_group = group;
  t.volume = volume;
  t.matrix = matrix;
  // Width and height are 16.16 fixed point, so the shift drops the fraction: 0x07800000 becomes
  // 1920.
  t.width = w >> 16;
  t.height = h >> 16;
  return {};
}

Status read_edts(ByteView body, Track& t) {
  Boxes children(body);
  while (auto item = children.next()) {
    if (!*item) break;
    if ((*item)->fourcc != FourCc("elst")) continue;
    Cur c((*item)->body, "elst");
    TRY_ASSIGN(vf, c.full_header());
    const bool wide = vf.first == 1;
    // An entry takes 8 + 8 + 4 bytes in version 1 and 4 + 4 + 4 otherwise. count has checked that
    // all of them are present, so the reads below need no tests.
    TRY_ASSIGN(n, c.count(wide ? 20 : 12));
    t.edits.reserve(t.edits.size() + n);
    for (std::uint32_t i = 0; i < n; ++i) {
      Edit e;
      if (wide) {
        e.segment_duration = *c.u64();
        e.media_time = *c.i64();
      } else {
        e.segment_duration = *c.u32();
        e.media_time = *c.i32();
      }
      e.rate = *c.u32();
      t.edits.push_back(e);
    }
    // Only the first edit list is used.
    break;
  }
  return {};
}

void read_tref(ByteView body, Track& t) {
  Boxes children(body);
  while (auto item = children.next()) {
    if (!*item) break;
    ByteView b = (*item)->body;
    std::vector<std::uint32_t> ids;
    ids.reserve(b.size() / 4);
    // The box is a plain list of 32-bit track ids, and a remainder of under four bytes is ignored.
    for (std::size_t at = 0; at + 4 <= b.size(); at += 4) ids.push_back(be32(b, at));
    t.references.emplace_back((*item)->fourcc, std::move(ids));
  }
}

Status read_mdhd(ByteView body, Track& t) {
  Cur c(body, "mdhd");
  TRY_ASSIGN(vf, c.full_header());
  if (vf.first == 1) {
    TRY(c.skip(16));
    TRY_ASSIGN(ts, c.u32());
    TRY_ASSIGN(d, c.u64());
    t.timescale = ts;
    t.duration = d;
  } else {
    TRY(c.skip(8));
    TRY_ASSIGN(ts, c.u32());
    TRY_ASSIGN(d, c.u32());
    t.timescale = ts;
    t.duration = d;
  }
  TRY_ASSIGN(lang, c.u16());
  t.language = language_from_code(lang);
  return {};
}

Status read_hdlr(ByteView body, Track& t) {
  if (body.size() < 24) return std::unexpected(Error::truncated("hdlr"));
  // The handler type follows 8 bytes of version, flags and a predefined field. Another 12 reserved
  // bytes come before the name at offset 24.
  Cur c(body, "hdlr", 8);
  t.handler = *c.fourcc();
  ByteView rest = body.subspan(24);
  if (rest.empty()) {
    t.handler_name.clear();
  } else if (rest.size() >= 2 && rest[0] == rest.size() - 1) {
    // The first byte equals the number of bytes after it, so this is a length-prefixed name: 0C
    // and twelve characters make 13 bytes. Other names are read up to a zero byte, or to the end
    // if there is none.
    t.handler_name = lossy(rest.subspan(1));
  } else {
    auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    t.handler_name = lossy(rest.first(static_cast<std::size_t>(zero - rest.begin())));
  }
  return {};
}

MediaKind kind_of(FourCc handler) {
  if (handler == FourCc("vide")) return MediaKind::Video;
  if (handler == FourCc("soun")) return MediaKind::Audio;
  if (handler == FourCc("tmcd")) return MediaKind::Timecode;
  if (handler == FourCc("text") || handler == FourCc("sbtl") || handler == FourCc("subt") ||
      handler == FourCc("clcp"))
    return MediaKind::Text;
  return MediaKind::Other;
}

// Gives the shift, in track units, from media time to presentation time, using the leading empty
// edits and the first real one. With a movie timescale of 600 and a track timescale of 48000, an
// empty edit of 300 gives a delay of 24000, and a media_time of 1024 makes the result 22976. Later
// edits don't count, and without a real edit the result is 0.
std::int64_t edit_offset_of(const Track& t, std::uint32_t movie_timescale) {
  __int128 empty = 0;
  for (const Edit& e : t.edits) {
    if (e.media_time == -1) {
      empty += e.segment_duration;
      continue;
    }
    __int128 delay = 0;
    if (movie_timescale != 0) {
      // Empty edits are measured in movie units and media_time in track units, hence the scaling.
      // The 128-bit type keeps the product from overflowing before it is clamped.
      delay = empty * t.timescale / movie_timescale;
      delay = std::clamp<__int128>(delay, INT64_MIN, INT64_MAX);
    }
    const __int128 offset = delay - e.media_time;
    return static_cast<std::int64_t>(std::clamp<__int128>(offset, INT64_MIN, INT64_MAX));
  }
  return 0;
}

// ---- metadata --------------------------------------------------------------------------------------

std::vector<std::string> read_keys(ByteView body) {
  Cur c(body, "keys");
  if (!c.full_header()) return {};
  auto n = c.count(8);
  if (!n) return {};
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto size = c.u32();
    // Entries refer to keys by position, so a broken entry ends the list rather than being
    // skipped, which would shift the ones after it.
    if (!size || !c.skip(4)) break;
    // The stored size includes the 8 bytes of size and namespace just read.
    auto name = c.bytes(*size >= 8 ? *size - 8 : 0);
    if (!name) break;
    keys.push_back(lossy(*name));
  }
  return keys;
}

void read_ilst(ByteView body, const std::vector<std::string>& keys, Metadata& metadata) {
  Boxes items(body);
  while (auto item = items.next()) {
    if (!*item) break;
    const FourCc type = (*item)->fourcc;
    const std::uint32_t n = type.as_u32();
    // With a key table, the item's type is a 1-based index into it: type 00 00 00 02 selects
    // keys[1]. Outside that range, or without a table, the type itself becomes the key.
    std::string key = (!keys.empty() && n >= 1 && n <= keys.size()) ? keys[n - 1] : type.to_string_lossy();
    auto data = bytes::find((*item)->body, FourCc("data"));
    // The value begins after 8 bytes, a type indicator and a locale. Items with an indicator other
    // than 0 or 1 are left out, as the value is stored as text.
    if (!data || data->size() < 8) continue;
    const std::uint32_t indicator = be32(*data, 0) & 0xFFFFFF;
    if (indicator > 1) continue;
    metadata.items.emplace_back(std::move(key), lossy(data->subspan(8)));
  }
}

}  // namespace

std::string language_from_code(std::uint16_t code) {
  // Values below 0x400 can't be packed letters, because the first letter would be 0. Of these, 0
  // maps to English and the rest are undetermined.
  if (code < 0x400) return code == 0 ? "eng" : "und";
  std::string s;
  for (int shift : {10, 5, 0}) {
    // Each letter takes five bits, counted from 0x60, so 1 is 'a'. 0x55C4 splits into 21, 14 and
    // 4, which spells "und".
    const int letter = ((code >> shift) & 31) + 0x60;
    if (letter < 'a' || letter > 'z') return "und";
    s += static_cast<char>(letter);
  }
  return s;
}

void parse_meta(ByteView body, Metadata& metadata) {
  ByteView children;
  // Some files store meta as a plain box whose children begin at once. An hdlr type at offset 4
  // reveals that form; otherwise 4 bytes of version and flags come first. A body under 4 bytes
  // leaves no children.
  if (body.size() >= 8 && body[4] == 'h' && body[5] == 'd' && body[6] == 'l' && body[7] == 'r')
    children = body;
  else if (body.size() >= 4)
    children = body.subspan(4);
  // The keys are collected in a pass of their own, because read_ilst needs them even when ilst
  // comes first.
  std::vector<std::string> keys;
  {
    Boxes it(children);
    while (auto item = it.next()) {
      if (!*item) break;
      if ((*item)->fourcc == FourCc("keys")) {
        keys = read_keys((*item)->body);
        break;
      }
    }
  }
  Boxes it(children);
  while (auto item = it.next()) {
    if (!*item) return;
    if ((*item)->fourcc == FourCc("ilst")) {
      read_ilst((*item)->body, keys, metadata);
      return;
    }
  }
}

void parse_udta(ByteView body, Metadata& metadata) {
  Boxes it(body);
  while (auto item = it.next()) {
    if (!*item) return;
    const bytes::BoxRef& box = **item;
    if (box.fourcc == FourCc("meta")) {
      parse_meta(box.body, metadata);
    } else if (box.fourcc.b[0] == 0xA9 && box.body.size() >= 4) {
      // These text items start with a 16-bit length and a 16-bit language, which is skipped. Only
      // the first string of a box is taken, and a length that exceeds the box drops the item.
      const std::size_t n = (box.body[0] << 8) | box.body[1];
      if (box.body.size() < n + 4) continue;
      metadata.items.emplace_back(box.fourcc.to_string_lossy(), lossy(box.body.subspan(4, n)));
    }
  }
}

Result<Track> parse_trak(ByteView body, const Mp4File& file, std::uint64_t source_len) {
  Track t;
  std::optional<ByteView> mdia;
  Boxes children(body);
  while (auto item = children.next()) {
    // Damage directly inside trak or mdia fails the track, while in minf it only ends the search
    // for stbl.
    if (!*item) return std::unexpected(item->error());
    const FourCc type = (*item)->fourcc;
    if (type == FourCc("tkhd"))
      TRY(read_tkhd((*item)->body, t));
    else if (type == FourCc("edts"))
      TRY(read_edts((*item)->body, t));
    else if (type == FourCc("tref"))
      read_tref((*item)->body, t);
    else if (type == FourCc("mdia"))
      mdia = (*item)->body;
  }
  if (!mdia) return invalid("trak without mdia");

  std::optional<ByteView> minf;
  Boxes media(*mdia);
  while (auto item = media.next()) {
    if (!*item) return std::unexpected(item->error());
    const FourCc type = (*item)->fourcc;
    if (type == FourCc("mdhd"))
      TRY(read_mdhd((*item)->body, t));
    else if (type == FourCc("hdlr"))
      TRY(read_hdlr((*item)->body, t));
    else if (type == FourCc("minf"))
      minf = (*item)->body;
  }
  // Both values wait until all children are read: the kind needs hdlr, and the offset combines the
  // edits from edts with the timescale from mdhd.
  t.kind = kind_of(t.handler);
  t.edit_offset = edit_offset_of(t, file.timescale);

  if (minf) {
    Boxes info(*minf);
    while (auto item = info.next()) {
      if (!*item) break;
      if ((*item)->fourcc == FourCc("stbl")) {
        TRY(parse_stbl((*item)->body, t, file.is_quicktime, source_len));
        break;
      }
    }
  }
  return t;
}

Result<Mp4File> open(const source::ByteSource& source) {
  const std::uint64_t len = source.len();
  if (len < 8) return std::unexpected(Error::no_moov());
  TRY_ASSIGN(top, walk(source));
  if (!top.moov) return std::unexpected(Error::no_moov());

  Mp4File file;
  // A file without ftyp is treated as QuickTime, a choice that is passed on to parse_stbl.
  if (top.ftyp)
    TRY(read_ftyp(*top.ftyp, file));
  else
    file.is_quicktime = true;
  file.moov_offset = top.moov_offset;

  TrexMap trex;
  // Tracks are only noted here and parsed after the loop, since parse_trak uses the movie
  // timescale and mvhd may come after a trak. The views point into top.moov, which must stay alive
  // and unchanged until then.
  std::vector<ByteView> traks;
  Boxes children(*top.moov);
  while (auto item = children.next()) {
    if (!*item) return std::unexpected(item->error());
    const FourCc type = (*item)->fourcc;
    const ByteView body = (*item)->body;
    if (type == FourCc("cmov")) return std::unexpected(Error::unsupported("compressed movie header (cmov)"));
    if (type == FourCc("mvhd")) {
      TRY(read_mvhd(body, file));
    } else if (type == FourCc("trak")) {
      traks.push_back(body);
    } else if (type == FourCc("mvex")) {
      file.fragmented = true;
      TRY(read_mvex(body, trex));
    } else if (type == FourCc("meta")) {
      parse_meta(body, file.metadata);
    } else if (type == FourCc("udta")) {
      parse_udta(body, file.metadata);
    }
  }
  // Each table is checked against the bytes present, but many tracks could still announce more samples
  // together than the file could hold; a file never has more samples than bytes.
  std::uint64_t file_samples = 0;
  for (ByteView trak : traks) {
    TRY_ASSIGN(track, parse_trak(trak, file, len));
    file_samples += track.samples.size();
    if (file_samples > len) return std::unexpected(Error::size_limit("sample count"));
    file.tracks.push_back(std::move(track));
  }

  if (!top.moofs.empty()) {
    std::vector<std::int64_t> next_dts;
    next_dts.reserve(file.tracks.size());
    // One entry per track, in the order of file.tracks: the decode time at which the samples from
    // moov end, or 0 if there are none. All fragments share this list and are handled in file
    // order.
    for (const Track& t : file.tracks)
      next_dts.push_back(
          t.samples.empty() ? 0 : sat::add_i64_max(t.samples.back().dts, t.samples.back().duration));
    for (const auto& [offset, body] : top.moofs)
      TRY(parse_moof(offset, body, file.tracks, trex, next_dts, len));
  }

  for (Track& t : file.tracks) {
    // In fragmented files the header durations may not cover the fragments, so they are raised to
    // the sum of the sample durations, never lowered. The movie duration follows the longest track
    // after conversion: 96000 at 48000 per second becomes 1200 at 600.
    if (file.fragmented && !top.moofs.empty()) {
      std::uint64_t total = 0;
      for (const Sample& s : t.samples) total = sat::add_u64(total, s.duration);
      t.duration = std::max(t.duration, total);
      if (t.timescale != 0 && file.timescale != 0) {
        const unsigned __int128 scaled =
            static_cast<unsigned __int128>(t.duration) * file.timescale / t.timescale;
        file.duration = std::max(file.duration, static_cast<std::uint64_t>(scaled));
      }
    }
    t.finish_indexes();
    if (!t.sample_entries.empty() && !t.samples.empty() && t.samples.front().size >= 4) {
      // For a timecode track, the first four bytes of the first sample are the big-endian starting
      // frame number. If they can't be read, start_frame keeps its value and the open still
      // succeeds.
      if (auto* tc = t.sample_entries.front().codec.get<codec::TimecodeConfig>()) {
        std::uint8_t b[4];
        if (source.read_at(t.samples.front().offset, b)) tc->start_frame = be32(ByteView(b, 4), 0);
      }
    }
  }
  file.fragment_count = top.moofs.size();
  return file;
}

}  // namespace halvorin::video::isobmff::demux
