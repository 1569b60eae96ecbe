// The sample table of a track (stbl): its tables read and turned into the sample list.

#include <halvorin/video/demux.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "saturate.hpp"
#include "try.hpp"

namespace halvorin::video::isobmff::demux {

using bytes::Boxes;
using bytes::Cur;

namespace {

constexpr std::string_view child_label = "stbl child";

// One run of chunks with the same layout: it holds from first_chunk, counted from 1, up to the
// chunk before the next entry's first_chunk, and the last entry holds to the end.
struct StscEntry {
  std::uint32_t first_chunk = 0;
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t description_index = 0;
};

// What the children of one stbl leave behind.
struct Tables {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;
  std::vector<StscEntry> stsc;
  std::uint64_t sample_count = 0;
  std::uint32_t constant_size = 0;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint64_t> chunk_offsets;
  // A missing table differs from an empty one: without it every sample is a sync sample, with an
  // empty one none is.
  std::optional<std::vector<std::uint32_t>> stss;
  std::vector<SampleGroup> sbgp;
  std::map<FourCc, std::vector<ByteVec>> sgpd;
};

// Parses up to n sample entries straight into the track. The count is checked at 8 bytes per
// entry, the smallest box header; if fewer boxes follow, the loop ends without an error.
Status read_stsd(Cur& c, Track& track, bool quicktime) {
  TRY_ASSIGN(n, c.count(8));
  Boxes entries(c.data.subspan(c.pos));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto item = entries.next();
    if (!item) break;
    if (!*item) return std::unexpected(item->error());
    TRY_ASSIGN(entry, codec::parse_sample_entry((*item)->fourcc, (*item)->body, track.handler, quicktime));
    track.sample_entries.push_back(std::move(entry));
  }
  return {};
}

// Reads a count and that many pairs of 32-bit values. The casts keep the bits, so 0xFFFFFFFF read
// for ctts becomes -1. count(8) checks the room before the reserve, so a huge count fails instead
// of allocating.
template <class A, class B>
Result<std::vector<std::pair<A, B>>> read_pairs(Cur& c) {
  TRY_ASSIGN(n, c.count(8));
  std::vector<std::pair<A, B>> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    TRY_ASSIGN(a, c.u32());
    TRY_ASSIGN(b, c.u32());
    out.emplace_back(static_cast<A>(a), static_cast<B>(b));
  }
  return out;
}

Status read_stz2(Cur& c, Tables& t) {
  TRY(c.skip(3));
  TRY_ASSIGN(field_size, c.u8());
  TRY_ASSIGN(count, c.u32());
  if (field_size != 4 && field_size != 8 && field_size != 16)
    return invalid(fmt::format("stz2 field size {}", field_size));
  // The room is worked out in bits, in 64-bit arithmetic, and rounded up to bytes: three 4-bit
  // sizes need (12 + 7) / 8 = 2 bytes. This check is what lets the loop below dereference its
  // reads without testing them.
  if ((std::uint64_t{field_size} * count + 7) / 8 > c.remaining())
    return std::unexpected(Error::truncated("stz2"));
  std::vector<std::uint32_t> sizes;
  sizes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (field_size == 16) {
      sizes.push_back(*c.u16());
    } else if (field_size == 8) {
      sizes.push_back(*c.u8());
    } else {
      // Two sizes share a byte, high half first: 0x5A gives 5, then 10. The byte is indexed
      // directly, so the cursor stays at the start of the table.
      const std::uint8_t b = c.data[c.pos + i / 2];
      sizes.push_back(i % 2 == 0 ? b >> 4 : b & 0x0F);
    }
  }
  t.sample_count = count;
  t.sizes = std::move(sizes);
  return {};
}

// Reads the descriptions of one grouping type as raw bytes. Version 0 has no lengths, so the rest
// of the box becomes one description; later versions use the default length, or a length before
// each description when the default is 0.
Status read_sgpd(Cur& c, std::uint8_t version, Tables& t) {
  TRY_ASSIGN(type, c.fourcc());
  std::uint32_t default_length = 0;
  if (version >= 1) {
    TRY_ASSIGN(d, c.u32());
    default_length = d;
  }
  if (version >= 2) TRY(c.u32());
  TRY_ASSIGN(n, c.u32());
  std::vector<ByteVec> descriptions;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t len = default_length;
    if (version != 0 && default_length == 0) {
      TRY_ASSIGN(l, c.u32());
      len = l;
    }
    if (len == 0) {
      ByteView rest = c.data.subspan(std::min(c.pos, c.data.size()));
      descriptions.emplace_back(rest.begin(), rest.end());
      c.pos = c.data.size();
      break;
    }
    TRY_ASSIGN(b, c.bytes(len));
    descriptions.emplace_back(b.begin(), b.end());
  }
  t.sgpd[type] = std::move(descriptions);
  return {};
}

// Reads one child into t, except that stsd and sdtp go straight to the track. A repeated table
// replaces the earlier one of its type, while stsd entries and sbgp groups add up.
Status read_child(const bytes::BoxRef& box, Tables& t, Track& track, bool quicktime,
                  std::uint64_t source_len) {
  const FourCc type = box.fourcc;
  static const FourCc known[] = {FourCc("stsd"), FourCc("stts"), FourCc("ctts"), FourCc("stsc"),
                                 FourCc("stsz"), FourCc("stz2"), FourCc("stco"), FourCc("co64"),
                                 FourCc("stss"), FourCc("sdtp"), FourCc("sbgp"), FourCc("sgpd")};
  // Other boxes are dropped before the full header is read, so an unknown child too short to have
  // one is no error.
  if (std::find(std::begin(known), std::end(known), type) == std::end(known)) return {};
  Cur c(box.body, child_label);
  TRY_ASSIGN(vf, c.full_header());
  const std::uint8_t version = vf.first;
  if (type == FourCc("stsd")) return read_stsd(c, track, quicktime);
  if (type == FourCc("stts")) {
    TRY_ASSIGN(runs, (read_pairs<std::uint32_t, std::uint32_t>(c)));
    t.stts = std::move(runs);
  } else if (type == FourCc("ctts")) {
    TRY_ASSIGN(runs, (read_pairs<std::uint32_t, std::int32_t>(c)));
    t.ctts = std::move(runs);
  } else if (type == FourCc("stsc")) {
    TRY_ASSIGN(n, c.count(12));
    std::vector<StscEntry> entries;
    entries.reserve(n);
    // Braces evaluate left to right, so the three reads land in file order; count(12) has already
    // made sure that they succeed.
    for (std::uint32_t i = 0; i < n; ++i) entries.push_back({*c.u32(), *c.u32(), *c.u32()});
    t.stsc = std::move(entries);
  } else if (type == FourCc("stsz")) {
    TRY_ASSIGN(size, c.u32());
    if (size != 0) {
      TRY_ASSIGN(count, c.u32());
      t.constant_size = size;
      // No size list backs this count, so it is capped by how many such samples the source can
      // hold: 1000 bytes at size 100 allow 10, whatever the box claims.
      t.sample_count = std::min<std::uint64_t>(count, source_len / size);
    } else {
      TRY_ASSIGN(count, c.count(4));
      std::vector<std::uint32_t> sizes(count);
      for (auto& s : sizes) s = *c.u32();
      t.constant_size = 0;
      t.sample_count = count;
      t.sizes = std::move(sizes);
    }
  } else if (type == FourCc("stz2")) {
    return read_stz2(c, t);
  } else if (type == FourCc("stco") || type == FourCc("co64")) {
    const bool wide = type == FourCc("co64");
    TRY_ASSIGN(n, c.count(wide ? 8 : 4));
    std::vector<std::uint64_t> offsets(n);
    for (auto& o : offsets) o = wide ? *c.u64() : *c.u32();
    t.chunk_offsets = std::move(offsets);
  } else if (type == FourCc("stss")) {
    TRY_ASSIGN(n, c.count(4));
    std::vector<std::uint32_t> numbers(n);
    for (auto& x : numbers) x = *c.u32();
    // per_sample_layout walks this list once, going forward, so it must be in ascending order.
    std::sort(numbers.begin(), numbers.end());
    t.stss = std::move(numbers);
  } else if (type == FourCc("sdtp")) {
    ByteView rest = box.body.subspan(c.pos);
    track.sample_dependencies.assign(rest.begin(), rest.end());
  } else if (type == FourCc("sbgp")) {
    SampleGroup g;
    TRY_ASSIGN(grouping, c.fourcc());
    g.grouping_type = grouping;
    if (version == 1) TRY(c.u32());
    TRY_ASSIGN(entries, (read_pairs<std::uint32_t, std::uint32_t>(c)));
    g.entries = std::move(entries);
    t.sbgp.push_back(std::move(g));
  } else if (type == FourCc("sgpd")) {
    return read_sgpd(c, version, t);
  }
  return {};
}

// Hands out per-sample values of (count, value) runs laid end to end; after the last run, `fallback`.
template <class V>
class RunCursor {
 public:
  RunCursor(const std::vector<std::pair<std::uint32_t, V>>& runs) : runs_(runs) {}

  std::optional<V> next() {
    // A loop rather than a single test, because runs may have a count of 0: (0, 9), (2, 5) gives
    // 5, 5 and then nullopt.
    while (run_ < runs_.size() && used_ >= runs_[run_].first) {
      ++run_;
      used_ = 0;
    }
    if (run_ >= runs_.size()) return std::nullopt;
    ++used_;
    return runs_[run_].second;
  }

  // The saturating sum of the next n values (missing values count 0).
  std::uint64_t sum(std::uint64_t n) {
    // Takes whole pieces of runs instead of stepping value by value. With runs (3, 10), (2, 20),
    // sum(4) is 30 + 20 = 50 and leaves one 20 for the next call.
    std::uint64_t total = 0;
    while (n > 0 && run_ < runs_.size()) {
      const std::uint64_t left = runs_[run_].first - used_;
      if (left == 0) {
        ++run_;
        used_ = 0;
        continue;
      }
      const std::uint64_t take = std::min(left, n);
      total = sat::add_u64(total, sat::mul_u64(take, static_cast<std::uint64_t>(runs_[run_].second)));
      used_ += take;
      n -= take;
    }
    return total;
  }

 private:
  const std::vector<std::pair<std::uint32_t, V>>& runs_;
  std::size_t run_ = 0;
  std::uint64_t used_ = 0;
};

// Picks the stsc entry of each chunk: the selection only moves forward.
class StscCursor {
 public:
  explicit StscCursor(const std::vector<StscEntry>& entries) : entries_(entries) {}
  // Chunks count from 1 and must be asked for in ascending order. With entries starting at chunks
  // 1 and 3, chunks 1 and 2 use the first and chunk 3 moves to the second. The list must not be
  // empty.
  const StscEntry& at(std::uint64_t chunk) {
    while (index_ + 1 < entries_.size() && entries_[index_ + 1].first_chunk <= chunk) ++index_;
    return entries_[index_];
  }

 private:
  const std::vector<StscEntry>& entries_;
  std::size_t index_ = 0;
};

// Builds one Sample per table sample by walking the chunks and advancing the stts, ctts and stss
// positions together. The list ends at sample_count or after the last chunk, whichever comes
// first.
Result<std::vector<Sample>> per_sample_layout(const Tables& t) {
  const std::uint64_t n = t.sample_count;
  if (n > max_samples) return std::unexpected(Error::size_limit("sample count"));
  std::vector<Sample> samples;
  samples.reserve(n);
  StscCursor stsc(t.stsc);
  RunCursor<std::uint32_t> stts(t.stts);
  RunCursor<std::int32_t> ctts(t.ctts);
  std::size_t stss_pos = 0;
  std::int64_t dts = 0;
  std::uint64_t i = 0;
  std::uint64_t chunk = 0;
  for (std::uint64_t chunk_offset : t.chunk_offsets) {
    if (i >= n) break;
    ++chunk;
    const StscEntry& e = stsc.at(chunk);
    std::uint64_t offset = chunk_offset;
    for (std::uint32_t k = 0; k < e.samples_per_chunk && i < n; ++k) {
      Sample s;
      s.offset = offset;
      s.dts = dts;
      s.size = t.constant_size != 0 ? t.constant_size : (i < t.sizes.size() ? t.sizes[i] : 0);
      // Samples past the last stts run get duration 0, so dts stops moving; past the last ctts
      // run, pts equals dts.
      s.duration = stts.next().value_or(0);
      const std::optional<std::int32_t> cto = ctts.next();
      s.pts = cto ? sat::add_i64(dts, *cto) : dts;
      if (!t.stss) {
        s.is_sync = true;
      } else {
        // Table numbers count from 1 while i counts from 0. With stss 1, 4 the samples at i = 0
        // and i = 3 match; the loop also steps over duplicates and zeros.
        const auto& stss = *t.stss;
        while (stss_pos < stss.size() && stss[stss_pos] < i + 1) ++stss_pos;
        s.is_sync = stss_pos < stss.size() && stss[stss_pos] == i + 1;
      }
      s.description_index = e.description_index;
      samples.push_back(s);
      // Samples of a chunk lie back to back: a chunk at 100 with sizes 10 and 20 puts them at 100
      // and 110.
      offset = sat::add_u64(offset, s.size);
      dts = sat::add_i64_max(dts, s.duration);
      ++i;
    }
  }
  return samples;
}

// Builds one Sample per chunk instead of one per table sample, so the limit applies to the chunk
// count and not to sample_count.
Result<std::vector<Sample>> pcm_layout(const Tables& t, const codec::SampleEntry& entry,
                                       const codec::PcmConfig& pcm) {
  if (t.chunk_offsets.size() > max_samples) return std::unexpected(Error::size_limit("chunk count"));
  std::vector<Sample> samples;
  samples.reserve(t.chunk_offsets.size());
  const std::uint64_t frame = t.constant_size >= 2 ? t.constant_size : pcm.bytes_per_frame();
  const bool packets = entry.audio && entry.audio->version == 1 && entry.audio->samples_per_packet != 0 &&
                       entry.audio->bytes_per_frame != 0;
  StscCursor stsc(t.stsc);
  RunCursor<std::uint32_t> stts(t.stts);
  std::uint64_t done = 0;
  std::int64_t time = 0;
  std::uint64_t chunk = 0;
  for (std::uint64_t chunk_offset : t.chunk_offsets) {
    ++chunk;
    const StscEntry& e = stsc.at(chunk);
    const std::uint64_t n = std::min<std::uint64_t>(e.samples_per_chunk, t.sample_count - done);
    if (n == 0) continue;
    // With packets, samples are turned into packets first: n = 1200, 6 per packet and 4 bytes each
    // give 200 * 4 = 800 bytes.
    const std::uint64_t size = packets ? (n / entry.audio->samples_per_packet) * entry.audio->bytes_per_frame
                                       : sat::mul_u64(frame, n);
    const std::uint64_t duration = stts.sum(n);
    Sample s;
    s.offset = chunk_offset;
    s.dts = s.pts = time;
    s.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
    s.duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, UINT32_MAX));
    s.description_index = e.description_index;
    s.is_sync = true;
    samples.push_back(s);
    done += n;
    if (done >= t.sample_count) break;
    // Time moves by the 64-bit duration, not by the clamped s.duration, so later chunks keep their
    // place even when one chunk's duration exceeds 32 bits.
    time = sat::add_i64_max(time, std::min<std::uint64_t>(duration, INT64_MAX));
  }
  return samples;
}

}  // namespace

// Reads all children first and builds the samples afterwards, because the tables depend on each
// other and may come in any order. Without a sample count, chunk offsets or stsc entries it
// succeeds and leaves track.samples as it was.
Status parse_stbl(ByteView body, Track& track, bool quicktime, std::uint64_t source_len) {
  Tables t;
  Boxes children(body);
  while (auto item = children.next()) {
    if (!*item) return std::unexpected(item->error());
    TRY(read_child(**item, t, track, quicktime, source_len));
  }

  std::vector<SampleGroup> groups;
  for (SampleGroup& g : t.sbgp) {
    if (auto it = t.sgpd.find(g.grouping_type); it != t.sgpd.end())
      g.descriptions = std::exchange(it->second, {});
    groups.push_back(std::move(g));
  }
  track.sample_groups = std::move(groups);

  if (t.sample_count == 0 || t.chunk_offsets.empty() || t.stsc.empty()) return {};
  // StscCursor steps forward only while the next first_chunk has been reached, so a list that is
  // not strictly increasing would give chunks the wrong entry.
  if (t.stsc[0].first_chunk == 0) return invalid("stsc first_chunk values are not increasing from 1");
  for (std::size_t i = 1; i < t.stsc.size(); ++i)
    if (t.stsc[i].first_chunk <= t.stsc[i - 1].first_chunk)
      return invalid("stsc first_chunk values are not increasing from 1");

  const codec::PcmConfig* pcm =
      track.sample_entries.empty() ? nullptr : track.sample_entries.front().codec.get<codec::PcmConfig>();
  if (pcm && t.constant_size != 0) {
    TRY_ASSIGN(samples, pcm_layout(t, track.sample_entries.front(), *pcm));
    track.samples = std::move(samples);
    track.pcm_chunks = true;
  } else {
    TRY_ASSIGN(samples, per_sample_layout(t));
    track.samples = std::move(samples);
  }
  return {};
}

// Rebuilds both indexes from samples, so it has to run again after samples change.
// presentation_order lists sample positions by ascending pts: pts 0, 3, 1, 2 gives 0, 2, 3, 1. The
// stable sort keeps samples with equal pts in list order.
void Track::finish_indexes() {
  sync_samples.clear();
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i].is_sync) sync_samples.push_back(static_cast<std::uint32_t>(i));
  presentation_order.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) presentation_order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(presentation_order.begin(), presentation_order.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return samples[a].pts < samples[b].pts; });
}

}  // namespace halvorin::video::isobmff::demux
