#include <halvorin/audio_io/pcm.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <sys/mman.h>

#include "dither_lanes.hpp"
#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

// One step of the dither generator (xorshift64*), as a uniform value in [0, 1).
double dither_draw(std::uint64_t& s) {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) * 0x1p-53;
}

float one(const ByteVec& b, PcmCoding c) {
  auto r = pcm::deinterleave(b, c, 1, 1);
  EXPECT_TRUE(r.has_value());
  return r ? r->at(0).at(0) : -99.0f;
}

// Reading every channel of some frames in one pass gives what reading each channel gives, and so does
// reading all their samples as one channel (which an import's copy does, to have them interleaved).
TEST(Deinterleave, FramesOfEveryChannelAsOneChannelAtATime) {
  struct Case {
    PcmCoding coding;
    std::uint64_t channels;
  };
  ByteVec bytes(64 * 3 * 8);
  std::uint32_t s = 11;
  for (auto& b : bytes) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  for (const Case c : {Case{{false, false, false, 2}, 2}, Case{{false, false, false, 3}, 2},
                       Case{{false, false, false, 3}, 3}, Case{{false, false, false, 4}, 1},
                       Case{{false, true, false, 3}, 2}, Case{{false, false, true, 1}, 2},
                       Case{{true, false, false, 4}, 2}, Case{{true, false, false, 8}, 3}}) {
    // Some frames in the middle, and the last ones, which end where the bytes end.
    const std::uint64_t all = bytes.size() / (c.channels * c.coding.bytes_per_sample);
    for (const auto& [start, n] : {std::pair<std::uint64_t, std::uint64_t>{5, 40}, {all - 37, 37}}) {
      std::vector<std::vector<float>> got(c.channels, std::vector<float>(n)), want = got;
      std::vector<float*> out;
      for (auto& ch : got) out.push_back(ch.data());
      pcm::read_frames(bytes, c.coding, c.channels, start, n, out.data());
      for (std::uint64_t ch = 0; ch < c.channels; ++ch)
        pcm::read_channel(bytes, c.coding, c.channels, ch, start, n, want[ch].data());
      for (std::uint64_t ch = 0; ch < c.channels; ++ch)
        for (std::uint64_t f = 0; f < n; ++f)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[ch][f]), std::bit_cast<std::uint32_t>(want[ch][f]))
              << c.coding.bytes_per_sample << " bytes, " << c.channels << " channels, frame " << start + f;
      // Read as one channel of all their samples, the same floats in the order the samples lie.
      std::vector<float> flat(n * c.channels);
      float* const all_out[] = {flat.data()};
      pcm::read_frames(bytes, c.coding, 1, start * c.channels, n * c.channels, all_out);
      for (std::uint64_t f = 0; f < n; ++f)
        for (std::uint64_t ch = 0; ch < c.channels; ++ch)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(flat[f * c.channels + ch]),
                    std::bit_cast<std::uint32_t>(want[ch][f]))
              << c.coding.bytes_per_sample << " bytes, " << c.channels << " channels as one, frame " << start + f;
    }
  }
}

// Signed integers of every width and byte order read as the integer over full scale, whichever reader
// and whichever of its paths (the eight-at-a-time 24-bit ones, mono, stereo or wider, and their tails) takes
// them.
TEST(Deinterleave, SignedWordsAreTheirIntegerOverFullScale) {
  ByteVec bytes(3 * 4 * 101);
  std::uint32_t s = 7;
  for (auto& b : bytes) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  for (const bool big_endian : {false, true})
    for (const std::uint32_t width : {2u, 3u, 4u})
      for (const std::uint64_t channels : {1ull, 2ull, 3ull}) {
        const PcmCoding coding{false, big_endian, false, width};
        const std::uint64_t frames = bytes.size() / (channels * width);
        auto want = [&](std::uint64_t ch, std::uint64_t f) {
          const std::uint8_t* p = bytes.data() + (f * channels + ch) * width;
          std::int64_t v = 0;
          for (std::uint32_t k = 0; k < width; ++k) v = v * 256 + p[big_endian ? k : width - 1 - k];
          if (v >= std::int64_t{1} << (8 * width - 1)) v -= std::int64_t{1} << (8 * width);
          return static_cast<float>(static_cast<double>(v) /
                                    std::ldexp(1.0, static_cast<int>(8 * width - 1)));
        };
        std::vector<std::vector<float>> got(channels, std::vector<float>(frames)), one_channel = got;
        std::vector<float*> out;
        for (auto& ch : got) out.push_back(ch.data());
        pcm::read_frames(bytes, coding, channels, 0, frames, out.data());
        for (std::uint64_t ch = 0; ch < channels; ++ch)
          pcm::read_channel(bytes, coding, channels, ch, 0, frames, one_channel[ch].data());
        for (std::uint64_t ch = 0; ch < channels; ++ch)
          for (std::uint64_t f = 0; f < frames; ++f) {
            ASSERT_EQ(got[ch][f], want(ch, f))
                << width << " bytes, big-endian " << big_endian << ", frame " << f;
            ASSERT_EQ(one_channel[ch][f], want(ch, f))
                << width << " bytes, big-endian " << big_endian << ", frame " << f;
          }
      }
}

TEST(Deinterleave, SampleCodings) {
  const PcmCoding u8{false, false, true, 1};
  EXPECT_EQ(one({0x00}, u8), -1.0f);
  EXPECT_EQ(one({0x80}, u8), 0.0f);
  EXPECT_EQ(one({0xFF}, u8), 127.0f / 128.0f);
  const PcmCoding s16{false, false, false, 2};
  EXPECT_EQ(one({0x00, 0x80}, s16), -1.0f);
  EXPECT_EQ(one({0xFF, 0x7F}, s16), 32767.0f / 32768.0f);
  const PcmCoding s16be{false, true, false, 2};
  EXPECT_EQ(one({0x80, 0x00}, s16be), -1.0f);
  const PcmCoding s24{false, false, false, 3};
  EXPECT_EQ(one({0x00, 0x00, 0x80}, s24), -1.0f);
  EXPECT_EQ(one({0xFF, 0xFF, 0x7F}, s24), 8388607.0f / 8388608.0f);
  const PcmCoding s32{false, false, false, 4};
  EXPECT_EQ(one({0x00, 0x00, 0x00, 0x40}, s32), 0.5f);

  auto f32 = [](float x, bool be) {
    ByteVec b(4);
    std::memcpy(b.data(), &x, 4);
    if (be) std::reverse(b.begin(), b.end());
    return b;
  };
  const PcmCoding fl{true, false, false, 4};
  EXPECT_EQ(one(f32(1.5f, false), fl), 1.5f);
  EXPECT_EQ(one(f32(std::numeric_limits<float>::quiet_NaN(), false), fl), 0.0f);
  EXPECT_EQ(one(f32(std::numeric_limits<float>::infinity(), false), fl), 0.0f);
  EXPECT_EQ(one(f32(-0.25f, true), PcmCoding{true, true, false, 4}), -0.25f);
  ByteVec d(8);
  double big = 1e300;
  std::memcpy(d.data(), &big, 8);
  EXPECT_EQ(one(d, PcmCoding{true, false, false, 8}), 0.0f);
  double small = -0.125;
  std::memcpy(d.data(), &small, 8);
  EXPECT_EQ(one(d, PcmCoding{true, false, false, 8}), -0.125f);
  // Widths nothing stores read as silence.
  EXPECT_EQ(one(ByteVec(5, 0x7F), PcmCoding{false, false, false, 5}), 0.0f);
}

TEST(Deinterleave, FramesAndLimits) {
  const ByteVec data(1000, 0);
  const PcmCoding s16{false, false, false, 2};
  EXPECT_EQ(pcm::deinterleave(data, s16, 2, 1000)->at(0).size(), 250u);
  EXPECT_EQ(pcm::deinterleave(data, s16, 2, 100)->at(1).size(), 100u);
  // A trailing partial frame is ignored.
  EXPECT_EQ(pcm::deinterleave(ByteVec(7, 0), s16, 2, 100)->at(0).size(), 1u);
  EXPECT_EQ(pcm::deinterleave(data, s16, 0, 10).error().message(),
            "malformed audio: zero-sized sample frame");
  EXPECT_EQ(pcm::deinterleave(data, PcmCoding{false, false, false, 0}, 2, 10).error().detail(),
            "zero-sized sample frame");
  EXPECT_EQ(pcm::deinterleave(data, s16, UINT64_MAX, 10).error().detail(), "zero-sized sample frame");
}

TEST(Deinterleave, SampleLimitIsCheckedBeforeAllocating) {
  // 2^30 + 1 one-byte samples in untouched (never committed) pages: refused from the counts alone.
  const std::size_t n = (std::size_t{1} << 30) + 1;
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const Bytes big(static_cast<const std::uint8_t*>(p), n);
  auto r = pcm::deinterleave(big, PcmCoding{false, false, true, 1}, 1, UINT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "audio too large: 1073741825 samples exceeds the 1073741824-sample decode limit");
  // Stereo: 536870912 frames of 2 bytes fit exactly at 2^30 samples; the frame limit keeps this test small.
  auto ok = pcm::deinterleave(big, PcmCoding{false, false, true, 1}, 1, 16);
  EXPECT_EQ(ok->at(0).size(), 16u);
  ::munmap(p, n);
}

// A caller told of the input the decoder is done with hears of every whole frame once, in order, and only
// after its samples are out: the frames told of can be dropped without changing the result.
TEST(Deinterleave, ToldOfConsumedInputInOrder) {
  struct Case {
    PcmCoding coding;
    std::uint64_t channels, frames, max_frames;
  } cases[] = {
      {{.is_float = false, .big_endian = false, .unsigned_8bit = false, .bytes_per_sample = 3},
       2,
       10'000,
       10'000},
      {{.is_float = false, .big_endian = true, .unsigned_8bit = false, .bytes_per_sample = 2}, 3, 4096, 4096},
      {{.is_float = true, .big_endian = false, .unsigned_8bit = false, .bytes_per_sample = 4}, 1, 9000, 5000},
      {{.is_float = false, .big_endian = false, .unsigned_8bit = true, .bytes_per_sample = 1}, 2, 4097, 4097},
  };
  for (const auto& c : cases) {
    const std::uint64_t frame = c.channels * c.coding.bytes_per_sample;
    ByteVec bytes(c.frames * frame + 1);  // a partial frame at the end is never read
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>((k * 37) >> 2);
    // Each part told of is spoiled at once: a decoder still reading it would give other samples.
    ByteVec spoiled = bytes;
    std::uint64_t next = 0;
    bool in_order = true;
    const Consumed consumed = [&](std::span<const std::uint8_t> part) {
      in_order = in_order && part.data() == spoiled.data() + next && part.size() % frame == 0;
      next += part.size();
      std::fill(spoiled.begin() + static_cast<std::ptrdiff_t>(part.data() - spoiled.data()),
                spoiled.begin() + static_cast<std::ptrdiff_t>(part.data() - spoiled.data() + part.size()),
                0xAB);
    };
    const auto told = pcm::deinterleave(spoiled, c.coding, c.channels, c.max_frames, consumed);
    const auto plain = pcm::deinterleave(bytes, c.coding, c.channels, c.max_frames);
    ASSERT_TRUE(told && plain);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, std::min(c.frames, c.max_frames) * frame);
    EXPECT_EQ(*told, *plain);
  }
}

// Given a way to fetch the input, the decoder reads the bytes only through it, each whole frame once and
// in order, and gives the same samples.
TEST(Deinterleave, ReadsOnlyThroughFetch) {
  struct Case {
    PcmCoding coding;
    std::uint64_t channels, frames;
  } cases[] = {
      {{.is_float = false, .big_endian = false, .unsigned_8bit = false, .bytes_per_sample = 3}, 2, 100'003},
      {{.is_float = false, .big_endian = false, .unsigned_8bit = false, .bytes_per_sample = 2}, 7, 50'000},
      {{.is_float = true, .big_endian = false, .unsigned_8bit = false, .bytes_per_sample = 4}, 1, 9000},
      {{.is_float = false, .big_endian = true, .unsigned_8bit = false, .bytes_per_sample = 3}, 64, 4099},
  };
  for (const auto& c : cases) {
    const std::uint64_t frame = c.channels * c.coding.bytes_per_sample;
    ByteVec bytes(c.frames * frame + 2);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>((k * 37) >> 2);
    // The decoder sees only spoiled bytes; the fetch copies the true ones from the same place.
    const ByteVec spoiled(bytes.size(), 0xAB);
    std::uint64_t next = 0;
    bool in_order = true;
    const Fetch fetch = [&](std::span<const std::uint8_t> part, std::uint8_t* out) {
      const auto at = static_cast<std::uint64_t>(part.data() - spoiled.data());
      in_order = in_order && at == next && part.size() % frame == 0;
      next += part.size();
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), part.size(), out);
    };
    const auto fetched = pcm::deinterleave(spoiled, c.coding, c.channels, c.frames, {}, fetch);
    const auto plain = pcm::deinterleave(bytes, c.coding, c.channels, c.frames);
    ASSERT_TRUE(fetched && plain);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, c.frames * frame);
    EXPECT_EQ(*fetched, *plain) << c.channels;
  }
}

TEST(Quantizer, WithoutDither) {
  pcm::Quantizer q(16, false, 0);
  EXPECT_EQ(q.quantize(1.0f), 32767);
  EXPECT_EQ(q.quantize(-1.0f), -32768);
  EXPECT_EQ(q.quantize(0.5f), 16384);
  EXPECT_EQ(q.quantize(0.25f / 32768.0f), 0);
  EXPECT_EQ(q.quantize(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(q.quantize(2.0f), 32767);
  EXPECT_EQ(q.quantize(1.5f / 32768.0f), 2);  // halves away from zero
  EXPECT_EQ(q.quantize(-1.5f / 32768.0f), -2);
  pcm::Quantizer q32(32, false, 0);
  EXPECT_EQ(q32.quantize(1.0f), 2147483647);
  EXPECT_EQ(q32.quantize(-1.0f), -2147483647 - 1);
  EXPECT_EQ(pcm::Quantizer(1, false, 0).bits(), 2u);
  EXPECT_EQ(pcm::Quantizer(40, false, 0).bits(), 32u);
}

TEST(Quantizer, RoundsLikeTheLibraryAtEveryWidth) {
  // The writers' rounding is done without a library call; it must agree with std::round (halves away
  // from zero) and the clamp everywhere, dithered or not, including values next to the halves.
  std::uint64_t s = 99;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (std::uint32_t bits : {8u, 16u, 24u, 32u}) {
    for (bool dither : {false, true}) {
      pcm::Quantizer q(bits, dither, 3);
      pcm::Quantizer shadow(bits, dither, 3);
      const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
      for (int i = 0; i < 20000; ++i) {
        float x = static_cast<float>(static_cast<double>(static_cast<std::int64_t>(next())) * 0x1p-63 * 1.1);
        if (i % 4 == 1) x = static_cast<float>((std::floor(x * scale) + 0.5) / scale);
        if (i % 4 == 2) x = std::nextafter(static_cast<float>((std::floor(x * scale) + 0.5) / scale), 2.0f);
        double v = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * scale;
        if (dither) {
          // The shadow quantizer of the same seed holds the generator state the two draws start from.
          std::uint64_t t = shadow.state();
          const double r1 = dither_draw(t);
          const double r2 = dither_draw(t);
          v = v + (r1 - r2);
          shadow.quantize(0.0f);
        }
        const auto want = static_cast<std::int32_t>(std::clamp(std::round(v), -scale, scale - 1.0));
        ASSERT_EQ(q.quantize(x), want) << bits << " bits, dither " << dither << ", x " << x;
      }
    }
  }
}

// Jumping the generator ahead is the same as drawing that many times, and a run of samples cut into
// parts whose generators run side by side gives the integers and the state of one sample at a time, on
// every vector level the processor has.
TEST(Quantizer, JumpsAndRunsMatchOneDrawAtATime) {
  for (std::uint64_t steps : {0ull, 1ull, 2ull, 63ull, 64ull, 1000ull, 123457ull}) {
    std::uint64_t s = 0x0123456789ABCDEFULL;
    for (std::uint64_t k = 0; k < steps; ++k) dither_draw(s);
    EXPECT_EQ(pcm::DrawJump(steps)(0x0123456789ABCDEFULL), s) << steps;
    EXPECT_EQ(pcm::DrawJump(steps)(0), 0u);
  }
  // Long enough for fractions next to the halves, where the rounding differs; over full scale throughout,
  // and values no converter may pass on as they are in every part of a run.
  std::vector<float> x(300001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.37 * double(i)) * 1.05);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), -0.0f, 3.0e38f};
  for (std::size_t i = 5; i < x.size(); i += 97) x[i] = odd[i % std::size(odd)];
  x[7] = std::numeric_limits<float>::infinity();
  for (std::uint32_t bits : {16u, 24u, 32u}) {
    for (bool dither : {false, true}) {
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{31}, std::size_t{32},
                            std::size_t{256}, std::size_t{1000}, std::size_t{4099}, std::size_t{300001}}) {
        pcm::Quantizer one(bits, dither, 5);
        std::vector<std::int32_t> want(n), got(n);
        for (std::size_t i = 0; i < n; ++i) want[i] = one.quantize(x[i]);
        // The distance between the parts and its doublings, and a distance that is not it.
        std::vector<pcm::DrawJump> part{pcm::DrawJump(2 * (n / pcm::RUN_PARTS))};
        while (part.size() < std::bit_width(pcm::RUN_PARTS) - 1) part.push_back(part.back().twice());
        const pcm::DrawJump wrong(2 * (n / pcm::RUN_PARTS) + 2);
        const auto where = [&] {
          return ::testing::Message() << bits << " bits, dither " << dither << ", " << n;
        };
        for (const pcm::DrawJump* jump :
             {&std::as_const(part[0]), &wrong, static_cast<const pcm::DrawJump*>(nullptr)}) {
          pcm::Quantizer run(bits, dither, 5);
          run.quantize_run(x.data(), n, got.data(), jump);
          EXPECT_EQ(got, want) << where();
          EXPECT_EQ(run.state(), one.state()) << where();
        }
        // The parts' starts found one after another, and a round of jumps at a time.
        for (detail::Level level : test::levels_here()) {
          for (std::size_t given : {std::size_t{1}, part.size()}) {
            pcm::Quantizer run(bits, dither, 5);
            std::fill(got.begin(), got.end(), -7);
            detail::quantize_run_at(level, run, x.data(), n, got.data(), std::span(part).first(given));
            EXPECT_EQ(got, want) << where() << ", level " << static_cast<int>(level) << ", " << given;
            EXPECT_EQ(run.state(), one.state()) << where() << ", level " << static_cast<int>(level);
          }
        }
      }
    }
  }
}

TEST(Quantizer, SeedsAndDither) {
  EXPECT_EQ(pcm::Quantizer(16, true, 0).state(), 0xD1B54A32D192ED03ULL ^ 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(pcm::Quantizer(16, true, 0xF98BF33101A7AB06ULL).state(), 1u);
  auto a = pcm::Quantizer::per_channel(16, true, 3);
  auto b = pcm::Quantizer::per_channel(16, true, 3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_NE(a[0].state(), a[1].state());
  bool moved = false;
  for (int i = 0; i < 1000; ++i) {
    const int x = a[0].quantize(0.0f);
    EXPECT_EQ(x, b[0].quantize(0.0f));
    EXPECT_GE(x, -1);
    EXPECT_LE(x, 1);
    moved = moved || x != 0;
  }
  EXPECT_TRUE(moved);
  // Without dither the state never changes.
  pcm::Quantizer plain(16, false, 5);
  const auto s = plain.state();
  plain.quantize(0.3f);
  EXPECT_EQ(plain.state(), s);
}

TEST(Quantizer, DitherDrawsFollowTheGenerator) {
  // The first dithered value of channel 0 from a reference computation of the xorshift64* steps.
  std::uint64_t s = 0xD1B54A32D192ED03ULL ^ 0x9E3779B97F4A7C15ULL;
  const double r1 = dither_draw(s);
  const double r2 = dither_draw(s);
  const double v = 0.3 * 32768.0;
  (void)v;
  const double x = static_cast<double>(0.3f) * 32768.0 + (r1 - r2);
  pcm::Quantizer q(16, true, 0);
  EXPECT_EQ(q.quantize(0.3f), static_cast<int>(std::round(x)));
  EXPECT_EQ(q.state(), s);
}

TEST(ValidateBuffer, Errors) {
  EXPECT_EQ(pcm::validate_buffer(AudioBuffer{{}, 48000}).error().message(),
            "audio encode failed: buffer has no channels");
  EXPECT_EQ(pcm::validate_buffer(AudioBuffer{{{}}, 0}).error().detail(), "sample rate is 0");
  AudioBuffer many;
  many.sample_rate = 0;
  many.channels.resize(65536);
  EXPECT_EQ(pcm::validate_buffer(many).error().detail(), "too many channels");
  EXPECT_TRUE(pcm::validate_buffer(AudioBuffer{{{0.0f}}, 1}).has_value());
}

TEST(ClampFloat, Rule) {
  EXPECT_EQ(pcm::clamp_float(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(pcm::clamp_float(2.0f), 1.0f);
  EXPECT_EQ(pcm::clamp_float(-std::numeric_limits<float>::infinity()), -1.0f);
  EXPECT_EQ(pcm::clamp_float(0.25f), 0.25f);
}

TEST(FiniteFloat, Rule) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                           {inf, 0.0f},
                                           {-inf, 0.0f},
                                           {2.0f, 2.0f},
                                           {-1e30f, -1e30f},
                                           {0.25f, 0.25f}};
  for (auto [in, want] : cases) EXPECT_EQ(pcm::finite_float(in), want) << in;
}

}  // namespace
}  // namespace halvorin::audio_io
