// Memory running out on the helper threads of the resampler and of the FLAC encoder: the failure comes
// back to the caller, which turns it into an error, instead of ending the process from the helper.

#include <halvorin/audio_io/flac.hpp>
#include <halvorin/dsp/offline.hpp>

#include <halvorin/test_support/replaced_allocator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {
// Allocations fail on every thread but the test's own while `fail_helpers` is set: memory running out
// where a library's helper threads happen to ask for it.
std::atomic<bool> fail_helpers{false};
std::atomic<std::thread::id> test_thread{};

struct HelpersFail {
  HelpersFail() {
    test_thread = std::this_thread::get_id();
    fail_helpers = true;
  }
  ~HelpersFail() { fail_helpers = false; }
};
}  // namespace

void* halvorin::test_support::allocate(std::size_t n) {
  if (fail_helpers.load(std::memory_order_relaxed) && std::this_thread::get_id() != test_thread.load())
    throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

namespace halvorin::dsp::offline {
namespace {

std::vector<float> tone(std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return out;
}

TEST(HelperThreads, AnAllocationFailureReachesTheCallerAndTheWorkCanBeDoneAgain) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no helper threads";
  const Channels input{tone(48000 * 4), tone(48000 * 4)};
  const audio_io::AudioBuffer buffer{input, 48000};
  {
    HelpersFail failing;
    // A rate with no short period: the work is split into pieces that helpers take.
    EXPECT_THROW((void)resample(input, 48000, 44101), std::bad_alloc);
    EXPECT_THROW((void)audio_io::flac::encode(buffer, audio_io::BitDepth::Int24, false), std::bad_alloc);
  }
  const auto resampled = resample(input, 48000, 44101);
  ASSERT_EQ(resampled.size(), 2u);
  EXPECT_EQ(resampled[0].size(), resampled_frames(48000 * 4, 48000, 44101));
  EXPECT_TRUE(audio_io::flac::encode(buffer, audio_io::BitDepth::Int24, false));
}

}  // namespace
}  // namespace halvorin::dsp::offline
