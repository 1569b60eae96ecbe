#pragma once
// Onset detection by spectral flux with an adaptive threshold.

#include <cstdint>
#include <memory>
#include <vector>

#include <halvorin/dsp/offline.hpp>

namespace halvorin::dsp::offline {

// Onset positions in frames from the input's start, strictly increasing. Sensitivity 0..1 (NaN: 0.5);
// higher finds more onsets.
std::vector<std::uint64_t> detect_transients(const Channels& channels, float sample_rate, float sensitivity);
std::vector<std::uint64_t> detect_transients(Channels&& channels, float sample_rate, float sensitivity);

// The same onsets found a stretch of frames at a time, so that neither a long render nor its mono mix need
// be held whole: the stretches are fed in order, then `finish` gives the onsets of all the frames fed.
class TransientScan {
 public:
  TransientScan(float sample_rate, float sensitivity);
  ~TransientScan();
  TransientScan(const TransientScan&) = delete;
  TransientScan& operator=(const TransientScan&) = delete;
  // The next `frames` frames; a channel shorter than that is silent past its end.
  void feed(const Channels& channels, std::size_t frames);
  std::vector<std::uint64_t> finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvorin::dsp::offline
