#include "direct.hpp"

#include <halvorin/audio_io/pcm_lanes.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/platform/cpu.hpp>
#include <halvorin/platform/per_thread.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <utility>

#include "source_windows.hpp"
#include "strip_levels.hpp"

namespace halvorin::mix::detail {

namespace {

using model::track::Track;
using model::track::TrackKind;

std::atomic<std::uint64_t> g_direct_blocks{0};
std::atomic<std::uint64_t> g_in_place_frames{0};
// This worker's count of them not yet added to the total, which `count_direct_blocks` adds once a task.
thread_local std::uint64_t t_in_place_frames = 0;

// One clip's part of the block: samples [p, q) of the block play source frames from `first` on, each
// multiplied by `gain`.
struct Piece {
  std::size_t p = 0;
  std::size_t q = 0;
  const model::source::SourceAudio* audio = nullptr;
  std::uint64_t first = 0;
  float gain = 1.0f;
};

// The source's samples of a piece as planar floats: straight from memory, or converted from the file's
// stored bytes into this worker's lanes.
struct Lanes {
  std::vector<std::vector<float>> store;
  std::array<float*, kMaxChannels> out{};
};

// A worker's lanes and pieces, made through PerThread: a worker's first block under a memory cap must not
// end the process. `t_lanes` points at the lanes of the worker summing a strip (a plain pointer: the C
// library notes no destructor for it).
struct Worker {
  Lanes lanes;
  std::vector<Piece> pieces;
};
platform::PerThread<Worker>& workers() {
  static auto& each = *new platform::PerThread<Worker>();
  return each;
}
thread_local Lanes* t_lanes = nullptr;

bool finite_matrix(const ChannelMatrix& m, std::size_t sources, std::size_t destinations) noexcept {
  for (std::size_t s = 0; s < std::min(sources, kMaxChannels); ++s)
    for (std::size_t d = 0; d < std::min(destinations, kMaxChannels); ++d)
      if (!std::isfinite(m[s][d])) return false;
  return true;
}

// The pieces the track's clips play in the block, in order; false where the strip's own processing is
// needed: a clip stretched, with effects, with a gain that changes, reaching outside its source, or
// layered over another in the block.
bool collect_pieces(const model::session::Session& session, const Track& track, std::int64_t start,
                    std::size_t frames, std::vector<Piece>& pieces, StripMemo& memo) {
  pieces.clear();
  const auto* playlist = track.active();
  if (playlist == nullptr) return true;
  const std::int64_t end = base::sat_add(start, static_cast<std::int64_t>(frames));
  for (const auto& clip : playlist->clips.get()) {
    const auto* audio = clip.content.audio();
    if (clip.muted || audio == nullptr) continue;
    const std::int64_t from = std::max(clip.start, start);
    const std::int64_t to = std::min(end, base::sat_add(clip.start, clip.length));
    if (from >= to) continue;
    if (model::clip::is_stretched(clip.stretch) || has_clip_fx(session, clip.id)) return false;
    if (memo.audio == nullptr || memo.source != audio->source) {
      memo.source = audio->source;
      memo.audio = session.pool.get(audio->source).get();  // the session's pool keeps it
      if (memo.audio == nullptr) continue;                 // plays silence
    }
    const auto* src = memo.audio;
    if (src->channel_count() == 0) continue;  // plays silence
    const std::int64_t off0 = from - clip.start;
    const std::int64_t off1 = to - 1 - clip.start;
    const auto gain = clip_gain_over(clip, off0, off1);
    if (!gain) return false;
    const std::int64_t first = base::sat_add(off0, audio->offset);
    const auto n = static_cast<std::uint64_t>(to - from);
    if (first < 0) return false;
    const auto* memory = src->in_memory();
    for (std::size_t c = 0; c < src->channel_count(); ++c) {
      const std::uint64_t size = memory ? memory->channels[c].size() : src->frames();
      if (static_cast<std::uint64_t>(first) + n > size) return false;
    }
    const Piece piece{static_cast<std::size_t>(from - start), static_cast<std::size_t>(to - start), src,
                      static_cast<std::uint64_t>(first), *gain};
    if (!pieces.empty() && pieces.back().q > piece.p) return false;  // layered: the clips add first
    pieces.push_back(piece);
  }
  return true;
}

// The piece's source frames as planar floats, one pointer per source channel; false when they cannot be
// read (the failure is counted on the audio).
bool piece_lanes(const Piece& piece, std::size_t ahead, std::size_t max_block) {
  const auto& audio = *piece.audio;
  const std::size_t channels = audio.channel_count();
  const std::size_t n = piece.q - piece.p;
  if (const auto* memory = audio.in_memory()) {
    for (std::size_t c = 0; c < channels; ++c)
      t_lanes->out[c] = const_cast<float*>(memory->channels[c].data() + piece.first);
    return true;
  }
  auto& store = t_lanes->store;
  if (store.size() < channels) store.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    if (store[c].size() < max_block) store[c].resize(max_block);
    t_lanes->out[c] = store[c].data();
  }
  return read_stored_frames(audio, piece.first, n, std::max<std::size_t>(ahead, n), t_lanes->out.data());
}

enum class Fader : std::uint8_t { Unity, Level, Ramp };

// What the matrix adds into each destination: which channel of the source each term takes (a strip of more
// channels than its source repeats the source's), and by what, in the order the matrix adds them. Only the
// first `count[d]` terms of each of the first `destinations` are set: the rest is never read, and is left
// as it was rather than cleared for every piece of every block.
struct Terms {
  std::array<std::array<std::uint8_t, kMaxChannels>, kMaxChannels> from;
  std::array<std::array<float, kMaxChannels>, kMaxChannels> coef;
  std::array<std::size_t, kMaxChannels> count;
  std::size_t destinations = 0;
  // The sums hold nothing yet over the piece's frames (the strip is the first summed there): they are
  // written rather than added to, each sample the very 0 + x that adding to silence gives.
  bool fresh = false;
};

// Silence into frames [p, q) of every channel of the sums.
void clear(std::span<float* const> out, std::size_t p, std::size_t q) noexcept {
  for (float* ch : out) std::fill(ch + p, ch + q, 0.0f);
}

Terms terms_of(std::size_t channels, std::size_t source_channels, std::size_t destinations,
               const ChannelMatrix& m) noexcept {
  Terms t;
  const std::size_t ns = std::min(channels, kMaxChannels);
  t.destinations = std::min(destinations, kMaxChannels);
  for (std::size_t d = 0; d < t.destinations; ++d) {
    t.count[d] = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      if (m[s][d] != 0.0f) {
        t.from[d][t.count[d]] = static_cast<std::uint8_t>(s % source_channels);
        t.coef[d][t.count[d]++] = m[s][d];
      }
    }
  }
  return t;
}

// The strip's samples of a piece into the sums, each through the very operations the strip's processing
// and the matrix give it, in their order: written into silence (0 + x), the clip's gain, the trim, the
// fader (its level, or its ramp across the block), then each destination's terms as the matrix adds them
// (its overall gain is 1 here, which changes no sample).
template <bool Trimmed, Fader F>
[[gnu::always_inline]] inline void add_piece(const Piece& piece, std::size_t frames,
                                             const StripLevels& levels, std::span<float* const> out,
                                             const Terms& terms) noexcept {
  const std::size_t n = piece.q - piece.p;
  const float g = piece.gain, trim = levels.trim, g0 = levels.g0, g1 = levels.g1;
  const float span = static_cast<float>(frames > 1 ? frames - 1 : 1);
  const std::size_t p = piece.p;
  auto strip = [&](const float* __restrict in, std::size_t j) {
    float t = 0.0f + in[j] * g;
    if constexpr (Trimmed) t *= trim;
    if constexpr (F == Fader::Level) t *= g0;
    if constexpr (F == Fader::Ramp) t *= g0 + (static_cast<float>(p + j) / span) * (g1 - g0);
    return t;
  };
  for (std::size_t d = 0; d < terms.destinations; ++d) {
    const std::size_t count = terms.count[d];
    if (count == 0) continue;
    const auto& from = terms.from[d];
    const auto& coef = terms.coef[d];
    float* __restrict o = out[d] + p;
    if (count == 1) {
      const float* __restrict a = t_lanes->out[from[0]];
      const float ma = coef[0];
      for (std::size_t j = 0; j < n; ++j) o[j] += strip(a, j) * ma;
    } else if (count == 2) {
      const float* __restrict a = t_lanes->out[from[0]];
      const float* __restrict b = t_lanes->out[from[1]];
      const float ma = coef[0], mb = coef[1];
      for (std::size_t j = 0; j < n; ++j) o[j] += strip(a, j) * ma + strip(b, j) * mb;
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        float acc = strip(t_lanes->out[from[0]], j) * coef[0];
        for (std::size_t k = 1; k < count; ++k) acc = acc + strip(t_lanes->out[from[k]], j) * coef[k];
        o[j] += acc;
      }
    }
  }
}

template <bool Trimmed>
[[gnu::always_inline]] inline void add_piece_at(const Piece& piece, std::size_t frames,
                                                const StripLevels& levels, std::span<float* const> out,
                                                const Terms& terms) noexcept {
  // As the strip scales: one sample by the first level; a level that holds, unless it is unity; else
  // the ramp.
  if (frames == 1 || levels.g0 == levels.g1) {
    if (levels.g0 == 1.0f) return add_piece<Trimmed, Fader::Unity>(piece, frames, levels, out, terms);
    return add_piece<Trimmed, Fader::Level>(piece, frames, levels, out, terms);
  }
  add_piece<Trimmed, Fader::Ramp>(piece, frames, levels, out, terms);
}

// The loops above, built for processors with AVX-512, with AVX2 and with neither: each runs sixteen, eight
// or four samples wide, with the same operations on each sample (nothing is fused into one rounding).
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void add_piece_trimmed(
    const Piece& piece, std::size_t frames, const StripLevels& levels, std::span<float* const> out,
    const Terms& terms) noexcept {
  add_piece_at<true>(piece, frames, levels, out, terms);
}

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void add_piece_plain(
    const Piece& piece, std::size_t frames, const StripLevels& levels, std::span<float* const> out,
    const Terms& terms) noexcept {
  add_piece_at<false>(piece, frames, levels, out, terms);
}

// A piece read into the lanes, then added.
bool add_read_piece(const Piece& piece, std::size_t ahead, std::size_t frames, const StripLevels& levels,
                    std::span<float* const> out, const Terms& terms) {
  if (terms.fresh) clear(out, piece.p, piece.q);
  if (!piece_lanes(piece, ahead, frames)) return false;
  if (levels.trimmed) {
    add_piece_trimmed(piece, frames, levels, out, terms);
  } else {
    add_piece_plain(piece, frames, levels, out, terms);
  }
  return true;
}

// How the stored samples of a piece reach the sums, as template arguments of the loop that adds them.
struct StoredForm {
  bool trimmed;
  Fader fader;
  bool stereo;    // two channels in the file, else one
  bool straight;  // each destination d takes one term, of the file's channel d (or its only one)
  bool gained;    // the clip's gain is not 1; at 1 the strip's first step, 0 + x * 1, gives x itself, as a
                  // decoded integer sample is never -0 (a float one may be: floats always take the step)
  bool floats;    // 32-bit floats, else 24-bit integers
  bool ones;      // straight, the clip's gain and every term's coefficient 1: multiplying by them, which
                  // gives each sample as it is, is left out (a float still takes the step 0 + x)
};

// `add_piece` for source samples decoded from their stored bytes in vector registers, eight frames at a
// time, rather than parted into lanes first: the same operations on each sample, in the same order. Into one
// or two destinations of at most two terms each (`decoded_in_place`); which channel a term takes is a blend
// where the destinations do not simply take the file's channels in order, so the samples stay in registers.
template <StoredForm S>
__attribute__((target("avx2"))) void add_stored_wide(const std::uint8_t* bytes, std::size_t groups,
                                                     const Piece& piece, std::size_t frames,
                                                     const StripLevels& levels, std::span<float* const> out,
                                                     const Terms& terms) noexcept {
  const __m256 g = _mm256_set1_ps(piece.gain), trim = _mm256_set1_ps(levels.trim);
  const __m256 g0 = _mm256_set1_ps(levels.g0), slope = _mm256_set1_ps(levels.g1 - levels.g0);
  const __m256 span = _mm256_set1_ps(static_cast<float>(frames > 1 ? frames - 1 : 1));
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  constexpr std::size_t sc = S.stereo ? 2 : 1;
  const std::size_t nd = terms.destinations;
  __m256 coef[2][2] = {}, second[2][2] = {};
  std::size_t count[2] = {0, 0};
  for (std::size_t d = 0; d < nd; ++d) {
    count[d] = terms.count[d];
    for (std::size_t k = 0; k < count[d]; ++k) {
      coef[d][k] = _mm256_set1_ps(terms.coef[d][k]);
      second[d][k] = _mm256_castsi256_ps(_mm256_set1_epi32(terms.from[d][k] == 1 ? -1 : 0));
    }
  }
  float* const o0 = out[0] + piece.p;
  float* const o1 = nd > 1 ? out[1] + piece.p : nullptr;
  const bool fresh = terms.fresh;
  for (std::size_t i = 0; i < groups; ++i, bytes += (S.floats ? 32 : 24) * sc) {
    __m256 t[2];
    if constexpr (S.floats && S.stereo) {
      audio_io::pcm::float_stereo_eight(bytes, t[0], t[1]);
    } else if constexpr (S.floats) {
      t[0] = audio_io::pcm::float_eight(bytes);
    } else if constexpr (S.stereo) {
      audio_io::pcm::int24_stereo_eight(bytes, t[0], t[1]);
    } else {
      t[0] = audio_io::pcm::int24_eight(bytes);
    }
    for (std::size_t c = 0; c < sc; ++c) {
      __m256 v = t[c];
      if constexpr (S.gained) v = _mm256_add_ps(_mm256_setzero_ps(), S.ones ? v : _mm256_mul_ps(v, g));
      if constexpr (S.trimmed) v = _mm256_mul_ps(v, trim);
      if constexpr (S.fader == Fader::Level) v = _mm256_mul_ps(v, g0);
      if constexpr (S.fader == Fader::Ramp) {
        // The frames' places in the block are below 2^24: as floats they are exact, as the strip's are.
        const __m256 place =
            _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(piece.p + 8 * i)), steps));
        v = _mm256_mul_ps(v, _mm256_add_ps(g0, _mm256_mul_ps(_mm256_div_ps(place, span), slope)));
      }
      t[c] = v;
    }
    if constexpr (!S.stereo) t[1] = t[0];
    if constexpr (S.straight) {
      const __m256 a = S.ones ? t[0] : _mm256_mul_ps(t[0], coef[0][0]);
      _mm256_storeu_ps(o0 + 8 * i,
                       _mm256_add_ps((fresh ? _mm256_setzero_ps() : _mm256_loadu_ps(o0 + 8 * i)), a));
      if (o1 != nullptr) {
        const __m256 b = S.ones ? t[1] : _mm256_mul_ps(t[1], coef[1][0]);
        _mm256_storeu_ps(o1 + 8 * i,
                         _mm256_add_ps((fresh ? _mm256_setzero_ps() : _mm256_loadu_ps(o1 + 8 * i)), b));
      }
    } else {
      for (std::size_t d = 0; d < nd; ++d) {
        if (count[d] == 0) {
          if (fresh) _mm256_storeu_ps((d == 0 ? o0 : o1) + 8 * i, _mm256_setzero_ps());
          continue;
        }
        __m256 acc = _mm256_mul_ps(_mm256_blendv_ps(t[0], t[1], second[d][0]), coef[d][0]);
        if (count[d] == 2)
          acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_blendv_ps(t[0], t[1], second[d][1]), coef[d][1]));
        float* o = (d == 0 ? o0 : o1) + 8 * i;
        _mm256_storeu_ps(o, _mm256_add_ps((fresh ? _mm256_setzero_ps() : _mm256_loadu_ps(o)), acc));
      }
    }
  }
}

// The loop for the piece's form, chosen from every form there is.
template <StoredForm S, int Step = 0>
void add_stored_as(const StoredForm& form, const std::uint8_t* bytes, std::size_t groups, const Piece& piece,
                   std::size_t frames, const StripLevels& levels, std::span<float* const> out,
                   const Terms& terms) noexcept {
  auto with = [&]<StoredForm Next>() {
    add_stored_as<Next, Step + 1>(form, bytes, groups, piece, frames, levels, out, terms);
  };
  if constexpr (Step == 0) {
    form.trimmed ? with.template
                   operator()<StoredForm{true, S.fader, S.stereo, S.straight, S.gained, S.floats, S.ones}>()
                 : with.template
                   operator()<StoredForm{false, S.fader, S.stereo, S.straight, S.gained, S.floats, S.ones}>();
  } else if constexpr (Step == 1) {
    switch (form.fader) {
      case Fader::Unity:
        return with.template
        operator()<StoredForm{S.trimmed, Fader::Unity, S.stereo, S.straight, S.gained, S.floats, S.ones}>();
      case Fader::Level:
        return with.template
        operator()<StoredForm{S.trimmed, Fader::Level, S.stereo, S.straight, S.gained, S.floats, S.ones}>();
      case Fader::Ramp:
        return with.template
        operator()<StoredForm{S.trimmed, Fader::Ramp, S.stereo, S.straight, S.gained, S.floats, S.ones}>();
    }
  } else if constexpr (Step == 2) {
    form.stereo ? with.template
                  operator()<StoredForm{S.trimmed, S.fader, true, S.straight, S.gained, S.floats, S.ones}>()
                : with.template
                  operator()<StoredForm{S.trimmed, S.fader, false, S.straight, S.gained, S.floats, S.ones}>();
  } else if constexpr (Step == 3) {
    // Only a straight form can be one of ones.
    if (!form.straight)
      return with
          .template operator()<StoredForm{S.trimmed, S.fader, S.stereo, false, S.gained, S.floats, false}>();
    form.ones
        ? with.template operator()<StoredForm{S.trimmed, S.fader, S.stereo, true, S.gained, S.floats, true}>()
        : with.template
          operator()<StoredForm{S.trimmed, S.fader, S.stereo, true, S.gained, S.floats, false}>();
  } else if constexpr (Step == 4) {
    form.gained ? with.template
                  operator()<StoredForm{S.trimmed, S.fader, S.stereo, S.straight, true, S.floats, S.ones}>()
                : with.template
                  operator()<StoredForm{S.trimmed, S.fader, S.stereo, S.straight, false, S.floats, S.ones}>();
  } else if constexpr (Step == 5) {
    form.floats ? with.template
                  operator()<StoredForm{S.trimmed, S.fader, S.stereo, S.straight, S.gained, true, S.ones}>()
                : with.template
                  operator()<StoredForm{S.trimmed, S.fader, S.stereo, S.straight, S.gained, false, S.ones}>();
  } else {
    add_stored_wide<S>(bytes, groups, piece, frames, levels, out, terms);
  }
}

// Whether the piece's samples can be decoded where they are added: little-endian signed 24-bit samples
// (the usual recording) or 32-bit floats (the copies a save keeps) of one or two channels left in their
// file, into a mono or stereo mix (at most two terms a destination), on a processor with AVX2.
bool decoded_in_place(const Piece& piece, std::size_t frames, const Terms& terms) noexcept {
  const auto* coding = piece.audio->stored_coding();
  if (coding == nullptr || coding->big_endian || coding->unsigned_8bit ||
      coding->bytes_per_sample != (coding->is_float ? 4 : 3) || piece.audio->channel_count() > 2 ||
      frames >= (std::size_t{1} << 24) || terms.destinations > 2 || !platform::has_avx2())
    return false;
  return std::all_of(terms.count.begin(),
                     terms.count.begin() + static_cast<std::ptrdiff_t>(terms.destinations),
                     [](std::size_t c) { return c <= 2; });
}

// A piece of such samples added straight from the window of stored bytes, eight frames at a time; frames
// whose decode would read past the window's bytes, and the last few, through the lanes. False when the
// read failed. Counted in `in_place_frames`.
bool add_stored_piece(const Piece& piece, std::size_t ahead, std::size_t frames, const StripLevels& levels,
                      std::span<float* const> out, const Terms& terms) {
  const std::size_t n = piece.q - piece.p;
  const auto bytes = read_stored_bytes(*piece.audio, piece.first, n, std::max(ahead, n));
  if (!bytes) {
    if (terms.fresh) clear(out, piece.p, piece.q);
    return false;
  }
  const std::size_t sc = piece.audio->channel_count();
  const bool floats = piece.audio->stored_coding()->is_float;
  // A group of eight 24-bit frames reads four bytes past its last sample.
  const std::size_t room = floats               ? bytes->size() / (4 * sc)
                           : bytes->size() >= 4 ? (bytes->size() - 4) / (3 * sc)
                                                : 0;
  const std::size_t groups = std::min(n, room) / 8;
  t_in_place_frames += 8 * groups;
  if (groups > 0) {
    // As the strip scales: one sample by the first level; a level that holds, unless it is unity; else
    // the ramp.
    const Fader fader = frames == 1 || levels.g0 == levels.g1
                            ? (levels.g0 == 1.0f ? Fader::Unity : Fader::Level)
                            : Fader::Ramp;
    bool straight = true;
    bool ones = piece.gain == 1.0f;
    for (std::size_t d = 0; d < terms.destinations; ++d) {
      straight = straight && terms.count[d] == 1 && terms.from[d][0] == (sc == 1 ? 0 : d);
      ones = ones && straight && terms.coef[d][0] == 1.0f;
    }
    const StoredForm form{levels.trimmed, fader,           sc == 2, straight, floats || piece.gain != 1.0f,
                          floats,         straight && ones};
    add_stored_as<StoredForm{}>(form, bytes->data(), groups, piece, frames, levels, out, terms);
  }
  if (8 * groups == n) return true;
  Piece rest = piece;
  rest.p += 8 * groups;
  rest.first += 8 * groups;
  return add_read_piece(rest, ahead - 8 * groups, frames, levels, out, terms);
}

}  // namespace

StripMemo strip_memo(const model::session::Session& session, const Track& track, bool any_solo) {
  StripMemo memo;
  if (track.automation.empty() && !track.mixer.vca)
    memo.levels = strip_levels(session, track, 0, 1, any_solo);
  return memo;
}

bool sum_strip_direct(const model::session::Session& session, const Track& track, std::size_t channels,
                      std::int64_t start, std::size_t frames, std::size_t ahead, bool any_solo,
                      std::span<float* const> out, const ChannelMatrix& m, StripMemo& memo, bool fresh) {
  if (track.kind != TrackKind::Audio) return false;
  // Sources of more channels than the renderer carries keep to the strip's own path.
  if (channels == 0 || channels > kMaxChannels || !finite_matrix(m, channels, out.size())) return false;
  const StripLevels levels =
      memo.levels ? *memo.levels : strip_levels(session, track, start, frames, any_solo);
  if (!std::isfinite(levels.trim) || !std::isfinite(levels.g0) || !std::isfinite(levels.g1)) return false;
  Worker& worker = workers().local();
  t_lanes = &worker.lanes;
  auto& pieces = worker.pieces;
  if (!collect_pieces(session, track, start, frames, pieces, memo)) return false;
  for (const Piece& piece : pieces)
    if (piece.audio->channel_count() > kMaxChannels) return false;
  // Where no clip plays the strip adds zeros to the sums, which leaves them as they are: skipped (into
  // fresh sums, silence written). A failed read adds nothing; the render reports it.
  if (fresh) {
    std::size_t from = 0;
    for (const Piece& piece : pieces) {
      clear(out, from, piece.p);
      from = piece.q;
    }
    clear(out, from, frames);
  }
  for (const Piece& piece : pieces) {
    Terms terms = terms_of(channels, piece.audio->channel_count(), out.size(), m);
    terms.fresh = fresh;
    if (decoded_in_place(piece, frames, terms)) {
      add_stored_piece(piece, ahead - piece.p, frames, levels, out, terms);
    } else {
      add_read_piece(piece, ahead - piece.p, frames, levels, out, terms);
    }
  }
  return true;
}

void count_direct_blocks(std::uint64_t n) noexcept {
  if (n != 0) g_direct_blocks.fetch_add(n, std::memory_order_relaxed);
  if (t_in_place_frames != 0)
    g_in_place_frames.fetch_add(std::exchange(t_in_place_frames, 0), std::memory_order_relaxed);
}

std::uint64_t direct_blocks() noexcept {
  return g_direct_blocks.load(std::memory_order_relaxed);
}

std::uint64_t in_place_frames() noexcept {
  return g_in_place_frames.load(std::memory_order_relaxed);
}

}  // namespace halvorin::mix::detail
