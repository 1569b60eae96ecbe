/*
 * Builds small movies in memory and checks what the demuxer makes of them, from the walk over
 * top-level boxes through track headers, edit lists and sample tables to fragments, metadata and
 * timecode. Most tests assemble nested boxes, open them with open_bytes and look at the resulting
 * tracks and samples, or compare the error text through error_of. The fragment tests start from
 * frag_moov, whose tracks have no samples, and append moof boxes whose offsets and times are then
 * worked out by hand. Numbers in the expectations follow from the sizes of the boxes built just
 * before.
 */
#include <halvorin/video/demux.hpp>
#include <halvorin/video/source.hpp>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace halvorin::video::isobmff::demux {
namespace {

using namespace video::test;

// Callers often pass a temporary that is gone once the statement ends, so the returned file must
// not refer to the input bytes.
Result<Mp4File> open_bytes(const Bytes& b) {
  return open(source::BorrowedBytes(view(b)));
}
// Gives "ok" for a success, so error() is read only on failure.
std::string error_of(const Result<Mp4File>& r) {
  return r ? "ok" : r.error().message();
}

TrackSpec small_video() {
  return video_track(3, 512, box("avc1", visual_entry_body(64, 48, box("avcC", avcc(100)))));
}

TEST(Demux, TopLevelWalk) {
  // Fewer than 8 bytes cannot hold a box header. At the top level that ends the walk instead of
  // being an error.
  EXPECT_EQ(error_of(open_bytes(zeros(7))), "no moov box found");
  EXPECT_EQ(error_of(open_bytes(cat({ftyp(), box("mdat", zeros(20))}))), "no moov box found");
  // A 32-bit size of 1 announces a 64-bit size after the type, and the file ends before it.
  EXPECT_EQ(error_of(open_bytes(cat({ftyp(), Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}}))),
            "truncated data while reading box header");
  // The ftyp carries 65537 bytes, all present. It is refused for its size before the movie behind
  // it is reached.
  EXPECT_EQ(error_of(open_bytes(cat({box("ftyp", zeros(0x10001)), movie_file({small_video()})}))),
            "size limit exceeded: header box");

  const Bytes file = movie_file({small_video()});
  auto f = open_bytes(file);
  ASSERT_TRUE(f) << error_of(f);
  EXPECT_EQ(f->major_brand, FourCc("isom"));
  EXPECT_EQ(f->minor_version, 512u);
  EXPECT_EQ(f->compatible_brands, (std::vector<FourCc>{FourCc("isom"), FourCc("mp41")}));
  EXPECT_FALSE(f->is_quicktime);
  EXPECT_EQ(f->moov_offset, ftyp().size());
  ASSERT_EQ(f->tracks.size(), 1u);
  EXPECT_EQ(f->tracks[0].samples.size(), 3u);

  // A moov that claims more than the file holds is read up to the end of the file.
  Bytes clipped = file;
  const std::size_t moov_at = ftyp().size();
  // The size is big-endian, so one more in its third byte claims 256 bytes more.
  clipped[moov_at + 2] += 1;
  EXPECT_TRUE(open_bytes(clipped));
  // ... and a child running past that end is an iteration error.
  Bytes cut(file.begin(), file.end() - 4);
  // The moov itself is clipped to the file, but the box inside it keeps its full size and now ends
  // 4 bytes too late.
  EXPECT_NE(error_of(open_bytes(cut)).find("exceeds its container"), std::string::npos);

  // A box of stored size 0 ends the walk; so does a 64-bit size that runs past 2^64.
  const Bytes moov_only = movie_file({small_video()});
  const Bytes moof = box("moof", box("mfhd", cat({full(0), be32(1)})));
  auto sized0 = open_bytes(cat({moov_only, be32(0), str("free"), zeros(8), moof}));
  EXPECT_EQ(sized0->fragment_count, 0u);
  // The stored size is 2^64 - 4. Added to the box's offset with wraparound, it would point 4 bytes
  // before the box and the walk would go backwards.
  auto huge = open_bytes(cat({moov_only, be32(1), str("free"), be64(UINT64_MAX - 3), moof}));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->fragment_count, 0u);
  // The counterpart to the two cases above: with nothing in between, the same moof is counted.
  EXPECT_EQ(open_bytes(cat({moov_only, moof}))->fragment_count, 1u);
}

TEST(Demux, FileTypeAndMovieHeader) {
  // Version 1 has 64-bit dates and a 64-bit duration, with the 32-bit timescale between them.
  // Reading it as version 0 would take the wrong bytes for 600 and 6000.
  const Bytes moov =
      box("moov", cat({box("mvhd", cat({full(1), be64(0), be64(0), be32(600), be64(6000), zeros(80)})),
                       trak(small_video())}));
  auto no_ftyp = open_bytes(moov);
  ASSERT_TRUE(no_ftyp);
  // Without a ftyp the file is taken for QuickTime and the brand stays at its default.
  EXPECT_TRUE(no_ftyp->is_quicktime);
  EXPECT_EQ(no_ftyp->major_brand, FourCc());
  EXPECT_EQ(no_ftyp->timescale, 600u);
  EXPECT_EQ(no_ftyp->duration, 6000u);

  // Four bytes hold the major brand only; the minor version is then 0 and the list empty.
  auto four = open_bytes(cat({box("ftyp", str("qt  ")), moov}));
  EXPECT_TRUE(four->is_quicktime);
  EXPECT_EQ(four->minor_version, 0u);
  EXPECT_TRUE(four->compatible_brands.empty());
  // 14 bytes are two fixed fields, one brand and 2 bytes left over, which are ignored. Three
  // bytes, as below, are too few even for the major brand.
  auto fourteen = open_bytes(cat({box("ftyp", cat({str("mp42"), be32(1), str("isom"), Bytes{1, 2}})), moov}));
  EXPECT_EQ(fourteen->compatible_brands.size(), 1u);
  EXPECT_FALSE(fourteen->is_quicktime);
  EXPECT_EQ(error_of(open_bytes(cat({box("ftyp", str("qt ")), moov}))), "truncated data while reading ftyp");
  // The first ftyp and the first moov count.
  auto twice =
      open_bytes(cat({box("ftyp", str("qt  ")), box("ftyp", str("isom")), moov, box("moov", Bytes{})}));
  EXPECT_TRUE(twice->is_quicktime);
  EXPECT_EQ(twice->tracks.size(), 1u);

  // The cmov makes the whole open fail, although a readable track comes before it.
  const Bytes cmov = box("moov", cat({trak(small_video()), box("cmov", zeros(4))}));
  EXPECT_EQ(error_of(open_bytes(cmov)), "unsupported: compressed movie header (cmov)");
  EXPECT_EQ(error_of(open_bytes(box("moov", box("mvhd", cat({full(0), zeros(10)}))))),
            "truncated data while reading mvhd");
  const Bytes no_mdia = box("moov", box("trak", tkhd(small_video())));
  EXPECT_EQ(error_of(open_bytes(no_mdia)), "invalid data: trak without mdia");
}

TEST(Demux, TrackHeaderMediaAndHandler) {
  TrackSpec t = small_video();
  t.tkhd_width = 0x0780;
  t.tkhd_height = 0x0438;
  // Bit 0 of the flags means enabled; 2 leaves it clear.
  t.flags = 2;
  t.track_id = 7;
  auto f = open_bytes(movie_file({t}));
  ASSERT_TRUE(f);
  const Track& tr = f->tracks[0];
  EXPECT_EQ(tr.width, 1920u);
  EXPECT_EQ(tr.height, 1080u);
  EXPECT_FALSE(tr.enabled);
  EXPECT_EQ(tr.track_id, 7u);
  EXPECT_EQ(tr.timescale, 1000u);
  // Three samples of 512 ticks.
  EXPECT_EQ(tr.duration, 1536u);
  EXPECT_EQ(tr.language, "und");
  EXPECT_EQ(tr.handler, FourCc("vide"));
  EXPECT_EQ(tr.handler_name, "Handler");
  EXPECT_EQ(tr.kind, MediaKind::Video);
  // The last matrix entry has 30 fraction bits, so this is 1.0.
  EXPECT_EQ(tr.matrix[8], 0x40000000);

  // The fraction of a 16.16 width is dropped.
  Bytes file = movie_file({t});
  const Bytes w = be32(0x07800000);
  auto at = std::search(file.begin(), file.end(), w.begin(), w.end());
  ASSERT_NE(at, file.end());
  // Turns 0x07800000 into 0x0780C000, which is 1920.75.
  at[2] = 0xC0;
  EXPECT_EQ(open_bytes(file)->tracks[0].width, 1920u);

  // Three letters of five bits, each counted from 0x60: 0x15C7 is 5, 14, 7 and so "eng". Small
  // values are old Macintosh language numbers, of which 0 is English; 1 and the value with all
  // bits set come out as "und".
  struct Lang {
    std::uint16_t code;
    std::string_view text;
  } langs[] = {{0x55C4, "und"}, {0x15C7, "eng"}, {0, "eng"}, {1, "und"}, {0x7FFF, "und"}, {0x2A0E, "jpn"}};
  for (auto l : langs) EXPECT_EQ(language_from_code(l.code), l.text) << l.code;

  // A first byte that equals the number of bytes after it is a length, as 16 is for "Core Media
  // Video". Otherwise, as with 12, it belongs to the text, which runs to the first zero byte or
  // the end. The literal is split after \x0C because the C of "Core" would be read as another hex
  // digit.
  struct Name {
    Bytes area;
    std::string name;
  } names[] = {
      {cat({u8(16), str("Core Media Video")}), "Core Media Video"},
      {cat({u8(12), str("Core Media Video")}),
       "\x0C"
       "Core Media Video"},
      {cat({str("VideoHandler"), u8(0), str("junk")}), "VideoHandler"},
      {{}, ""},
  };
  for (const auto& n : names) {
    const Bytes mdia = box(
        "mdia", cat({mdhd(1000, 0), box("hdlr", cat({full(0), be32(0), str("vide"), zeros(12), n.area}))}));
    auto g = open_bytes(box("moov", box("trak", cat({tkhd(t), mdia}))));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tracks[0].handler_name, n.name);
    // A track without sample tables opens with no samples.
    EXPECT_TRUE(g->tracks[0].samples.empty());
  }
  // One byte short of the 24 that come before the name.
  const Bytes short_hdlr = box("mdia", box("hdlr", zeros(23)));
  EXPECT_EQ(error_of(open_bytes(box("moov", box("trak", short_hdlr)))), "truncated data while reading hdlr");
  // A version 0 header has 80 bytes after version and flags.
  const Bytes short_tkhd = box("trak", box("tkhd", cat({full(0), zeros(79)})));
  EXPECT_EQ(error_of(open_bytes(box("moov", short_tkhd))), "truncated data while reading tkhd");
  // Version 1 puts the language at bytes 28 and 29 after version and flags; 29 bytes end in the
  // middle of it.
  const Bytes short_mdhd = box("mdia", box("mdhd", cat({full(1), zeros(29)})));
  EXPECT_EQ(error_of(open_bytes(box("moov", box("trak", short_mdhd)))), "truncated data while reading mdhd");

  struct Kind {
    std::string_view handler;
    MediaKind kind;
  } kinds[] = {{"soun", MediaKind::Audio},
               {"tmcd", MediaKind::Timecode},
               {"sbtl", MediaKind::Text},
               {"clcp", MediaKind::Text},
               {"meta", MediaKind::Other}};
  for (auto k : kinds) {
    const Bytes mdia = box("mdia", hdlr(k.handler));
    EXPECT_EQ(open_bytes(box("moov", box("trak", mdia)))->tracks[0].kind, k.kind);
  }
}

TEST(Demux, EditListsAndReferences) {
  // Opens a movie whose one track has the given edit list and returns the offset. A failed open is
  // reported but gives 0, since there is no track to read.
  auto offset_of = [](const Bytes& elst, std::uint32_t media_timescale, std::uint32_t movie_timescale) {
    TrackSpec t = small_video();
    t.timescale = media_timescale;
    t.edts = box("edts", elst);
    auto f = open_bytes(movie_file({t}, "isom", movie_timescale));
    EXPECT_TRUE(f) << error_of(f);
    return f ? f->tracks[0].edit_offset : 0;
  };
  // Starting at media time 2002 moves the samples 2002 ticks earlier, hence the negative offset.
  const Bytes one = box("elst", cat({full(0), be32(1), be32(1000), be32(2002), be32(0x10000)}));
  EXPECT_EQ(offset_of(one, 1000, 1000), -2002);
  // A media time of -1 is an empty edit, a pause before the media. 600 ticks at 600 per second are
  // 1 s, so 30000 ticks of the track. The edit after it starts at 0 and subtracts nothing.
  const Bytes delayed = box("elst", cat({full(0), be32(2), be32(600), be32(0xFFFFFFFF), be32(0x10000),
                                         be32(1000), be32(0), be32(0x10000)}));
  EXPECT_EQ(offset_of(delayed, 30000, 600), 30000);
  // A movie timescale of 0 allows no conversion, and dividing by it has to be avoided.
  EXPECT_EQ(offset_of(delayed, 30000, 0), 0);
  // Version 1 stores duration and media time in 64 bits each.
  const Bytes wide = box("elst", cat({full(1), be32(1), be64(5), be64(1024), be32(0x10000)}));
  EXPECT_EQ(offset_of(wide, 1000, 1000), -1024);
  // Without an edit that shows media there is nothing to delay.
  const Bytes empty_only = box("elst", cat({full(0), be32(1), be32(600), be32(0xFFFFFFFF), be32(0x10000)}));
  EXPECT_EQ(offset_of(empty_only, 1000, 1000), 0);

  TrackSpec t = small_video();
  t.edts = box("edts", delayed);
  auto f = open_bytes(movie_file({t}));
  ASSERT_EQ(f->tracks[0].edits.size(), 2u);
  // The 32-bit 0xFFFFFFFF must be widened with its sign to become -1.
  EXPECT_EQ(f->tracks[0].edits[0], (Edit{600, -1, 0x10000}));

  // Two entries are announced and the 12 bytes hold one.
  t.edts = box("edts", box("elst", cat({full(0), be32(2), zeros(12)})));
  EXPECT_EQ(error_of(open_bytes(movie_file({t}))), "truncated data while reading elst");

  // The ninth byte of chap is no complete track id and is dropped, leaving 2 and 3.
  const Bytes tref = box("tref", cat({box("chap", cat({be32(2), be32(3), u8(1)})), box("tmcd", be32(4))}));
  const Bytes with_tref = box("moov", box("trak", cat({tref, box("mdia", hdlr("vide"))})));
  auto r = open_bytes(with_tref);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tracks[0].references.size(), 2u);
  EXPECT_EQ(r->tracks[0].references[0].first, FourCc("chap"));
  EXPECT_EQ(r->tracks[0].references[0].second, (std::vector<std::uint32_t>{2, 3}));
}

// ---- fragments -------------------------------------------------------------------------------------

Bytes trex(std::uint32_t id, std::uint32_t duration, std::uint32_t size, std::uint32_t flags) {
  return box("trex", cat({full(0), be32(id), be32(1), be32(duration), be32(size), be32(flags)}));
}
// The caller must supply the optional fields that the flags announce, in the order the format
// gives them: base offset, description index, duration, size, flags.
Bytes tfhd(std::uint32_t flags, std::uint32_t id, const Bytes& fields = {}) {
  return box("tfhd", cat({full(0, flags), be32(id), fields}));
}
// The count is written as given and not compared with rest, which lets a test announce more
// samples than it supplies.
Bytes trun(std::uint8_t version, std::uint32_t flags, std::uint32_t count, const Bytes& rest = {}) {
  return box("trun", cat({full(version, flags), be32(count), rest}));
}
Bytes moof(const Bytes& trafs) {
  return box("moof", cat({box("mfhd", cat({full(0), be32(1)})), trafs}));
}
// A fragmented movie: one or two empty video tracks, trex defaults for track 1.
Bytes frag_moov(int tracks = 1) {
  TrackSpec a = small_video();
  // Emptied tables leave the tracks without samples, so whatever a test finds there came from a
  // moof.
  a.stts.clear();
  a.sizes.clear();
  TrackSpec b = a;
  b.track_id = 2;
  Bytes moov = mvhd(1000, 0);
  moov = cat({moov, trak(a)});
  if (tracks == 2) moov = cat({moov, trak(b)});
  // Only track 1 gets defaults: duration 40, size 100 and flags that mark a sample as not sync. A
  // fragment of track 2 has to bring its own.
  moov = cat({moov, box("mvex", cat({box("mehd", zeros(8)), trex(1, 40, 100, 0x01010000)}))});
  return cat({ftyp("iso5"), box("moov", moov)});
}

TEST(Fragments, OffsetsDefaultsAndTimes) {
  const Bytes head = frag_moov(2);
  // Track 1: base is the moof, data offset 8, trex defaults. Track 2: continues after track 1's data.
  const Bytes m1 = moof(cat({box("traf", cat({tfhd(0x020000, 1), trun(0, 0x000001, 2, be32(8))})),
                             box("traf", cat({tfhd(0x000008 | 0x000010, 2, cat({be32(20), be32(50)})),
                                              box("tfdt", cat({full(1), be64(1000)})), trun(0, 0, 2)}))}));
  // Duration 7 and size 9 are stored with the sample and take precedence over the defaults 40 and
  // 100. Neither tfdt nor a data offset is given, so the time goes on from the first fragment and
  // the data starts at this moof.
  const Bytes m2 =
      moof(box("traf", cat({tfhd(0x020000, 1), trun(0, 0x000100 | 0x000200, 1, cat({be32(7), be32(9)}))})));
  const Bytes file = cat({head, m1, box("mdat", zeros(400)), m2});
  auto f = open_bytes(file);
  ASSERT_TRUE(f) << error_of(f);
  EXPECT_TRUE(f->fragmented);
  EXPECT_EQ(f->fragment_count, 2u);
  const std::uint64_t p1 = head.size();
  const auto& s1 = f->tracks[0].samples;
  ASSERT_EQ(s1.size(), 3u);
  EXPECT_EQ(s1[0].offset, p1 + 8);
  // The first sample starts at data offset 8 and takes 100 bytes.
  EXPECT_EQ(s1[1].offset, p1 + 108);
  EXPECT_EQ(s1[1].dts, 40);
  EXPECT_EQ(s1[0].duration, 40u);
  EXPECT_FALSE(s1[0].is_sync);  // trex flags mark non-sync samples
  EXPECT_EQ(s1[0].description_index, 1u);
  EXPECT_EQ(s1[2].dts, 80);  // the second moof continues the decode time
  EXPECT_EQ(s1[2].duration, 7u);
  // This moof lies behind the first one and an mdat of 8 + 400 bytes.
  EXPECT_EQ(s1[2].offset, p1 + m1.size() + 408);
  const auto& s2 = f->tracks[1].samples;
  ASSERT_EQ(s2.size(), 2u);
  // Track 1 used two samples of 100 bytes from offset 8, so the next free byte is 208. The second
  // sample follows after the 50 bytes that tfhd sets.
  EXPECT_EQ(s2[0].offset, p1 + 208);
  EXPECT_EQ(s2[1].offset, p1 + 258);
  // The time comes from tfdt; the next sample adds the 20 ticks from tfhd.
  EXPECT_EQ(s2[0].dts, 1000);
  EXPECT_EQ(s2[1].dts, 1020);
  EXPECT_TRUE(s2[0].is_sync);  // track 2 has no trex
  EXPECT_EQ(s2[0].description_index, 0u);
  // Durations grow to the fragment samples.
  EXPECT_EQ(f->tracks[0].duration, 87u);
  // Two samples of 20 ticks. The start at 1000 does not count, so this is a sum of durations and
  // not an end time.
  EXPECT_EQ(f->tracks[1].duration, 40u);
  // The longest track decides: 40 + 40 + 7. Both timescales are 1000, so the number carries over
  // unchanged.
  EXPECT_EQ(f->duration, 87u);
  EXPECT_TRUE(f->tracks[0].sync_samples.empty());
}

TEST(Fragments, SampleFlagsAndCompositionOffsets) {
  const Bytes head = frag_moov();
  // The run has flags for the first sample and flags for each sample. The separate first value
  // wins, so sample 0 is sync although its own entry, 0x01010000, says it is not.
  const Bytes flags_run = trun(0, 0x000004 | 0x000400, 3,
                               cat({be32(0x02000000), be32(0x01010000), be32(0x01010000), be32(0x01010000)}));
  auto f = open_bytes(cat({head, moof(box("traf", cat({tfhd(0x020000, 1), flags_run})))}));
  ASSERT_TRUE(f) << error_of(f);
  // Sync samples are counted from 0 here, not from 1 as in the stss box.
  EXPECT_EQ(f->tracks[0].sync_samples, (std::vector<std::uint32_t>{0}));

  for (std::uint8_t version : {0, 1}) {
    const Bytes run = trun(version, 0x000800, 1, be32(0xFFFFFFFE));
    auto g = open_bytes(
        cat({head, moof(box("traf", cat({tfhd(0, 1), box("tfdt", cat({full(0), be32(10)})), run})))}));
    ASSERT_TRUE(g);
    const Sample& s = g->tracks[0].samples[0];
    EXPECT_EQ(s.dts, 10);
    // Version 0 reads the offset as unsigned, 10 + 4294967294, and version 1 as signed, 10 - 2.
    EXPECT_EQ(s.pts, version == 0 ? 10 + 4294967294ll : 8);
  }
  // An explicit base data offset; the description index from tfhd.
  const Bytes based =
      box("traf",
          cat({tfhd(0x000001 | 0x000002, 1, cat({be64(5000), be32(2)})), trun(0, 0x000001, 2, be32(16))}));
  auto b = open_bytes(cat({head, moof(based)}));
  ASSERT_TRUE(b) << error_of(b);
  // The explicit base 5000 replaces the moof's position, and the data offset 16 is added to it.
  // The next sample follows after the default 100 bytes.
  EXPECT_EQ(b->tracks[0].samples[0].offset, 5016u);
  EXPECT_EQ(b->tracks[0].samples[1].offset, 5116u);
  EXPECT_EQ(b->tracks[0].samples[1].description_index, 2u);
  // A fragment for a track nobody has is skipped.
  auto skip = open_bytes(cat({head, moof(box("traf", cat({tfhd(0, 9), trun(0, 0, 1)})))}));
  ASSERT_TRUE(skip);
  EXPECT_TRUE(skip->tracks[0].samples.empty());
}

TEST(Fragments, Errors) {
  const Bytes head = frag_moov();
  // Each traf breaks one rule. Ten durations need 40 bytes and 36 are there. A million samples of
  // size 0 need no bytes in the run or in the file, so only a limit on the count stops them. Two
  // stray bytes are an error inside a traf, whereas a short rest at the top level just ends the
  // walk.
  struct Case {
    Bytes traf;
    std::string error;
  } cases[] = {
      {box("traf", trun(0, 0, 1)), "invalid data: traf without tfhd"},
      {box("traf", tfhd(0x000001, 1, zeros(4))), "truncated data while reading tfhd"},
      {box("traf", cat({tfhd(0, 1), box("tfdt", cat({full(1), zeros(4)}))})),
       "truncated data while reading tfdt"},
      {box("traf", cat({tfhd(0, 1), trun(0, 0x000100, 10, zeros(36))})), "truncated data while reading trun"},
      {box("traf", cat({tfhd(0, 1), trun(0, 0x000001, 1)})), "truncated data while reading trun"},
      {box("traf", cat({tfhd(0x000010, 1, be32(0)), trun(0, 0, 1000000)})),
       "size limit exceeded: trun sample count"},
      {box("traf", cat({tfhd(0, 1), Bytes{1, 2}})), "truncated data while reading box header"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(open_bytes(cat({head, moof(c.traf)}))), c.error);
}

TEST(Fragments, SampleLimit) {
  std::vector<Track> tracks(1);
  tracks[0].track_id = 1;
  tracks[0].samples.resize(1);
  std::vector<std::int64_t> next_dts{0};
  const Bytes body = box("traf", cat({tfhd(0, 1), trun(0, 0, 0x4000000)}));
  // Called directly so that a file length of 2^40 can be claimed; with a real small file the bound
  // on a single run would strike first. The run adds 67108864 samples to the one already there.
  auto st = parse_moof(0, view(body), tracks, {}, next_dts, 1ull << 40);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "size limit exceeded: sample count");
  // The check comes before the samples are added, so the track is left as it was.
  EXPECT_EQ(tracks[0].samples.size(), 1u);
}

// ---- metadata and timecode -------------------------------------------------------------------------

TEST(Metadata, KeysItemsAndUserData) {
  // An entry's size includes its own 8 bytes of size and namespace, hence 8 + 5 for "title". Items
  // refer to the keys by position, counted from 1.
  const Bytes keys = box("keys", cat({full(0), be32(2), be32(8 + 5), str("mdta"), str("title"), be32(8 + 6),
                                      str("mdta"), str("artist")}));
  // The type is passed as a number because with keys it is an index. The three eights are the
  // item's header, the header of data, and the indicator and locale before the value.
  auto item = [](std::uint32_t type, std::uint32_t indicator, std::string_view value) {
    return cat({be32(static_cast<std::uint32_t>(8 + 8 + 8 + value.size())), be32(type),
                box("data", cat({be32(indicator), be32(0), str(value)}))});
  };
  const Bytes ilst =
      box("ilst", cat({item(1, 1, "A film"), item(2, 1, "Someone"), item(3, 1, "x"), item(1, 21, "n")}));
  const Bytes qt_meta = box("meta", cat({hdlr("mdta"), keys, ilst}));
  // The text entries store a length and a language before the text. "day" claims 50 bytes, has 4
  // and is dropped. Its literal is split because d and a would extend the hex escape. This meta
  // starts with version and flags, the QuickTime one above does not; both forms have to be
  // recognised.
  const Bytes udta =
      box("udta", cat({box("\xA9nam", cat({be16(5), be16(0x55C4), str("Title")})),
                       box("\xA9"
                           "day",
                           cat({be16(50), be16(0), str("2020")})),
                       box("meta", cat({full(0), hdlr("mdir"), box("ilst", item(0xA9746F6F, 1, "Lavf"))}))}));
  TrackSpec t = small_video();
  const Bytes file = cat({ftyp(), box("moov", cat({mvhd(1000, 0), trak(t), qt_meta, udta}))});
  auto f = open_bytes(file);
  ASSERT_TRUE(f) << error_of(f);
  using Items = std::vector<std::pair<std::string, std::string>>;
  // The single byte 0xA9 in a type becomes the two UTF-8 bytes C2 A9. The movie's own meta comes
  // before the user data.
  EXPECT_EQ(f->metadata.items, (Items{{"title", "A film"},
                                      {"artist", "Someone"},
                                      {"????", "x"},
                                      {"\xC2\xA9nam", "Title"},
                                      {"\xC2\xA9too", "Lavf"}}));
}

TEST(Timecode, StartFrameFromFirstSample) {
  TrackSpec tc;
  tc.handler = "tmcd";
  tc.entry = box("tmcd", cat({zeros(6), be16(1), be32(0), be32(0), be32(25), be32(1), u8(25), u8(0)}));
  tc.stts = {{1, 1}};
  tc.sizes = {4};
  // Built once just to learn its length. The offset field has the same width for every value, so
  // the second build is equally long and the offset points at the four bytes appended after it.
  Bytes file = movie_file({small_video(), tc});
  tc.chunk_offset = file.size();
  file = movie_file({small_video(), tc});
  file = cat({file, Bytes{0x00, 0x01, 0x51, 0x80}});
  auto f = open_bytes(file);
  ASSERT_TRUE(f) << error_of(f);
  const auto* config = f->tracks[1].sample_entries[0].codec.get<codec::TimecodeConfig>();
  ASSERT_TRUE(config);
  // The sample is one big-endian number: 0x00015180 is 86400.
  EXPECT_EQ(config->start_frame, 86400u);
  // A sample beyond the file is no error: the start frame stays unknown.
  file.resize(file.size() - 4);
  auto g = open_bytes(file);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->tracks[1].sample_entries[0].codec.get<codec::TimecodeConfig>()->start_frame);
}

// Tables that each fit the file but together announce more samples than the file has bytes.
TEST(Demux, SamplesAcrossTracksAreBoundedByTheFileLength) {
  // With a constant sample size stsz holds only a count, so a few bytes can announce 4294967295
  // samples of 1 byte.
  auto greedy_track = [](std::uint32_t id, std::uint32_t count) {
    TrackSpec t = video_track(0, 1, box("avc1", visual_entry_body(8, 8)));
    t.track_id = id;
    Bytes stbl_body = cat({box("stsd", cat({full(0), be32(1), t.entry})),
                           box("stsc", cat({full(0), be32(1), be32(1), be32(0xFFFFFFFF), be32(1)})),
                           box("stsz", cat({full(0), be32(1), be32(count)})),
                           box("stco", cat({full(0), be32(1), be32(0)}))});
    return box(
        "trak",
        cat({tkhd(t), box("mdia", cat({mdhd(1000, 0), hdlr("vide"), box("minf", box("stbl", stbl_body))}))}));
  };
  Bytes one = cat({ftyp(), box("moov", cat({mvhd(1000, 0), greedy_track(1, 0xFFFFFFFF)}))});
  auto f = open(source::BorrowedBytes(view(one)));
  ASSERT_TRUE(f) << f.error().message();
  // A file cannot hold more 1-byte samples than it has bytes, so the count is cut to its length
  // and the open succeeds.
  EXPECT_EQ(f->tracks[0].samples.size(), one.size());  // capped by the constant size
  // Each track alone would again be cut to the file's length, but two of them would come to twice
  // that, so the total is refused.
  Bytes two = cat(
      {ftyp(), box("moov", cat({mvhd(1000, 0), greedy_track(1, 0xFFFFFFFF), greedy_track(2, 0xFFFFFFFF)}))});
  auto g = open(source::BorrowedBytes(view(two)));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "size limit exceeded: sample count");
}

// Runs without per-sample fields are each bounded by the file's length; several of them together may
// announce more samples than the file has bytes and still open.
TEST(Fragments, RunsEachWithinTheFileOpenTogether) {
  const Bytes head = frag_moov();
  // The file is made 2 * 2442 - 1 = 4883 bytes long. Each run of 1-byte samples fits into it,
  // while the two together announce 4884.
  const std::uint32_t n = 2442;
  const Bytes frag =
      moof(box("traf", cat({tfhd(0x020000 | 0x000010, 1, be32(1)), trun(0, 0, n), trun(0, 0, n)})));
  Bytes file = cat({head, frag});
  // Without this the unsigned subtraction below could wrap and ask for a huge mdat. The 8 is the
  // header of that box.
  ASSERT_LT(file.size() + 8, 2 * n);
  file = cat({file, box("mdat", zeros(2 * n - 1 - 8 - file.size()))});
  ASSERT_EQ(file.size(), 2 * n - 1);
  auto f = open(source::BorrowedBytes(view(file)));
  ASSERT_TRUE(f) << f.error().message();
  const auto& samples = f->tracks[0].samples;
  ASSERT_EQ(samples.size(), 2 * n);
  const std::uint64_t moof_at = head.size();
  // No data offset is given, so the first run starts at the moof itself.
  EXPECT_EQ(samples.front().offset, moof_at);
  EXPECT_EQ(samples[n].offset, moof_at + n);  // the second run goes on where the first ended
  // Every sample before the last adds the default 40 ticks. The factor is 64-bit so that the
  // product is not computed in 32 bits.
  EXPECT_EQ(samples.back().dts, std::int64_t{40} * (2 * n - 1));
  // A run that alone needs more bytes than the file has is still refused.
  const Bytes greedy = moof(box("traf", cat({tfhd(0x000010, 1, be32(2)), trun(0, 0, n)})));
  // 2442 samples of 2 bytes need 4884 bytes, more than this shorter file has.
  EXPECT_EQ(error_of(open_bytes(cat({head, greedy}))), "size limit exceeded: trun sample count");
}

}  // namespace
}  // namespace halvorin::video::isobmff::demux
