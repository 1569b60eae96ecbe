#pragma once
// Program loudness after ITU-R BS.1770: K-weighting, 400 ms gating blocks every 100 ms, absolute gate at
// -70 LUFS, relative gate 10 LU below, and a 4x oversampled true peak. Fixed-size state, so any length of
// audio costs no memory; audio may be fed in any number of calls with the same result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <halvorin/dsp/biquad.hpp>
#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::meter {

class LoudnessMeter {
 public:
  // Bins of 0.05 LU from -70 LUFS up to the loudest a float signal can be: a K-weighted sample is a finite
  // float, so a block's power is at most 64 channels x FLT_MAX^2 (about +788 LUFS). A hot mix kept in float
  // is then gated like any other instead of piling into one top bin the relative gate can throw away.
  static constexpr std::size_t BINS = 17200;  // -70..+790 LUFS
  static constexpr std::size_t RING = 30;     // the last 3 s of 100 ms blocks
  static constexpr std::size_t HISTORY = 12;

  // Channels capped at 64, 0 taken as 1; six channels are weighted as 5.1 (L R C LFE Ls Rs).
  LoudnessMeter(float sample_rate, std::size_t channels);

  // Measures frames_in(frames) frames of the first min(buffers, channels) buffers. The measuring needs
  // memory of its own; without it, std::bad_alloc is thrown.
  void process(Buffers buffers, std::size_t frames);
  void process(const std::vector<std::vector<float>>& channels, std::size_t frames);
  // `frames` frames from each pointer, one pointer a channel.
  void process(std::span<const float* const> channels, std::size_t frames);
  // The two halves of `process`, for a caller that spreads the work itself. `process_loudness` measures
  // the loudness alone (`true_peak` stays). `stretch_peak` is the true peak of x[0, n) given the
  // HISTORY - 1 samples before it, oldest first (zeros before the audio's start): the largest of the
  // stretches of a signal cut anywhere is its `true_peak`, to the bit. With `sample_peak` it also gives,
  // from the same pass, the largest finite magnitude among x[0, n) (0 for none).
  void process_loudness(std::span<const float* const> channels, std::size_t frames);
  float stretch_peak(std::span<const float, HISTORY - 1> before, const float* x, std::size_t n,
                     float* sample_peak = nullptr) const noexcept;

  // Gated integrated loudness in LUFS; -144 when no gating block passes the gates.
  float integrated_lufs() const noexcept;

  float sample_rate() const noexcept { return sample_rate_; }
  std::size_t channels() const noexcept { return weights_.size(); }

  float true_peak = 0.0f;         // linear
  float momentary_max = -144.0f;  // LUFS

 private:
  void run(std::span<const float* const> data, std::size_t frames);
  void weigh(std::span<const float* const> data, std::size_t frames);
  void peak(std::span<const float* const> data, std::size_t frames);
  void end_block() noexcept;

  std::vector<float> weights_;
  std::vector<std::array<Biquad, 2>> filters_;  // the shelf, then the high-pass
  std::vector<double> block_energy_;
  std::vector<std::uint64_t> hist_count_;  // up to BINS entries: the bins above the last hold none
  std::vector<double> hist_power_;
  std::vector<std::array<float, HISTORY>> peak_history_;
  std::uint64_t block_len_ = 1;
  std::uint64_t block_pos_ = 0;
  std::array<double, RING> ring_{};
  std::uint64_t ring_pos_ = 0;
  std::uint64_t ring_filled_ = 0;
  std::array<std::array<float, HISTORY>, 4> taps_{};
  float sample_rate_ = 48000.0f;
};

}  // namespace halvorin::dsp::meter
