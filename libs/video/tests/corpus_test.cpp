// Truncated and mutated movies: the reader never crashes, never reads out of bounds (the sanitizers
// watch) and never allocates much more than the file's size, whatever the size fields say. An opt-in
// run covers every file of a folder named by HALVORIN_VIDEO_CORPUS.

#include <halvorin/video/movie.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>

#include <halvorin/test_support/replaced_allocator.hpp>

#include "test_util.hpp"

// The largest single allocation request while a probe is on, to catch allocations sized from file fields.
namespace {
// Atomic because allocations can come from several threads. The flag is on only around
// Movie::open, so what the tests allocate for themselves does not count.
std::atomic<bool> probing{false};
std::atomic<std::size_t> largest{0};
}  // namespace

// Must not return null: a request for 0 bytes becomes 1, as malloc(0) may give null, and a failed
// malloc throws bad_alloc.
void* halvorin::test_support::allocate(std::size_t n) {
  if (probing.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once n
    // is stored or another thread has stored something at least as large.
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

namespace halvorin::video::movie {
namespace {

using namespace video::test;

// Opens the bytes and checks the result's invariants; returns the largest allocation made.
std::size_t probe(const Bytes& bytes) {
  // The copy of the input is made before probing starts, or it would count as an allocation of the
  // open.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  largest = 0;
  probing = true;
  auto m = Movie::open(shared);
  // Switched off before the checks, since gtest allocates too.
  probing = false;
  if (m) {
    const std::size_t n = m->info.frame_count;
    EXPECT_EQ(m->order.size(), n);
    EXPECT_EQ(m->times.size(), n);
    // order and position must be inverse to each other. That also rules out a frame appearing
    // twice in order.
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(m->position[m->order[k]], k);
    EXPECT_GE(m->info.duration, 0.0);
    // Widened to 64 bits first, so that a huge width and height cannot wrap to a small product.
    // The bound is 8192 * 8192 pixels.
    EXPECT_LE(std::uint64_t{m->info.width} * m->info.height, 0x4000000u);
  } else {
    // Failing to open is a valid outcome for damaged bytes, but it has to come with a message.
    EXPECT_FALSE(m.error().message().empty());
  }
  return largest;
}

// What an open may allocate at most: copies of header boxes and sample lists bounded by the file size.
std::size_t allowance(std::size_t file_size) {
  // Compared with the largest single request, not the sum. An empty file may still cause 1048576
  // bytes, a 2000-byte file 1248576.
  return 100 * file_size + (1 << 20);
}

std::vector<std::pair<std::string, Bytes>> synthetic_seeds() {
  TrackSpec v = video_track(
      12, 40,
      box("avc1",
          visual_entry_body(64, 48, cat({box("avcC", avcc(100)), box("pasp", cat({be32(1), be32(1)}))}))));
  // All 12 frames are shown 80 ticks after decoding. The edit below starts at media time 80 and
  // takes that shift back; its length 480 is 12 * 40.
  v.ctts = {{12, 80}};
  v.stss = {1, 7};
  v.edts = box("edts", box("elst", cat({full(0), be32(1), be32(480), be32(80), be32(0x10000)})));
  TrackSpec a;
  a.handler = "soun";
  a.track_id = 2;
  a.entry = box("sowt", audio_entry_body(2, 16, 48000));
  a.stts = {{3, 1024}};
  // 1024 frames of 2 channels at 2 bytes are 4096 bytes. The three chunks of sound claim far more
  // than the 64 bytes of mdat, and the seed must open all the same.
  a.sizes = {4096, 4096, 4096};
  const Bytes plain = cat({movie_file({v, a}), box("mdat", zeros(64))});

  // The same track with empty sample tables, so its samples come from the fragments alone.
  TrackSpec f = v;
  f.stts.clear();
  f.sizes.clear();
  f.ctts.clear();
  f.stss.clear();
  const Bytes trex = box("trex", cat({full(0), be32(1), be32(1), be32(40), be32(10), be32(0x01010000)}));
  const Bytes frag_moov = box("moov", cat({mvhd(1000, 0), trak(f), box("mvex", trex)}));
  // Three samples as pairs of size and composition offset. Version 1 makes the offsets signed, so
  // 0xFFFFFFFE is -2.
  const Bytes run =
      box("trun", cat({full(1, 0x000001 | 0x000004 | 0x000200 | 0x000800), be32(3), be32(8), be32(0x02000000),
                       be32(10), be32(0), be32(12), be32(0xFFFFFFFE), be32(9), be32(40)}));
  const Bytes moof = box("moof", cat({box("mfhd", cat({full(0), be32(1)})),
                                      box("traf", cat({box("tfhd", cat({full(0, 0x020000), be32(1)})),
                                                       box("tfdt", cat({full(1), be64(0)})), run}))}));
  // One moof is used twice, so both fragments claim decode time 0 and their samples overlap in
  // time.
  const Bytes fragmented =
      cat({ftyp("iso5"), frag_moov, moof, box("mdat", zeros(40)), moof, box("mdat", zeros(40))});
  return {{"plain", plain}, {"fragmented", fragmented}};
}

std::vector<std::pair<std::string, Bytes>> ffmpeg_seeds(const TempDir& dir) {
  if (!have_tool("ffmpeg")) return {};
  const std::string v = "-f lavfi -i testsrc=size=32x24:rate=25 ";
  const std::string a = "-f lavfi -i sine=sample_rate=8000 ";
  // At 25 frames per second 0.4 s are 10 frames; with a keyframe at least every 5, frag.mp4 gets
  // at least two fragments.
  const std::pair<std::string, std::string> recipes[] = {
      {"faststart.mp4", v + a + "-t 0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags faststart"},
      {"frag.mp4", v + "-t 0.4 -c:v libx264 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov -g 5"},
      {"pcm.mov", v + a + "-t 0.2 -c:v prores_ks -c:a pcm_s16be"},
  };
  std::vector<std::future<bool>> jobs;
  for (const auto& [name, args] : recipes) {
    const std::string cmd = "ffmpeg -v error -y " + args + " '" + dir.file(name) + "'";
    // The command is captured by value, because the loop's string is gone before the job may run.
    jobs.push_back(std::async(std::launch::async, [cmd] { return run(cmd); }));
  }
  std::vector<std::pair<std::string, Bytes>> seeds;
  // get() waits for the job. A recipe that fails, for example without libx264, only drops its
  // seed.
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].get()) seeds.emplace_back(recipes[i].first, read_file(dir.file(recipes[i].first)));
  return seeds;
}

// A xorshift generator with a fixed start, so a failing round can be repeated. The state must not
// be 0, which would yield 0 forever.
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Guards the modulo against an empty range.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

TEST(Corpus, TruncatedAndMutatedMovies) {
  TempDir dir;
  auto seeds = synthetic_seeds();
  for (auto& s : ffmpeg_seeds(dir)) seeds.push_back(std::move(s));
  if (have_tool("ffmpeg")) {
    EXPECT_GE(seeds.size(), 3u);  // the ProRes seed needs no optional encoder
  }
  Rng rng;
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    // Fatal, because damaging a seed that does not open would exercise little beyond the first
    // error.
    ASSERT_TRUE(Movie::open(std::make_shared<const std::vector<std::uint8_t>>(bytes)))
        << "the seed itself opens";
    ASSERT_GT(probe(bytes), 200u) << "the allocation probe sees the copy of the movie box";
    // Small files are cut at every byte, larger ones in steps, which keeps the number of cuts
    // below 3000: 60000 bytes give steps of 40 and 1500 cuts.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 1500);
    for (std::size_t cut = 0; cut < bytes.size(); cut += step) {
      const Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      EXPECT_LE(probe(part), allowance(part.size())) << "cut at " << cut;
    }
    // Half of the edits use these extremes, which turn size and count fields into zero, huge or
    // sign-bit values more often than random bytes would.
    static constexpr std::uint8_t specials[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xFE};
    for (int round = 0; round < 1500; ++round) {
      Bytes m = bytes;
      const int edits = 1 + static_cast<int>(rng.below(4));
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng.below(m.size());
        m[at] =
            rng.below(2) ? specials[rng.below(std::size(specials))] : static_cast<std::uint8_t>(rng.next());
      }
      EXPECT_LE(probe(m), allowance(m.size())) << "round " << round;
    }
  }
}

TEST(Corpus, FolderOfMovies) {
  const char* root = std::getenv("HALVORIN_VIDEO_CORPUS");
  // An empty variable counts as unset.
  if (!root || !*root) GTEST_SKIP() << "HALVORIN_VIDEO_CORPUS not set";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    const Bytes bytes = read_file(entry.path().string());
    // Files that do not open pass as well, as long as the error has a message and the allocation
    // stays within bounds.
    EXPECT_LE(probe(bytes), allowance(bytes.size()));
    ++files;
  }
  // Shows how much was covered, since a folder without files passes too.
  std::printf("%zu files read\n", files);
}

}  // namespace
}  // namespace halvorin::video::movie
