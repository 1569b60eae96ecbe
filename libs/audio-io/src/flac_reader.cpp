#include "flac_reader.hpp"

#include "flac_crc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace halvorin::audio_io::decoder {
namespace {

using detail::crc16;
using detail::crc8;

struct StreamInfo {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  std::uint64_t total = 0;
  std::size_t frames_at = 0;  // first byte after the metadata
};

// Reads bits most significant first through a 64-bit cache filled eight bytes at a time: every FLAC file
// is read here, so the residual loop must not pay a byte loop per bit field. Reading past the end sets
// `ok` to false and gives zeros.
class Bits {
 public:
  Bits(Bytes b, std::size_t byte_pos) : b_(b), next_(std::min(byte_pos, b.size())) {}
  std::uint64_t read(std::uint32_t n) {
    if (n == 0) return 0;
    if (n > 32) {
      const std::uint64_t high = read(n - 32);
      return (high << 32) | read(32);
    }
    if (have_ < n) refill();
    if (have_ < n) return exhausted();
    const std::uint64_t v = cache_ >> (64 - n);
    take(n);
    return v;
  }
  std::int64_t read_signed(std::uint32_t n) {
    if (n == 0) return 0;
    const std::uint64_t v = read(n);
    const std::uint64_t sign = std::uint64_t{1} << (n - 1);
    return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
  }
  // Zero bits up to a one bit; gives up (not ok) past `limit` zeros.
  std::uint64_t unary(std::uint64_t limit) {
    std::uint64_t q = 0;
    for (;;) {
      // Bits below the valid ones are always zero, so a set bit found is a valid one.
      if (cache_ != 0) {
        const auto z = static_cast<std::uint32_t>(std::countl_zero(cache_));
        q += z;
        take(z + 1);
        break;
      }
      q += have_;
      cache_ = 0;
      have_ = 0;
      if (q > limit) {
        ok = false;
        return 0;
      }
      refill();
      if (have_ == 0) return exhausted();
    }
    if (q > limit) ok = false;
    return q;
  }
  void align() { take(have_ & 7); }
  std::size_t byte_pos() const { return next_ - (have_ + 7) / 8; }
  bool ok = true;

 private:
  void take(std::uint32_t n) {
    cache_ = n >= 64 ? 0 : cache_ << n;
    have_ -= n;
  }
  std::uint64_t exhausted() {
    ok = false;
    next_ = b_.size();
    cache_ = 0;
    have_ = 0;
    return 0;
  }
  void refill() {
    if (have_ > 56) return;
    if (next_ + 8 <= b_.size()) {
      std::uint64_t w;
      std::memcpy(&w, b_.data() + next_, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      const std::uint32_t bytes = (64 - have_) / 8;
      const std::uint32_t after = have_ + bytes * 8;
      const std::uint64_t keep = after == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> after);
      cache_ = (cache_ | (w >> have_)) & keep;
      have_ = after;
      next_ += bytes;
      return;
    }
    while (have_ <= 56 && next_ < b_.size()) {
      cache_ |= std::uint64_t{b_[next_++]} << (56 - have_);
      have_ += 8;
    }
  }

  Bytes b_;
  std::size_t next_;
  std::uint64_t cache_ = 0;  // the next `have_` bits, left-aligned
  std::uint32_t have_ = 0;
};

std::optional<StreamInfo> read_streaminfo(Bytes b) {
  if (b.size() < 8 + 34 || std::memcmp(b.data(), "fLaC", 4) != 0 || (b[4] & 0x7F) != 0) return std::nullopt;
  Bits r(b, 8);
  StreamInfo si;
  r.read(16);
  r.read(16);
  r.read(24);
  r.read(24);
  si.sample_rate = static_cast<std::uint32_t>(r.read(20));
  si.channels = static_cast<std::uint32_t>(r.read(3)) + 1;
  si.bits = static_cast<std::uint32_t>(r.read(5)) + 1;
  si.total = r.read(36);
  // Skip every metadata block up to the last one.
  std::size_t at = 4;
  for (;;) {
    if (at + 4 > b.size()) return std::nullopt;
    const bool last = b[at] & 0x80;
    const std::size_t len = (std::size_t{b[at + 1]} << 16) | (std::size_t{b[at + 2]} << 8) | b[at + 3];
    at += 4;
    if (len > b.size() - at) return std::nullopt;
    at += len;
    if (last) break;
  }
  si.frames_at = at;
  return si;
}

LibError bad(std::string text) {
  return LibError{LibErrorKind::Decode, std::move(text)};
}

bool read_residual(Bits& r, std::uint32_t n, std::uint32_t order, std::int64_t* out) {
  const std::uint64_t method = r.read(2);
  if (method > 1) return false;
  const std::uint32_t param_bits = method == 0 ? 4 : 5;
  const std::uint64_t escape = method == 0 ? 15 : 31;
  const auto porder = static_cast<std::uint32_t>(r.read(4));
  const std::uint32_t psize = n >> porder;
  if ((psize << porder) != n || psize < order) return false;
  std::uint32_t at = 0;
  for (std::uint32_t j = 0; j < (1u << porder); ++j) {
    const std::uint32_t count = j == 0 ? psize - order : psize;
    const std::uint64_t k = r.read(param_bits);
    if (k == escape) {
      const auto raw = static_cast<std::uint32_t>(r.read(5));
      for (std::uint32_t i = 0; i < count; ++i) out[at++] = r.read_signed(raw);
    } else {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t q = r.unary(0xFFFFFFFF);
        const std::uint64_t u = (q << k) | r.read(static_cast<std::uint32_t>(k));
        out[at++] = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
      }
    }
    if (!r.ok) return false;
  }
  return true;
}

// One subframe of `n` samples of `bps` bits into `x`.
bool read_subframe(Bits& r, std::uint32_t n, std::uint32_t bps, std::int64_t* x,
                   std::vector<std::int64_t>& res) {
  if (r.read(1) != 0) return false;
  const auto type = static_cast<std::uint32_t>(r.read(6));
  std::uint32_t wasted = 0;
  if (r.read(1)) wasted = static_cast<std::uint32_t>(r.unary(64)) + 1;
  if (wasted >= bps) return false;
  bps -= wasted;
  const std::int64_t lo = -(std::int64_t{1} << (bps - 1));
  const std::int64_t hi = (std::int64_t{1} << (bps - 1)) - 1;
  auto in_range = [&](std::int64_t v) { return v >= lo && v <= hi; };

  if (type == 0) {
    const std::int64_t v = r.read_signed(bps);
    std::fill(x, x + n, v);
  } else if (type == 1) {
    for (std::uint32_t i = 0; i < n; ++i) x[i] = r.read_signed(bps);
  } else if (type >= 8 && type <= 12) {
    const std::uint32_t order = type - 8;
    if (order > n) return false;
    for (std::uint32_t i = 0; i < order; ++i) x[i] = r.read_signed(bps);
    res.resize(n);
    if (!read_residual(r, n, order, res.data())) return false;
    for (std::uint32_t i = order; i < n; ++i) {
      const std::int64_t e = res[i - order];
      std::int64_t p = 0;
      switch (order) {
        case 0:
          p = 0;
          break;
        case 1:
          p = x[i - 1];
          break;
        case 2:
          p = 2 * x[i - 1] - x[i - 2];
          break;
        case 3:
          p = 3 * x[i - 1] - 3 * x[i - 2] + x[i - 3];
          break;
        default:
          p = 4 * x[i - 1] - 6 * x[i - 2] + 4 * x[i - 3] - x[i - 4];
          break;
      }
      x[i] = p + e;
      if (!in_range(x[i])) return false;
    }
  } else if (type >= 32) {
    const std::uint32_t order = type - 31;
    if (order > n) return false;
    for (std::uint32_t i = 0; i < order; ++i) x[i] = r.read_signed(bps);
    const auto precision = static_cast<std::uint32_t>(r.read(4)) + 1;
    if (precision == 16) return false;
    const std::int64_t shift = r.read_signed(5);
    if (shift < 0) return false;
    std::array<std::int64_t, 32> coef{};
    for (std::uint32_t j = 0; j < order; ++j) coef[j] = r.read_signed(precision);
    res.resize(n);
    if (!read_residual(r, n, order, res.data())) return false;
    for (std::uint32_t i = order; i < n; ++i) {
      std::int64_t sum = 0;
      for (std::uint32_t j = 0; j < order; ++j) sum += coef[j] * x[i - 1 - j];
      const std::int64_t e = res[i - order];
      x[i] = (sum >> shift) + e;
      if (!in_range(x[i])) return false;
    }
  } else {
    return false;
  }
  if (!r.ok) return false;
  if (wasted)
    for (std::uint32_t i = 0; i < n; ++i)
      x[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(x[i]) << wasted);
  return true;
}

class NativeFlacDecoder final : public PacketDecoder {
 public:
  LibResult<Decoded> decode(const Packet& p) override {
    return *static_cast<LibResult<Decoded>*>(p.native.get());
  }
};

// Where a reader takes its stream's bytes: all of them in memory, or a window onto a file that moves along
// as the frames are read.
class StreamBytes {
 public:
  explicit StreamBytes(Bytes whole) : b_(whole), size_(whole.size()) {}
  StreamBytes(const platform::ReadFile& file, std::uint64_t at)
      : file_(file), at_(at), size_(file.size() > at ? file.size() - at : 0) {}

  // Bytes of the stream from `base()` on.
  Bytes window() const { return b_; }
  std::uint64_t base() const { return base_; }
  std::uint64_t size() const { return size_; }
  // True when the window reaches the stream's end.
  bool at_end() const { return base_ + b_.size() >= size_; }

  // Makes the window hold bytes [at, at + len) of the stream, as far as it goes; false on a read error.
  bool cover(std::uint64_t at, std::uint64_t len) {
    if (!file_) return true;
    const std::uint64_t end = std::min(size_, at + len);
    if (at >= base_ && end <= base_ + b_.size()) return true;
    const std::uint64_t n = std::max(end, std::min(size_, at + kWindow)) - std::min(at, size_);
    window_.resize(static_cast<std::size_t>(n));
    if (auto st = file_->read(at_ + at, window_); !st) {
      if (!failure_) failure_ = st.error().message;
      return false;
    }
    base_ = at;
    b_ = window_;
    return true;
  }

  // Several frames of the largest size the format lets a frame have, so that a window is refilled only
  // every few hundred frames.
  static constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;
  // What the first failed read of the file said.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
  Bytes b_;
  std::optional<platform::ReadFile> file_;
  std::uint64_t at_ = 0;  // where the stream starts in the file
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> window_;
};

class NativeFlacReader final : public FormatReader {
 public:
  NativeFlacReader(StreamBytes bytes, const StreamInfo& si)
      : s_(std::move(bytes)), si_(si), pos_(si.frames_at) {
    Track t;
    t.id = 0;
    t.codec = CodecKind::Flac;
    if (si.sample_rate > 0) t.sample_rate = si.sample_rate;
    t.channels = si.channels;
    if (si.total > 0) t.frames = si.total;
    t.bits_per_sample = si.bits;
    tracks_.push_back(t);
  }

  const std::vector<Track>& tracks() const override { return tracks_; }

  // FLAC is lossless and each frame carries its own checks: a frame that fails them (or is missing where
  // the previous one ended) is an error naming the sample where it begins, never a silently shorter
  // stream whose later audio moves earlier. Bytes after the last sample the stream states are not audio
  // (a tag, padding) and end it quietly.
  LibResult<Packet> next_packet() override {
    const bool all_read = si_.total > 0 && position_ >= si_.total;
    if (pos_ + 2 > s_.size()) {
      if (si_.total > 0 && !all_read)
        return damaged(fmt::format("the stream ends before its stated {} samples", si_.total));
      return std::unexpected(LibError{LibErrorKind::Io, "end of stream", true});
    }
    if (!s_.cover(pos_, 2)) return unreadable();
    if (!is_sync(pos_)) {
      if (all_read) return std::unexpected(LibError{LibErrorKind::Io, "end of stream", true});
      if (si_.total > 0) return damaged("no frame header where the frame should begin");
      // A stream that states no length may hold other bytes between frames; the next frame is searched.
      for (;;) {
        if (pos_ + 2 > s_.size()) break;
        if (!s_.cover(pos_, 2)) return unreadable();
        if (is_sync(pos_)) break;
        ++pos_;
      }
      if (pos_ + 2 > s_.size()) return std::unexpected(LibError{LibErrorKind::Io, "end of stream", true});
    }
    auto frame = read_frame_at(pos_);
    if (!frame && (frame.error().kind == LibErrorKind::Damaged || frame.error().kind == LibErrorKind::Unreadable))
      return std::unexpected(frame.error());
    if (!frame) {
      if (all_read) return std::unexpected(LibError{LibErrorKind::Io, "end of stream", true});
      return damaged(frame.error().text);
    }
    pos_ = end_;
    position_ += frame->frames;
    return Packet{0, std::make_shared<LibResult<Decoded>>(std::move(frame))};
  }

  LibResult<std::unique_ptr<PacketDecoder>> make_decoder(const Track&) override {
    return std::make_unique<NativeFlacDecoder>();
  }

 private:
  // The frame at `start`, read from a window that holds it: a frame that does not read from the window is
  // tried again from a larger one, up to a whole window past its start. No frame the format allows is that
  // long (65,535 samples of 8 channels of 32 bits, about 2.1 MB), so one that still does not read is
  // damaged, as it is in the whole stream; the rest of the file is never read in for it.
  LibResult<Decoded> read_frame_at(std::uint64_t start) {
    // A quarter of a window is more than most frames take, so a window serves many frames before it moves.
    for (std::uint64_t want = StreamBytes::kWindow / 4;; want *= 2) {
      if (!s_.cover(start, want)) return unreadable();
      auto frame = read_frame(s_.window(), static_cast<std::size_t>(start - s_.base()));
      if (frame || s_.at_end() || want >= StreamBytes::kWindow) return frame;
    }
  }

  LibResult<Decoded> read_frame(Bytes bytes, std::size_t start) {
    Bits r(bytes, start);
    r.read(15);
    r.read(1);  // blocking strategy
    const auto bs_code = static_cast<std::uint32_t>(r.read(4));
    const auto sr_code = static_cast<std::uint32_t>(r.read(4));
    const auto ch_code = static_cast<std::uint32_t>(r.read(4));
    const auto ss_code = static_cast<std::uint32_t>(r.read(3));
    if (r.read(1) != 0) return std::unexpected(bad("reserved bit set in FLAC frame header"));
    // The frame number, in its UTF-8-like coding.
    const auto lead = static_cast<std::uint32_t>(r.read(8));
    const int extra = lead < 0x80 ? 0 : std::countl_one(static_cast<std::uint8_t>(lead)) - 1;
    if ((lead >= 0x80 && extra == 0) || extra > 6) return std::unexpected(bad("bad FLAC frame number"));
    for (int k = 0; k < extra; ++k)
      if ((r.read(8) & 0xC0) != 0x80) return std::unexpected(bad("bad FLAC frame number"));
    std::uint32_t n = 0;
    if (bs_code == 0) return std::unexpected(bad("reserved FLAC block size"));
    if (bs_code == 1)
      n = 192;
    else if (bs_code <= 5)
      n = 576u << (bs_code - 2);
    else if (bs_code == 6)
      n = static_cast<std::uint32_t>(r.read(8)) + 1;
    else if (bs_code == 7)
      n = static_cast<std::uint32_t>(r.read(16)) + 1;
    else
      n = 256u << (bs_code - 8);
    if (sr_code == 12)
      r.read(8);
    else if (sr_code == 13 || sr_code == 14)
      r.read(16);
    else if (sr_code == 15)
      return std::unexpected(bad("invalid FLAC sample rate code"));
    static constexpr std::uint32_t sizes[] = {0, 8, 12, 0, 16, 20, 24, 32};
    const std::uint32_t bps = ss_code == 0 ? si_.bits : sizes[ss_code];
    if (bps == 0 || (ss_code == 3)) return std::unexpected(bad("reserved FLAC sample size"));
    if (ch_code > 10) return std::unexpected(bad("reserved FLAC channel assignment"));
    const std::uint32_t channels = ch_code <= 7 ? ch_code + 1 : 2;
    const std::size_t header_len = r.byte_pos() - start;
    if (!r.ok || r.read(8) != crc8(bytes.data() + start, header_len) || !r.ok)
      return std::unexpected(bad("FLAC frame header CRC mismatch"));

    samples_.assign(std::size_t{channels} * n, 0);
    for (std::uint32_t c = 0; c < channels; ++c) {
      const bool side = (ch_code == 8 && c == 1) || (ch_code == 9 && c == 0) || (ch_code == 10 && c == 1);
      if (!read_subframe(r, n, bps + (side ? 1 : 0), samples_.data() + std::size_t{c} * n, residual_))
        return std::unexpected(bad("damaged FLAC subframe"));
    }
    r.align();
    const std::size_t body_end = r.byte_pos();
    const auto crc = static_cast<std::uint16_t>(r.read(16));
    if (!r.ok || crc != crc16(bytes.data() + start, body_end - start))
      return std::unexpected(bad("FLAC frame CRC mismatch"));
    end_ = s_.base() + r.byte_pos();

    std::int64_t* a = samples_.data();
    std::int64_t* b = samples_.data() + n;
    for (std::uint32_t i = 0; i < n && ch_code >= 8; ++i) {
      if (ch_code == 8) {
        b[i] = a[i] - b[i];
      } else if (ch_code == 9) {
        a[i] = a[i] + b[i];
      } else {
        const std::int64_t mid =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(a[i]) << 1) | (b[i] & 1);
        const std::int64_t s = b[i];
        a[i] = (mid + s) >> 1;
        b[i] = (mid - s) >> 1;
      }
    }
    Decoded d;
    d.channels = channels;
    d.sample_rate = si_.sample_rate;
    d.frames = n;
    d.samples.resize(std::size_t{channels} * n);
    const double scale = 1.0 / static_cast<double>(std::uint64_t{1} << (bps - 1));
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t c = 0; c < channels; ++c)
        d.samples[std::size_t{i} * channels + c] =
            static_cast<float>(static_cast<double>(samples_[std::size_t{c} * n + i]) * scale);
    return d;
  }

  // Byte `at` and the next, which the window holds.
  bool is_sync(std::uint64_t at) const {
    const Bytes b = s_.window();
    const auto i = static_cast<std::size_t>(at - s_.base());
    return b[i] == 0xFF && (b[i + 1] & 0xFE) == 0xF8;
  }

  // A read of the file that failed ends the decode with the read's own error, as the decoding library's
  // reader of files does, never as a quietly shorter stream.
  std::unexpected<LibError> unreadable() const {
    return std::unexpected(LibError{
        LibErrorKind::Unreadable,
        s_.failure().value_or(fmt::format("cannot read the FLAC frame at sample {}", position_))});
  }

  std::unexpected<LibError> damaged(std::string_view what) const {
    return std::unexpected(
        LibError{LibErrorKind::Damaged, fmt::format("damaged FLAC frame at sample {}: {}", position_, what)});
  }

  StreamBytes s_;
  StreamInfo si_;
  std::uint64_t pos_;
  std::uint64_t end_ = 0;
  std::uint64_t position_ = 0;  // samples (per channel) of the frames read so far
  std::vector<Track> tracks_;
  std::vector<std::int64_t> samples_;
  std::vector<std::int64_t> residual_;
};

}  // namespace

std::optional<std::uint32_t> flac_stream_bits(Bytes bytes) {
  auto si = read_streaminfo(bytes);
  if (!si) return std::nullopt;
  return si->bits;
}

LibResult<std::unique_ptr<FormatReader>> open_native_flac(Bytes bytes) {
  auto si = read_streaminfo(bytes);
  if (!si) return std::unexpected(LibError{LibErrorKind::Decode, "not a FLAC stream"});
  if (si->bits < 4 || si->bits > 32)
    return std::unexpected(LibError{LibErrorKind::Unsupported, "FLAC sample size"});
  return std::make_unique<NativeFlacReader>(StreamBytes(bytes), *si);
}

LibResult<std::unique_ptr<FormatReader>> open_native_flac_file(const platform::ReadFile& file,
                                                               std::uint64_t at, Bytes head) {
  auto si = read_streaminfo(head);
  if (!si) return std::unexpected(LibError{LibErrorKind::Decode, "not a FLAC stream"});
  if (si->bits < 4 || si->bits > 32)
    return std::unexpected(LibError{LibErrorKind::Unsupported, "FLAC sample size"});
  return std::make_unique<NativeFlacReader>(StreamBytes(file, at), *si);
}

// The bytes after any ID3v2 tags at the start.
Bytes after_id3_tags(Bytes b) {
  while (b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
    std::uint64_t size = 10 + ((std::uint64_t{b[6]} & 0x7F) << 21) + ((std::uint64_t{b[7]} & 0x7F) << 14) +
                         ((std::uint64_t{b[8]} & 0x7F) << 7) + (std::uint64_t{b[9]} & 0x7F);
    if (b[5] & 0x10) size += 10;  // a footer
    if (size > b.size()) break;
    b = b.subspan(size);
  }
  return b;
}

}  // namespace halvorin::audio_io::decoder
