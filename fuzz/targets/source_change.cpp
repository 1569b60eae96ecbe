// A session's medium changed on disk in every way the input describes while the session is open: bytes
// written over in place, the file cut short or grown, replaced by a copy (edited or not) renamed over it,
// touched, removed; the renderer's windows filled before or not; the descriptor cache kept or made to let
// the file go. Every render of the mix (as a bounce renders it, with the same watch over the reads, but
// without the meters and the file a bounce makes of it, which read nothing of the medium) then either gives
// exactly the audio as opened or fails naming the file (changed on disk, or the system's reason when it is
// gone), and one that succeeds after the file's bytes changed is a finding: what was opened is what plays,
// never a mixture with the new content.
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>
#include <halvorin/platform/reading.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support.hpp"

namespace {

using namespace halvorin;
namespace fs = std::filesystem;

constexpr std::int64_t kFrames = 48'000;

void put(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzz::finding("cannot write an input file", path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The file's bytes in one read (a byte at a time, through the coverage hooks, cost as much as a render).
std::vector<std::uint8_t> contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Last modified long ago: every change made now moves the time.
void age(const std::string& path) {
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Fixture {
  std::string dir = fuzz::sandbox();
  std::string media = dir + "/m.wav";
  std::string other = dir + "/other.wav";
  std::string session = dir + "/s.brakel";
  std::vector<std::uint8_t> wav;  // the medium as the session opens it
  mix::Channels expected;         // its mix

  Fixture() {
    // A second of stereo noise with steps: any sample from elsewhere shows.
    audio_io::AudioBuffer audio{{std::vector<float>(kFrames), std::vector<float>(kFrames)}, 48000};
    std::uint32_t state = 12345;
    for (auto& ch : audio.channels)
      for (auto& v : ch) {
        state = state * 1103515245u + 12345u;
        v = static_cast<float>(static_cast<int>(state >> 9) % 1800 - 900) / 1000.0f;
      }
    auto bytes = audio_io::wav::encode(audio, audio_io::BitDepth::Int24, false, std::nullopt, false, std::nullopt);
    if (!bytes) fuzz::finding("cannot encode the medium");
    wav = std::move(*bytes);
    put(other, wav);

    model::session::Session s = model::session::Session::make("s", 48000);
    const auto track = s.add_track(model::track::TrackKind::Audio,
                                   model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo), "t");
    const auto source = engine::io::add_source(s, "m", audio, std::string("m.wav"), audio_io::FileFormat::Wav);
    s.sources.back().unsaved = false;
    engine::edit::place_clip(s, track, model::clip::Clip::audio(s.new_clip_id(), "m", source, 0, 0, kFrames));
    s.pool = {};
    auto text = s.to_json();
    if (!text) fuzz::finding("cannot write the session", text.error().message());
    put(session, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});

    engine::Engine e;
    auto result = open_and_bounce(e);
    if (!result) fuzz::finding("the untouched medium does not bounce", result.error().text());
    expected = std::move(*result);
  }

  // Writes the medium afresh and opens the session over it.
  std::expected<void, engine::EngineError> open(engine::Engine& e) const {
    put(media, wav);
    age(media);
    auto opened = engine::io::open_session(e, session);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->empty()) fuzz::finding("the medium is missing", opened->front());
    if (e.session().pool.entries().begin()->second->in_memory())
      fuzz::finding("the medium is not read from its file");
    return {};
  }

  static std::expected<mix::Channels, engine::EngineError> bounce(const engine::Engine& e) {
    auto rendered = engine::io::render_bounce(e.session(), 0, kFrames, false, std::nullopt);
    if (!rendered) return std::unexpected(rendered.error());
    return std::move(rendered->channels);
  }

  std::expected<mix::Channels, engine::EngineError> open_and_bounce(engine::Engine& e) const {
    if (auto st = open(e); !st) return std::unexpected(st.error());
    return bounce(e);
  }
};

const Fixture* g_fixture = nullptr;

// Reads `n` bytes of the input as a number, 0 past its end.
struct Reader {
  fuzz::Input in;
  std::size_t at = 0;
  bool done() const { return at >= in.size(); }
  std::uint64_t take(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | (at < in.size() ? in[at++] : 0);
    return v;
  }
};

bool same_bits(const mix::Channels& a, const mix::Channels& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c)
    if (a[c].size() != b[c].size() ||
        (!a[c].empty() && std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0))
      return false;
  return true;
}

void write_at(const std::string& path, std::uint64_t at, std::size_t n, std::uint8_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  const std::vector<std::uint8_t> bytes(n, value);
  (void)::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
  ::close(fd);
}

// Applies one change the input describes to the medium.
void change(Reader& r, const std::string& path) {
  const std::uint64_t size = fs::exists(path) ? fs::file_size(path) : 0;
  switch (r.take(1) % 7) {
    case 0: {  // bytes written over in place
      const std::uint64_t at = r.take(3) % (size + 1);
      write_at(path, at, 1 + r.take(2) % 4096, static_cast<std::uint8_t>(r.take(1)));
      break;
    }
    case 1:  // cut short (or cut to its own size, which changes nothing)
      (void)::truncate(path.c_str(), static_cast<off_t>(r.take(3) % (size + 1)));
      break;
    case 2:  // grown
      write_at(path, size, 1 + r.take(1), 0);
      break;
    case 3:
    case 4: {  // replaced by a copy renamed over it, edited or not
      const bool edit = r.take(1) % 2 == 0;
      const std::string copy = path + ".new";
      std::error_code ec;
      fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
      if (edit) write_at(copy, r.take(3) % (size + 1), 1 + r.take(1), static_cast<std::uint8_t>(r.take(1)));
      fs::rename(copy, path, ec);
      break;
    }
    case 5:  // touched
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      break;
    default: {  // removed
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const Fixture fixture;
  g_fixture = &fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = *g_fixture;
  Reader r{{data, size}};
  const std::uint64_t mode = r.take(1);
  engine::Engine e;
  if (auto st = f.open(e); !st) fuzz::finding("the session does not open", st.error().text());
  const std::string why = f.media + ": changed on disk since the session was opened";
  // The medium reads as it was opened, or the bounce fails naming it; once its bytes differ from what was
  // opened, it fails.
  auto check = [&](bool changed) {
    auto bounced = Fixture::bounce(e);
    if (bounced) {
      // Compared bit for bit, as the bounce's file was: any sample read from other bytes shows.
      if (!same_bits(*bounced, f.expected)) fuzz::finding("a bounce gave audio other than the medium as opened");
      if (changed) fuzz::finding("a bounce succeeded over a medium whose bytes changed");
      return;
    }
    const std::string text = bounced.error().text();
    if (text != why && !text.starts_with(f.media + ": ")) fuzz::finding("a bounce failed without naming the medium", text);
  };
  if (mode & 1) check(false);  // the renderer's windows hold the medium before it changes
  for (int steps = 0; !r.done() && steps < 8; ++steps) {
    change(r, f.media);
    // Another file read through a cache of one lets the medium's descriptor go.
    platform::limit_reader_descriptors(mode & 2 ? 1 : 0);
    if (mode & 2) {
      auto other = platform::ReadFile::open(f.other);
      std::vector<std::uint8_t> byte(1);
      if (!other || !other->read(0, byte)) fuzz::finding("the other file does not read");
    }
    check(contents(f.media) != f.wav);
  }
  platform::limit_reader_descriptors(0);
  return 0;
}
