#include "io/media_targets.hpp"

#include "io/file_names.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvorin::engine::io {

namespace {

namespace fs = std::filesystem;

// The name a stored path gives below `folder` (none for an empty path): a relative one is joined to the
// folder, when there is one.
std::optional<std::string> referred_name(const std::string& folder, const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  if (stored.front() == '/' || folder.empty()) return stored;
  std::string joined = folder;
  if (joined.back() != '/') joined += '/';
  joined += stored;
  return joined;
}

// Every name under which a session, a history step or the clipboard refers to a file, as the session
// reads it: a relative path is below the session's folder for a saved source or movie, and below the
// working folder for an import not saved yet (which keeps the path it was given) or in a session that has
// no folder. A saved source's path is never also taken from the working folder, where another file of that
// name may well be.
class Referred {
 public:
  void add(const Session& session) {
    if (!seen_sessions_.insert(&session).second) return;
    paths_.reserve(paths_.size() + session.sources.size() + session.videos.size() +
                   session.pool.entries().size());
    seen_audio_.reserve(seen_audio_.size() + session.pool.entries().size());
    const fs::path folder = session.path ? fs::path(*session.path) : fs::path();
    for (const auto& source : session.sources) add_path(source.unsaved ? fs::path() : folder, source.path);
    for (const auto& video : session.videos) add_path(folder, video.path);
    for (const auto& [id, audio] : session.pool.entries())
      if (audio && seen_audio_.insert(audio.get()).second) add_path({}, std::string(audio->file_path()));
  }
  void add(const Clipboard& clipboard) {
    for (const auto& copied : clipboard.sources) {
      add_path({}, copied.path);
      if (copied.audio && seen_audio_.insert(copied.audio.get()).second)
        add_path({}, std::string(copied.audio->file_path()));
    }
  }
  const std::unordered_set<std::string>& paths() const { return paths_; }

 private:
  void add_path(const fs::path& folder, const std::string& stored) {
    if (auto name = referred_name(folder.native(), stored)) paths_.insert(std::move(*name));
  }

  std::unordered_set<const void*> seen_sessions_;
  std::unordered_set<const void*> seen_audio_;
  std::unordered_set<std::string> paths_;
};

// The path with every link and "." or ".." of its existing part resolved, a final link that points
// nowhere followed to where it points (a write through it would make that file); the path itself when even
// that fails.
fs::path resolved(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  auto out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : out;
}

// Whether `a` and `b` name one file: by identity when both exist, else by their paths with links resolved.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  const bool a_there = ::stat(a.c_str(), &sa) == 0;
  const bool b_there = ::stat(b.c_str(), &sb) == 0;
  if (a_there || b_there) return a_there && b_there && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return resolved(a) == resolved(b);
}

// Whether `target`, its links followed, names one of the numbered backups a save keeps of `document`
// ("Backups/{stem} backup {n}.{ext}" beside it), there now or not yet.
bool backup_of(const fs::path& document, const fs::path& target) {
  const auto stem = file_stem_text(document);
  const auto name = file_name_text(document);
  const auto ext = name ? extension_of(*name) : std::nullopt;
  if (!stem || !ext) return false;
  const fs::path file = resolved(target);
  const auto given = file_name_text(file);
  const std::string prefix = *stem + " backup ";
  const std::string suffix = "." + *ext;
  if (!given || given->size() <= prefix.size() + suffix.size() || !given->starts_with(prefix) ||
      !given->ends_with(suffix))
    return false;
  const std::string_view number =
      std::string_view(*given).substr(prefix.size(), given->size() - prefix.size() - suffix.size());
  if (!std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return same_file(resolved(document).parent_path() / "Backups", file.parent_path());
}

}  // namespace

std::optional<EngineError> own_document(const Engine& engine, const fs::path& target) {
  if (!engine.path()) return std::nullopt;
  if (same_file(*engine.path(), target))
    return EngineError::io(fmt::format("{}: the session's own document; not written over", target.string()));
  if (backup_of(*engine.path(), target))
    return EngineError::io(
        fmt::format("{}: a backup of the session's own document; not written over", target.string()));
  return std::nullopt;
}

std::optional<EngineError> written_target(const Engine& engine, const fs::path& target) {
  if (auto refused = medium_target(engine, target)) return refused;
  return own_document(engine, target);
}

namespace {

// Whether one of `names` names the file `target` names: two existing files by identity, a name that gives
// no file by its path with links resolved.
// Names in `known` are passed over: they were looked at already.
// A session of thousands of media has each name looked at by several threads at once: each look is a
// system call of its own, and the calls do not wait on one another.
template <class Names>
bool names_target(const Names& names, const fs::path& target, const std::unordered_set<std::string>* known = nullptr) {
  struct stat wanted {};
  const bool exists = ::stat(target.c_str(), &wanted) == 0;
  const fs::path where = exists ? fs::path() : resolved(target);
  const auto same = [&](const std::string& name) {
    struct stat st {};
    const bool there = ::stat(name.c_str(), &st) == 0;
    return exists ? there && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino
                  : !there && resolved(name) == where;
  };
  std::vector<const std::string*> looked;
  looked.reserve(names.size());
  for (const auto& name : names)
    if (!known || !known->contains(name)) looked.push_back(&name);
  constexpr std::size_t kApart = 256;  // names each thread looks at in a row
  if (looked.size() <= kApart)
    return std::ranges::any_of(looked, [&](const std::string* name) { return same(*name); });
  std::atomic<bool> found{false};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, looked.size(), kApart),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (found.load(std::memory_order_relaxed)) return;
                        if (same(*looked[i])) found.store(true, std::memory_order_relaxed);
                      }
                    });
  return found.load();
}

// The names that snapshots of a history refer to, each snapshot looked at once for the life of the
// process: a step of the history never changes once taken, and a long session holds hundreds of them, each
// naming every medium of its time, so gathering them anew for every file a command writes grew with the
// session. Names of snapshots since dropped stay until the names are gathered anew (when they have grown
// far past what the history named then): they can only make a file seem referred, and such a find is
// confirmed against the history as it is.
class ReferredHistory {
 public:
  bool names_target(const Engine& engine, const fs::path& target, const std::unordered_set<std::string>& known) {
    std::lock_guard lock(mutex_);
    // A step that is the session itself (the history of a session just opened or saved) is looked at as
    // the session is, by the caller.
    const auto take_other = [&](const SessionPtr& step) {
      if (step != engine.snapshot()) take(step);
    };
    if (names_.size() > 2 * gathered_ + 256) {
      looked_.clear();
      names_.clear();
      gathered_ = 0;
      for_each(engine, take_other);
      gathered_ = names_.size();
    } else {
      for_each(engine, take_other);
    }
    // Snapshots since freed are forgotten once they far outnumber the history's steps.
    if (looked_.size() > 2 * (engine.undo_stack().size() + engine.redo_stack().size()) + 256)
      std::erase_if(looked_, [](const auto& entry) { return entry.second.expired(); });
    return io::names_target(names_, target, &known);
  }

  // The saved snapshot and every step of the history.
  template <class Fn>
  static void for_each(const Engine& engine, Fn&& fn) {
    if (engine.saved()) fn(engine.saved());
    for (const auto* stack : {&engine.undo_stack(), &engine.redo_stack()})
      for (const auto& step : *stack)
        if (step.session) fn(step.session);
  }

 private:
  void take(const SessionPtr& step) {
    auto [at, fresh] = looked_.try_emplace(step.get(), step);
    // The address of a snapshot since freed may be another's now.
    if (!fresh && at->second.lock() == step) return;
    at->second = step;
    const auto add = [&](const std::string& folder, const std::string& stored) {
      if (auto name = referred_name(folder, stored)) names_.insert(std::move(*name));
    };
    const std::string folder = step->path ? *step->path : std::string();
    for (const auto& source : step->sources) add(source.unsaved ? std::string() : folder, source.path);
    for (const auto& video : step->videos) add(folder, video.path);
    for (const auto& [id, audio] : step->pool.entries())
      if (audio) add({}, std::string(audio->file_path()));
  }

  std::mutex mutex_;
  std::unordered_map<const Session*, std::weak_ptr<const Session>> looked_;
  std::unordered_set<std::string> names_;
  std::size_t gathered_ = 0;
};

ReferredHistory& referred_history() {
  static ReferredHistory* history = new ReferredHistory();
  return *history;
}

}  // namespace

std::optional<EngineError> medium_target(const Engine& engine, const fs::path& target) {
  const auto refused = [&] {
    return EngineError::io(
        fmt::format("{}: the session uses this file as a medium (its clips, undo history or clipboard); "
                    "not written over",
                    target.string()));
  };
  // What may change between calls is looked at anew: the session itself and the clipboard.
  Referred now;
  now.add(engine.session());
  now.add(engine.clipboard());
  if (names_target(now.paths(), target)) return refused();
  if (!referred_history().names_target(engine, target, now.paths())) return std::nullopt;
  Referred history;
  ReferredHistory::for_each(engine, [&](const SessionPtr& step) { history.add(*step); });
  if (names_target(history.paths(), target)) return refused();
  return std::nullopt;
}

}  // namespace halvorin::engine::io
