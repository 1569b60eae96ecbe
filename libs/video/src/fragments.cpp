// Movie fragments (moof): the samples of each track fragment appended to its track.

#include <halvorin/video/demux.hpp>

#include "saturate.hpp"
#include "try.hpp"

#include <algorithm>

namespace halvorin::video::isobmff::demux {

using bytes::Boxes;
using bytes::Cur;

namespace {

// Flag bits of the tfhd box, tested in read_traf. The first five announce an optional field; the
// last one only changes where the data offsets count from.
constexpr std::uint32_t base_data_offset_present = 0x000001;
constexpr std::uint32_t description_index_present = 0x000002;
constexpr std::uint32_t default_duration_present = 0x000008;
constexpr std::uint32_t default_size_present = 0x000010;
constexpr std::uint32_t default_flags_present = 0x000020;
constexpr std::uint32_t default_base_is_moof = 0x020000;

// Flag bits of the trun box. The first two announce one field for the whole run, the other four a
// 32-bit field repeated for each sample.
constexpr std::uint32_t data_offset_present = 0x000001;
constexpr std::uint32_t first_flags_present = 0x000004;
constexpr std::uint32_t duration_present = 0x000100;
constexpr std::uint32_t size_present = 0x000200;
constexpr std::uint32_t flags_present = 0x000400;
constexpr std::uint32_t cto_present = 0x000800;

constexpr std::uint32_t non_sync_flag = 0x00010000;

// Appends one run to the track. r, next_dts and file_samples are carried from run to run: on
// return r is the end of this run's data and next_dts the decode time after its last sample.
// Samples appended before a read error stay in the track.
Status read_trun(ByteView body, Track& track, const Trex& defaults, std::uint64_t base, std::uint64_t& r,
                 std::int64_t& next_dts, std::uint64_t source_len, std::uint64_t& file_samples) {
  Cur c(body, "trun");
  TRY_ASSIGN(vf, c.full_header());
  const auto [version, flags] = vf;
  TRY_ASSIGN(count, c.u32());
  const std::uint64_t fields = ((flags & duration_present) != 0) + ((flags & size_present) != 0) +
                               ((flags & flags_present) != 0) + ((flags & cto_present) != 0);
  if (fields > 0) {
    // The header and the count took 8 bytes, so the subtraction cannot wrap. Ten samples with
    // duration and size need 10 * 2 * 4 = 80 further bytes. Checking before the reserve below
    // keeps a false count from asking for a huge allocation.
    if (std::uint64_t{count} * fields * 4 > body.size() - 8) return std::unexpected(Error::truncated("trun"));
  } else {
    // A default size of 0 counts as 1, or a run of empty samples would pass with any count.
    const std::uint64_t size = std::max<std::uint32_t>(defaults.default_size, 1);
    if (sat::mul_u64(count, size) > source_len)
      return std::unexpected(Error::size_limit("trun sample count"));
    // Runs without per-sample fields cost no bytes of their own: a small file of many such runs, each
    // within the file's length, could announce samples for every one of many tracks up to the limit of a
    // track. The whole file may hold as many samples as it has bytes, or as one full track, whichever is
    // more; that refuses no run the per-run check lets through unless the file is built to exhaust memory.
    if (file_samples + count > std::max(source_len, max_samples))
      return std::unexpected(Error::size_limit("trun sample count"));
  }
  if (track.samples.size() + std::uint64_t{count} > max_samples)
    return std::unexpected(Error::size_limit("sample count"));
  if (flags & data_offset_present) {
    TRY_ASSIGN(data_offset, c.i32());
    // The sign extension makes a negative offset work in unsigned arithmetic: base 1000 with
    // offset -8 wraps round to 992. Without this field r stays where the previous run ended.
    r = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(data_offset));
  }
  std::optional<std::uint32_t> first_flags;
  if (flags & first_flags_present) {
    TRY_ASSIGN(ff, c.u32());
    first_flags = ff;
  }
  // Movies of many short fragments append a run at a time; growing to the exact size each time would
  // copy the whole list once per run.
  if (const auto needed = track.samples.size() + count; needed > track.samples.capacity())
    track.samples.reserve(
        std::max<std::uint64_t>(needed, std::min<std::uint64_t>(track.samples.capacity() * 2, max_samples)));
  // The optional fields are read in their stored order: duration, size, flags, composition offset.
  // An absent field takes no bytes and keeps the default.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t duration = defaults.default_duration;
    std::uint32_t size = defaults.default_size;
    std::uint32_t sample_flags = defaults.default_flags;
    std::int64_t offset = 0;
    if (flags & duration_present) {
      TRY_ASSIGN(d, c.u32());
      duration = d;
    }
    if (flags & size_present) {
      TRY_ASSIGN(s, c.u32());
      size = s;
    }
    if (flags & flags_present) {
      TRY_ASSIGN(f, c.u32());
      sample_flags = f;
    }
    // The run's first-sample flags win over both the default and the sample's own flags, which
    // still had to be read to move the cursor on.
    if (i == 0 && first_flags) sample_flags = *first_flags;
    if (flags & cto_present) {
      TRY_ASSIGN(o, c.u32());
      // Version 0 stores the offset unsigned, other versions signed: 0xFFFFFFFF is 4294967295 in
      // the first case and -1 in the second.
      offset = version != 0 ? static_cast<std::int64_t>(static_cast<std::int32_t>(o))
                            : static_cast<std::int64_t>(o);
    }
    Sample s;
    s.offset = r;
    s.dts = next_dts;
    s.pts = sat::add_i64(next_dts, offset);
    s.size = size;
    s.duration = duration;
    s.description_index = defaults.default_description_index;
    s.is_sync = (sample_flags & non_sync_flag) == 0;
    track.samples.push_back(s);
    ++file_samples;
    // Decode time advances by the duration alone; the composition offset moves only pts.
    next_dts = sat::add_i64_max(next_dts, duration);
    r = sat::add_u64(r, size);
  }
  return {};
}

Status read_traf(ByteView body, std::uint64_t moof_offset, std::vector<Track>& tracks, const TrexMap& trex,
                 std::vector<std::int64_t>& next_dts, std::uint64_t source_len, std::uint64_t& r,
                 std::uint64_t& file_samples) {
  // Children are collected before any is read, because the runs depend on tfhd and tfdt wherever
  // those stand. If either is repeated, the last one counts.
  std::vector<ByteView> truns;
  std::optional<ByteView> tfhd, tfdt;
  Boxes children(body);
  while (auto item = children.next()) {
    if (!*item) return std::unexpected(item->error());
    const FourCc t = (*item)->fourcc;
    if (t == FourCc("trun"))
      truns.push_back((*item)->body);
    else if (t == FourCc("tfhd"))
      tfhd = (*item)->body;
    else if (t == FourCc("tfdt"))
      tfdt = (*item)->body;
  }
  if (!tfhd) return invalid("traf without tfhd");
  Cur h(*tfhd, "tfhd");
  TRY_ASSIGN(vf, h.full_header());
  const std::uint32_t flags = vf.second;
  TRY_ASSIGN(track_id, h.u32());
  std::size_t index = tracks.size();
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].track_id == track_id) {
      index = i;
      break;
    }
  // A fragment for a track not in the list is skipped without error and leaves r and next_dts as
  // they were.
  if (index == tracks.size()) return {};
  // A copy, so that the overrides from tfhd below last for this track fragment only.
  Trex defaults;
  if (auto it = trex.find(track_id); it != trex.end()) defaults = it->second;
  // Without a flag the data follows that of the previous track fragment, or starts at the moof for
  // the first one. An explicit offset takes precedence over the moof flag.
  std::uint64_t base = r;
  if (flags & base_data_offset_present) {
    TRY_ASSIGN(b, h.u64());
    base = b;
  } else if (flags & default_base_is_moof) {
    base = moof_offset;
  }
  if (flags & description_index_present) {
    TRY_ASSIGN(v, h.u32());
    defaults.default_description_index = v;
  }
  if (flags & default_duration_present) {
    TRY_ASSIGN(v, h.u32());
    defaults.default_duration = v;
  }
  if (flags & default_size_present) {
    TRY_ASSIGN(v, h.u32());
    defaults.default_size = v;
  }
  if (flags & default_flags_present) {
    TRY_ASSIGN(v, h.u32());
    defaults.default_flags = v;
  }
  // A first run without its own data offset starts at the base.
  r = base;
  if (tfdt) {
    Cur d(*tfdt, "tfdt");
    TRY_ASSIGN(dvf, d.full_header());
    if (dvf.first == 1) {
      TRY_ASSIGN(t, d.u64());
      // Clamped first, since a larger value would turn negative in the cast. Without a tfdt box
      // the track goes on from the time its earlier fragments reached.
      next_dts[index] = static_cast<std::int64_t>(std::min<std::uint64_t>(t, INT64_MAX));
    } else {
      TRY_ASSIGN(t, d.u32());
      next_dts[index] = t;
    }
  }
  for (ByteView trun : truns)
    TRY(read_trun(trun, tracks[index], defaults, base, r, next_dts[index], source_len, file_samples));
  return {};
}

}  // namespace

// Reads one moof at file position moof_offset. The caller keeps next_dts between calls, as it
// carries each track's decode time from one fragment to the next.
Status parse_moof(std::uint64_t moof_offset, ByteView body, std::vector<Track>& tracks, const TrexMap& trex,
                  std::vector<std::int64_t>& next_dts, std::uint64_t source_len) {
  if (next_dts.size() < tracks.size()) next_dts.resize(tracks.size(), 0);
  std::uint64_t r = moof_offset;
  std::uint64_t file_samples = 0;
  // Counted anew from the tracks, so the limit in read_trun also covers samples that earlier boxes
  // added.
  for (const Track& t : tracks) file_samples += t.samples.size();
  Boxes children(body);
  while (auto item = children.next()) {
    if (!*item) return std::unexpected(item->error());
    if ((*item)->fourcc != FourCc("traf")) continue;
    TRY(read_traf((*item)->body, moof_offset, tracks, trex, next_dts, source_len, r, file_samples));
  }
  return {};
}

}  // namespace halvorin::video::isobmff::demux
