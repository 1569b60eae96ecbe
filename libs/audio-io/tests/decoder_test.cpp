// The decoding adapter against a scripted fake library: track choice, the packet loop's error handling and
// limits, channel changes, and the dispatch of the entry points.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/decoder.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <halvorin/base/log.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using namespace decoder;
using test::ByteVec;

// One scripted event of the packet stream: a packet (decoding to `result`) or a demux error.
struct Step {
  // Lets a script entry be written as {track, result}, with a third value only where the demuxer
  // is to fail.
  Step(std::uint32_t t, LibResult<Decoded> r, std::optional<LibError> demux = std::nullopt)
      : track(t), result(std::move(r)), demux_error(std::move(demux)) {}
  std::uint32_t track;
  LibResult<Decoded> result;
  // When set, next_packet() returns this error and `result` is never looked at, so such steps can
  // carry an empty Decoded.
  std::optional<LibError> demux_error;
};

// Gives every sample the same value, so a test can tell by value which packet a frame came from.
// The rate is fixed at 48000, as in audio_track().
Decoded frames_of(std::uint32_t channels, std::uint64_t frames, float value = 0.25f) {
  return Decoded{channels, 48000, frames, std::vector<float>(channels * frames, value)};
}

// What the fakes play back and what they count. The test keeps it and may change it between calls;
// the fakes hold references to it, so it must outlive them.
struct Script {
  std::vector<Track> tracks;
  std::deque<Step> steps;
  // While set, every open fails with it; a test must reset it to get as far as the tracks.
  std::optional<LibError> open_error;
  int opened = 0;
  // Counts every step taken from the stream, demux errors included, but not the end of the stream.
  int packets_read = 0;
};

// Keeps no state: each packet already carries its outcome behind `native`, which must point to a
// LibResult<Decoded>, as FakeReader::next_packet() makes it.
class FakeDecoder final : public PacketDecoder {
 public:
  LibResult<Decoded> decode(const Packet& p) override {
    return *static_cast<LibResult<Decoded>*>(p.native.get());
  }
};

class FakeReader final : public FormatReader {
 public:
  // Copies the steps, so every open replays the script from its start. That is why one FakeLibrary
  // can serve a probe and then a decode. Tracks and counters still go through the shared Script.
  explicit FakeReader(Script& s) : s_(s), steps_(s.steps) {}
  const std::vector<Track>& tracks() const override { return s_.tracks; }
  LibResult<Packet> next_packet() override {
    // Running out of steps is reported as an Io error with the third field true, which the adapter
    // takes as the normal end of the stream.
    if (steps_.empty()) return std::unexpected(LibError{LibErrorKind::Io, "end of stream", true});
    Step st = steps_.front();
    steps_.pop_front();
    ++s_.packets_read;
    if (st.demux_error) return std::unexpected(*st.demux_error);
    // The packet shares ownership of its own copy of the result, so it stays valid after the step
    // is gone.
    return Packet{st.track, std::make_shared<LibResult<Decoded>>(st.result)};
  }
  LibResult<std::unique_ptr<PacketDecoder>> make_decoder(const Track&) override {
    return std::make_unique<FakeDecoder>();
  }

 private:
  Script& s_;
  std::deque<Step> steps_;
};

// Stands in for the decoding library: each open gives a fresh reader over the same Script. The
// bytes passed in are ignored.
class FakeLibrary final : public Library {
 public:
  explicit FakeLibrary(Script& s) : s_(s) {}
  LibResult<std::unique_ptr<FormatReader>> open(Bytes, std::optional<std::string_view> hint) override {
    // Counted before the error check, so failed opens count too; a test can prove that the library
    // was never asked.
    ++s_.opened;
    // Copied into a string, because the hint is only a view and may not outlive the call.
    last_hint = hint ? std::optional<std::string>(std::string(*hint)) : std::nullopt;
    if (s_.open_error) return std::unexpected(*s_.open_error);
    return std::make_unique<FakeReader>(s_);
  }
  std::optional<std::string> last_hint;

 private:
  Script& s_;
};

// Uses track id 1, which the scripted packets must carry to be decoded. By default no frame count
// is stated, so a probe has to decode to find it.
Track audio_track(CodecKind codec = CodecKind::Mp3, std::optional<std::uint64_t> frames = std::nullopt,
                  std::uint32_t channels = 2) {
  return Track{1, codec, 48000, channels, frames, std::nullopt, {}};
}

// The fake library never reads these bytes; what a test decodes comes from its Script.
const ByteVec kBytes{1, 2, 3, 4};

TEST(DecoderAdapter, TrackChoiceAndInfo) {
  Script s;
  // The first track has no codec and is passed over for the Vorbis one.
  s.tracks = {Track{0, CodecKind::None, {}, {}, {}, {}, {}}, audio_track(CodecKind::Vorbis, 100)};
  FakeLibrary lib(s);
  auto info = decoder::probe(lib, kBytes, "..ogg", FileFormat::Other);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->format, FileFormat::Ogg);
  EXPECT_EQ(info->sample_format, SampleFormat::Compressed);
  EXPECT_EQ(info->frames, 100u);
  EXPECT_EQ(s.packets_read, 0);  // stated frames and channels: nothing decoded
  // The leading dots of the caller's hint are gone by the time the library sees it.
  EXPECT_EQ(lib.last_hint, "ogg");

  // A caller's format other than Other stays.
  s.tracks = {audio_track(CodecKind::Adpcm, 10)};
  EXPECT_EQ(decoder::probe(lib, kBytes, "wav", FileFormat::Wav)->format, FileFormat::Wav);

  struct Case {
    CodecKind codec;
    std::optional<std::uint32_t> bits;
    FileFormat format;
    SampleFormat sample;
  };
  // Lossless and PCM codings take their sample format from the bit width, while lossy ones are
  // Compressed. A 40-bit PCM width has no format of its own and also ends as Compressed, as does
  // Mulaw although it states 8 bits.
  const Case cases[] = {
      {CodecKind::Flac, 24, FileFormat::Flac, SampleFormat::Int24},
      {CodecKind::Alac, 16, FileFormat::Alac, SampleFormat::Int16},
      {CodecKind::Aac, {}, FileFormat::Aac, SampleFormat::Compressed},
      {CodecKind::Mp2, {}, FileFormat::Mp3, SampleFormat::Compressed},
      {CodecKind::Opus, {}, FileFormat::Other, SampleFormat::Compressed},
      {CodecKind::PcmFloat64, 64, FileFormat::Other, SampleFormat::Float64},
      {CodecKind::PcmPlanarFloat, 32, FileFormat::Other, SampleFormat::Int32},
      {CodecKind::PcmInt, 8, FileFormat::Other, SampleFormat::Int8},
      {CodecKind::PcmInt, 40, FileFormat::Other, SampleFormat::Compressed},
      {CodecKind::Mulaw, 8, FileFormat::Other, SampleFormat::Compressed},
  };
  for (const auto& c : cases) {
    // Rate, channels and frame count are all stated, so the probe needs no packets; the script has
    // none.
    s.tracks = {Track{3, c.codec, 8000, 1, 5, c.bits, {}}};
    auto i = decoder::probe(lib, kBytes, std::nullopt, FileFormat::Other);
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->format, c.format);
    EXPECT_EQ(i->sample_format, c.sample);
  }
}

TEST(DecoderAdapter, OpenAndTrackErrors) {
  Script s;
  FakeLibrary lib(s);
  // The kind of library error picks the message's prefix: Unsupported, Limit and Seek give three
  // different ones, and the library's own text follows.
  s.open_error = LibError{LibErrorKind::Unsupported, "no format"};
  EXPECT_EQ(decoder::probe(lib, kBytes, {}, FileFormat::Other).error().message(),
            "unsupported audio: no format");
  s.open_error = LibError{LibErrorKind::Limit, "too big"};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "audio too large: too big");
  s.open_error = LibError{LibErrorKind::Seek, "seek"};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(), "malformed audio: seek");
  s.open_error.reset();
  // Rate, channels and frames are all present, but a track without a codec is still not decodable.
  s.tracks = {Track{0, CodecKind::None, 48000, 2, 10, {}, {}}};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "unsupported audio: no decodable audio track");
  s.tracks = {Track{0, CodecKind::Mp3, std::nullopt, 2, 10, {}, {}}};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "malformed audio: unknown sample rate");
  // A stated rate of 0 is treated like a missing one.
  s.tracks = {Track{0, CodecKind::Mp3, 0, 2, 10, {}, {}}};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().detail(), "unknown sample rate");
}

TEST(DecoderAdapter, DecodesAndCountsFrames) {
  Script s;
  s.tracks = {audio_track()};
  // The middle packet belongs to track 7 and must not be counted: 100 + 50 = 150 frames.
  s.steps = {{1, frames_of(2, 100)}, {7, frames_of(2, 1000)}, {1, frames_of(2, 50, 0.5f)}};
  FakeLibrary lib(s);
  // Without a stated frame count, probe decodes everything to count.
  auto info = decoder::probe(lib, kBytes, {}, FileFormat::Other);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frames, 150u);
  EXPECT_EQ(info->channels, 2u);
  auto d = decoder::decode(lib, kBytes, {}, FileFormat::Other);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->info.frames, 150u);
  EXPECT_EQ(d->buffer.frames(), 150u);
  EXPECT_EQ(d->buffer.sample_rate, 48000u);
  // The last frame comes from the second packet of track 1, so its value shows that packets are
  // appended in order.
  EXPECT_EQ(d->buffer.channels[1][149], 0.5f);
}

TEST(DecoderAdapter, ChannelChangesNanAndPartialFrames) {
  Script s;
  s.tracks = {audio_track()};
  Decoded odd = frames_of(2, 3);
  // Leaves 5 samples for 3 claimed stereo frames; the fifth has no partner and is dropped.
  odd.samples.pop_back();  // only two whole frames
  odd.samples[0] = std::numeric_limits<float>::quiet_NaN();
  // The track has two channels, so the mono packet is one short and the last packet has one too
  // many; its third channel is dropped.
  s.steps = {{1, odd}, {1, frames_of(1, 4)}, {1, frames_of(3, 1, 0.5f)}};
  FakeLibrary lib(s);
  auto d = decoder::decode(lib, kBytes, {}, FileFormat::Other);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->buffer.channels.size(), 2u);
  // The mono packet leaves the second channel silent for its four frames: the last packet's frame lands
  // at the same place in both channels.
  EXPECT_EQ(d->buffer.channels[0].size(), 2u + 4u + 1u);
  EXPECT_EQ(d->buffer.channels[1].size(), 2u + 4u + 1u);
  // The NaN put into the first sample comes out as silence.
  EXPECT_EQ(d->buffer.channels[0][0], 0.0f);
  // Frames 2 to 5 are the mono packet's four, after the two whole frames of the first packet.
  for (std::size_t f = 2; f < 6; ++f) EXPECT_EQ(d->buffer.channels[1][f], 0.0f) << f;
  EXPECT_EQ(d->buffer.channels[0][6], 0.5f);
  EXPECT_EQ(d->buffer.channels[1][6], 0.5f);
  EXPECT_EQ(d->info.frames, 7u);
}

// What a decode handed to a sink gives, gathered back into channel lists.
Result<Decode> gathered(Library& lib) {
  Decode out;
  // Splits each interleaved stretch back into channels. The first stretch fixes the channel count
  // and later ones must match it, so packets that change channels have to be evened out before
  // they reach the sink.
  const Sink sink = [&](const Stretch& st) -> Status {
    if (out.buffer.channels.empty()) out.buffer.channels.resize(st.channels);
    EXPECT_EQ(out.buffer.channels.size(), st.channels);
    out.buffer.sample_rate = st.sample_rate;
    for (std::uint64_t f = 0; f < st.frames; ++f)
      for (std::uint32_t c = 0; c < st.channels; ++c)
        out.buffer.channels[c].push_back(st.interleaved[f * st.channels + c]);
    return {};
  };
  auto info = decoder::stream(lib, kBytes, {}, FileFormat::Other, sink);
  if (!info) return std::unexpected(info.error());
  out.info = *info;
  return out;
}

// The stream holds, packet by packet, what the whole decode holds: channel changes, NaN, partial frames,
// packets of other tracks and packets that do not decode.
TEST(DecoderAdapter, StreamingGivesTheWholeDecode) {
  Decoded odd = frames_of(2, 3);
  odd.samples.pop_back();
  odd.samples[1] = std::numeric_limits<float>::infinity();
  Decoded ramp = frames_of(2, 300);
  // Every sample differs, so a swapped channel or a shifted frame cannot pass the comparison
  // unnoticed.
  for (std::size_t i = 0; i < ramp.samples.size(); ++i) ramp.samples[i] = static_cast<float>(i) * 1e-3f;
  const LibError corrupt{LibErrorKind::Decode, "bad packet"};
  // In order: a foreign track's packet, then damaged and odd-shaped packets, then a stream that
  // starts mono, then no packets at all.
  const std::vector<std::deque<Step>> scripts = {
      {{1, ramp}, {7, frames_of(2, 1000)}, {1, frames_of(2, 50, 0.5f)}},
      {{1, odd}, {1, frames_of(1, 4)}, {1, std::unexpected(corrupt)}, {1, frames_of(3, 1, 0.5f)}, {1, ramp}},
      {{1, frames_of(1, 5, 0.75f)}, {1, ramp}},
      {},
  };
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    Script s;
    s.tracks = {audio_track()};
    s.steps = scripts[k];
    FakeLibrary lib(s);
    auto whole = decoder::decode(lib, kBytes, {}, FileFormat::Other);
    // Opens the same library a second time and gets the same packets, since the reader copies the
    // steps.
    auto streamed = gathered(lib);
    ASSERT_EQ(whole.has_value(), streamed.has_value()) << k;
    if (!whole) {
      // A script that fails must fail alike both ways, and there is then no audio to compare.
      EXPECT_EQ(streamed.error().message(), whole.error().message()) << k;
      continue;
    }
    EXPECT_EQ(streamed->info.frames, whole->info.frames) << k;
    EXPECT_EQ(streamed->info.channels, whole->info.channels) << k;
    // Without frames the sink is not relied on to have run: the gathered buffer may have no
    // channels or rate, while the whole decode still has its declared, empty channels.
    if (whole->info.frames == 0) continue;
    EXPECT_EQ(streamed->buffer.sample_rate, whole->buffer.sample_rate) << k;
    EXPECT_EQ(streamed->buffer.channels, whole->buffer.channels) << k;
  }

  // A sink's failure ends the decode with its error.
  Script s;
  s.tracks = {audio_track()};
  s.steps = {{1, ramp}, {1, ramp}, {1, ramp}};
  FakeLibrary lib(s);
  int calls = 0;
  // Three packets are scripted, but the sink refuses the first stretch, so it must be called
  // exactly once.
  auto failed = decoder::stream(lib, kBytes, {}, FileFormat::Other, [&](const Stretch&) -> Status {
    ++calls;
    return std::unexpected(AudioError::read("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), AudioError::read("disk full").message());
  EXPECT_EQ(calls, 1);
}

TEST(DecoderAdapter, CorruptPackets) {
  Script s;
  s.tracks = {audio_track()};
  const LibError bad{LibErrorKind::Decode, "bad frame"};
  // Nothing decodes here, so the error carries the text of the damaged packets rather than giving
  // an empty result.
  for (int i = 0; i < 1001; ++i) s.steps.push_back({1, std::unexpected(bad)});
  FakeLibrary lib(s);
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "malformed audio: no decodable packets: bad frame");
  // One good packet first: every later damaged packet is skipped.
  s.steps.push_front({1, frames_of(2, 10)});
  auto d = decoder::decode(lib, kBytes, {}, FileFormat::Other);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->info.frames, 10u);
  // 1000 damaged packets then audio: still decodes.
  s.steps.erase(s.steps.begin(), s.steps.begin() + 2);
  s.steps.push_back({1, frames_of(2, 5)});
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other)->info.frames, 5u);
  // Other decoding failures are returned.
  s.steps = {{1, std::unexpected(LibError{LibErrorKind::Unsupported, "odd profile"})}};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "unsupported audio: odd profile");
  // An input/output error while decoding ends the stream normally.
  s.steps = {
      {1, frames_of(2, 7)}, {1, std::unexpected(LibError{LibErrorKind::Io, "gone"})}, {1, frames_of(2, 7)}};
  // 7 and not 14: the packet after the Io error is never reached.
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other)->info.frames, 7u);
}

TEST(DecoderAdapter, DemuxErrors) {
  Script s;
  s.tracks = {audio_track()};
  const LibError demux{LibErrorKind::Decode, "broken page"};
  // The demuxer fails before any audio was decoded, so the failure is returned; once there is
  // audio, the same error only stops the stream.
  s.steps = {{1, Decoded{}, demux}};
  FakeLibrary lib(s);
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "malformed audio: broken page");
  std::vector<std::string> warnings;
  // Keeps warnings only. The sink refers to the local list, so the old one is put back before the
  // first ASSERT, which could leave the test early.
  auto old = base::log::set_sink([&](base::log::Level l, std::string_view, std::string_view m) {
    if (l == base::log::Level::Warn) warnings.emplace_back(m);
  });
  s.steps = {{1, frames_of(2, 20)}, {1, Decoded{}, demux}, {1, frames_of(2, 20)}};
  auto d = decoder::decode(lib, kBytes, {}, FileFormat::Other);
  base::log::set_sink(old);
  ASSERT_TRUE(d.has_value());
  // The 20 frames before the error are kept and the packet after it is not read, with one warning
  // to say so.
  EXPECT_EQ(d->info.frames, 20u);
  EXPECT_EQ(warnings, std::vector<std::string>{"stopping decode after demux error: broken page"});
  // A reset request ends the stream.
  s.steps = {{1, frames_of(2, 3)}, {1, Decoded{}, LibError{LibErrorKind::ResetRequired, "reset"}}};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other)->info.frames, 3u);
}

TEST(DecoderAdapter, EmptyStreams) {
  Script s;
  // The declared channel count is enough to shape an empty result: two channels of no frames.
  s.tracks = {audio_track(CodecKind::Mp3, std::nullopt, 2)};
  FakeLibrary lib(s);
  auto d = decoder::decode(lib, kBytes, {}, FileFormat::Other);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->buffer.channels.size(), 2u);
  EXPECT_EQ(d->info.frames, 0u);
  // With neither a declared count nor a packet, the number of channels is unknown, so the same
  // empty stream is an error.
  s.tracks = {Track{1, CodecKind::Mp3, 48000, std::nullopt, std::nullopt, {}, {}}};
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "malformed audio: stream contains no audio");
  s.steps = {{1, Decoded{0, 48000, 5, {}}}};  // a buffer without channels is skipped
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().detail(), "stream contains no audio");
}

TEST(DecoderAdapter, Limits) {
  Script s;
  const std::uint64_t half = (1ULL << 29);
  // The limit is 2^30 samples, which is 4 GiB of 4-byte floats. 2^29 + 1 stereo frames are two
  // samples over it.
  s.tracks = {Track{1, CodecKind::Aac, 48000, 2, half + 1, {}, {}}};  // 2^30 + 2 samples declared
  FakeLibrary lib(s);
  EXPECT_EQ(decoder::decode(lib, kBytes, {}, FileFormat::Other).error().message(),
            "audio too large: 1073741826 samples exceeds the decode limit");
  // The declared size alone is refused, before any packet is read.
  EXPECT_EQ(s.packets_read, 0);
  // Probe only decodes it (the stated count is trusted without decoding here) and fails only when the
  // decoded total passes the limit.
  s.tracks = {Track{1, CodecKind::Aac, 48000, std::nullopt, half + 1, {}, {}}};
  // The packets claim their frames but hold no samples, so the limit can be reached without
  // allocating gigabytes. 2^29 stereo frames fill it exactly and one more frame passes it.
  s.steps = {{1, Decoded{2, 48000, half, {}}}, {1, Decoded{2, 48000, 1, {}}}};
  auto p = decoder::probe(lib, kBytes, {}, FileFormat::Other);
  EXPECT_EQ(p.error().message(), "audio too large: decoded audio exceeds the 4 GiB limit");
  s.steps = {{1, Decoded{2, 48000, half, {}}}};
  // Exactly 2^30 samples is still allowed.
  EXPECT_EQ(decoder::probe(lib, kBytes, {}, FileFormat::Other)->frames, half);
  // Mono packets in a stereo stream fill both channels: their frames count twice against the limit.
  s.steps = {{1, Decoded{2, 48000, 1, {}}}, {1, Decoded{1, 48000, half, {}}}};
  EXPECT_EQ(decoder::probe(lib, kBytes, {}, FileFormat::Other).error().message(),
            "audio too large: decoded audio exceeds the 4 GiB limit");
}

TEST(EntryPoints, DispatchAndBwfOfDeclinedWav) {
  // A WAV with an ADPCM coding and a bext chunk: decoded by the library, described by the bext.
  BwfInfo bwf{"adpcm take", "rec", "r1", "2021-02-03", "04:05:06", 77};
  auto pcm =
      *wav::encode(AudioBuffer{{{0.0f, 0.1f}}, 8000}, BitDepth::Int16, false, bwf, false, std::nullopt);
  // The index depends on the sizes of the chunks the encoder writes before fmt; if those change,
  // it must change too.
  pcm[56 + 610] = 2;  // format tag of the fmt chunk after bext: ADPCM
  Script s;
  s.tracks = {audio_track(CodecKind::Adpcm, 2, 1)};
  s.steps = {{1, frames_of(1, 2)}};
  FakeLibrary lib(s);
  auto info = probe(pcm, "wav", lib);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->format, FileFormat::Wav);
  // The library knows nothing of the bext chunk, so its text must be read from the WAV itself and
  // added to the library's result.
  EXPECT_EQ(info->bwf, bwf);
  EXPECT_EQ(lib.last_hint, "wav");
  // The hint's case does not matter.
  auto d = decode(pcm, "WAV", lib);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first.bwf, bwf);
  EXPECT_EQ(d->first.sample_format, SampleFormat::Compressed);
  // A RIFF file that is not WAVE, named .wav, goes to the library with the caller's hint.
  ByteVec avi{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  auto a = probe(avi, "wav", lib);
  ASSERT_TRUE(a.has_value());
  // The format still follows the .wav name, because the library's ADPCM track does not imply
  // another one.
  EXPECT_EQ(a->format, FileFormat::Wav);
  EXPECT_EQ(lib.last_hint, "wav");
  // Own readers' errors come back unchanged, without the library.
  const int before = s.opened;
  ByteVec broken{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(probe(broken, "wav", lib).error().message(), "malformed audio: WAV has no fmt chunk");
  EXPECT_EQ(s.opened, before);
}

TEST(EntryPoints, EncodeRefusesOtherFormatsFirst) {
  EncodeOptions o{FileFormat::Mp3, BitDepth::Int16, false, std::nullopt};
  // The buffer is empty with no rate, yet the error is about the format: that check comes before
  // any look at the audio.
  EXPECT_EQ(encode(AudioBuffer{}, o).error().message(), "unsupported audio: encoding Mp3 is not supported");
  EXPECT_EQ(encode_with_channel_mask(AudioBuffer{}, o, 3).error().detail(), "encoding Mp3 is not supported");
  o.format = FileFormat::Aiff;
  // The options are reused with only the format changed, and the first four bytes tell which
  // encoder ran.
  EXPECT_EQ(test::str_at(*encode(AudioBuffer{{{0.0f}}, 8000}, o), 0), "FORM");
  o.format = FileFormat::Flac;
  EXPECT_EQ(test::str_at(*encode_with_channel_mask(AudioBuffer{{{0.0f}}, 8000}, o, 4), 0), "fLaC");
}

}  // namespace
}  // namespace halvorin::audio_io
