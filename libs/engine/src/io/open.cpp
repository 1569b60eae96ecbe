// Opening session files: the document, the decoded audio of every source, moved movies.

#include <halvorin/engine/io/session_files.hpp>

#include "io/file_names.hpp"
#include "io/media_data.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/platform/faulted_ahead.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <system_error>

namespace halvorin::engine::io {

namespace {

fs::path resolve(const fs::path& folder, const std::string& stored) {
  const fs::path p(stored);
  if (p.is_absolute() || folder.empty()) return p;
  return folder / p;
}

// The audio of one source at the session's rate, or the entry saying why there is none. A WAV or AIFF
// file already at that rate stays in its file, read as the render needs it: only its header is read now.
// Anything else is decoded whole (and resampled when needed). A file a save fingerprinted comes with the
// fingerprint it took of it then, which speaks for it only while it is the very file it was taken from.
// `at` is the file's absolute name (the reader reopens it by that name), `file` the name the session gives
// it.
std::expected<model::source::SourcePool::Entry, std::string> load_source(
    const fs::path& file, const fs::path& at, std::uint32_t rate,
    const std::optional<platform::Vouch>& fingerprint, HeardBytes heard) {
  auto open = platform::ReadFile::open(at);
  // Why it cannot be read is part of the entry: a file that is missing reads differently from one the
  // user may not read, or one the system could not open just then.
  if (!open) return std::unexpected(fmt::format("{}: {}", file.string(), open.error().message));
  if (fingerprint) (void)open->vouched(*fingerprint);
  if (heard == HeardBytes::unkept) open->read_once();
  auto failed = [&](const audio_io::AudioError& e) {
    return std::unexpected(fmt::format("{}: {}", file.string(), e.message()));
  };
  auto pcm = audio_io::PcmFile::open(*open);
  if (!pcm) return failed(pcm.error());
  if (*pcm && (*pcm)->sample_rate() == rate)
    return model::source::SourceAudio::shared(std::move(**pcm), file.string());
  std::optional<std::string> ext;
  if (auto name = file_name_text(file)) ext = extension_of(*name);
  audio_io::AudioBuffer buffer;
  if (*pcm) {
    auto decoded = (*pcm)->decode();
    if (!decoded) return failed(decoded.error());
    buffer = std::move(*decoded);
  } else {
    auto decoded = audio_io::decode(*open, ext ? std::optional<std::string_view>(*ext) : std::nullopt);
    if (!decoded) return failed(decoded.error());
    buffer = std::move(decoded->second);
  }
  to_session_rate(buffer, rate);
  return model::source::SourceAudio::shared(std::move(buffer));
}

// Loads every source it can into the pool, several at once; returns the entries of those it cannot, in
// the sources' order. Sources that name one file share one reader of it: a file is held open once,
// however many sources name it.
std::vector<std::string> load_sources(Session& session, const fs::path& folder, HeardBytes heard) {
  const auto& sources = session.sources;
  // The first source naming each file; the others take what it loads.
  std::vector<std::size_t> first(sources.size());
  std::vector<std::size_t> unique;
  {
    std::map<std::string_view, std::size_t> named;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const auto [at, fresh] = named.try_emplace(sources[k].path, k);
      first[k] = at->second;
      if (fresh) unique.push_back(k);
    }
  }
  std::vector<std::expected<model::source::SourcePool::Entry, std::string>> loaded(
      sources.size(), std::unexpected(std::string()));
  // The folder made absolute once: a reader made absolute by itself asks the system for the working
  // folder, once a file, and a session holds thousands.
  std::error_code ec;
  fs::path absolute = folder.empty() ? fs::current_path(ec) : fs::absolute(folder, ec);
  if (ec) absolute = folder;
  tbb::parallel_for(
      std::size_t{0}, unique.size(),
      [&](std::size_t u) {
        const std::size_t k = unique[u];
        loaded[k] = load_source(resolve(folder, sources[k].path), resolve(absolute, sources[k].path),
                                session.sample_rate, sources[k].fingerprint, heard);
      },
      tbb::simple_partitioner());
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const auto& got = loaded[first[k]];
    if (!got) {
      missing.push_back(got.error());
      continue;
    }
    session.pool.insert(sources[k].id, *got);
  }
  return missing;
}

}  // namespace

std::vector<std::string> relink_videos(Session& session, const fs::path& folder) {
  std::vector<std::string> missing;
  for (auto& video : session.videos) {
    const fs::path resolved = resolve(folder, video.path);
    if (platform::is_regular_file(resolved)) continue;
    const fs::path name = fs::path(video.path).filename();
    bool found = false;
    if (!name.empty()) {
      for (const fs::path& candidate : {folder / name, folder / "Video Files" / name}) {
        if (platform::is_regular_file(candidate)) {
          video.path = base::utf8_lossy(candidate.string());
          found = true;
          break;
        }
      }
    }
    if (!found) missing.push_back(fmt::format("{} (video)", resolved.string()));
  }
  return missing;
}

namespace {

IoResult<Session> parse_session(std::string_view text, std::string_view path) {
  if (!base::is_valid_utf8(text))
    return std::unexpected(EngineError::io(fmt::format("{}: stream did not contain valid UTF-8", path)));
  auto session = Session::from_json(text);
  if (!session) return std::unexpected(EngineError::io(session.error().message()));
  return std::move(*session);
}

// The session read from its file; the text goes away with this function, before any audio is decoded.
IoResult<Session> read_session(const fs::path& file, std::string_view path) {
  auto text = platform::read_text(file, platform::kMaxTextBytes);
  if (!text) return std::unexpected(EngineError::io(fmt::format("{}: {}", path, text.error().message)));
  // The session and a save of it take some five times its document in small blocks: made ready at once.
  platform::grow_heap_ahead(5 * text->size());
  return parse_session(*text, path);
}

}  // namespace

IoResult<std::vector<std::string>> open_session(Engine& engine, std::string_view path, HeardBytes heard) {
  const fs::path file(path);
  auto session = read_session(file, path);
  if (!session) return std::unexpected(session.error());

  const fs::path folder = file.parent_path();
  std::vector<std::string> missing = load_sources(*session, folder, heard);
  for (auto& entry : relink_videos(*session, folder)) missing.push_back(std::move(entry));
  session->path = folder.string();

  engine.replace_session(std::move(*session));
  engine.path() = file;
  for (const auto& entry : missing) engine.message(fmt::format("missing media: {}", entry));
  return missing;
}

}  // namespace halvorin::engine::io
