// The Clip List table: clearing clips and audio files out of the session. Files on disk are never
// touched; a file still used on the timeline goes only when the caller asks for its clips to go too.

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

namespace halvorin::engine::cmd::clip_list {

GuardResult has_list_selection(const Engine& engine);
CmdResult clear(Engine& engine, const json::Value& params);

namespace {

using json::Value;
constexpr std::string_view kId = "clip.clear";

// "clips" or "sources" as a set of ids; an absent key is empty, anything but an array of non-negative
// integers is refused.
std::expected<std::set<std::uint64_t>, EngineError> id_set(const Value& params, std::string_view key) {
  std::set<std::uint64_t> out;
  const auto* list = raw_param(params, key);
  if (!list) return out;
  auto refuse = [&] { return std::unexpected(bad(kId, fmt::format("`{}` must be an array of ids", key))); };
  if (!list->is_array()) return refuse();
  for (const auto& v : *list) {
    auto n = index_value(v);
    if (!n) return refuse();
    out.insert(*n);
  }
  return out;
}

bool uses(const model::clip::Clip& c, const std::set<std::uint64_t>& files) {
  const auto* audio = c.content.audio();
  return audio != nullptr && files.contains(audio->source.get());
}

}  // namespace

// Texts longer than a line, kept whole.
// clang-format off
constexpr std::string_view kParams = "{clips?: [id], sources?: [id], with_clips?: bool} — removes clips and audio files from the session (files stay on disk); default: the Clip List selection. A file still used on the timeline needs `with_clips: true`, which removes those clips too";
constexpr std::string_view kInUse = "`{}` is used by {} clip{} on the timeline; pass `with_clips: true` to remove them too";
// clang-format on

GuardResult has_list_selection(const Engine& engine) {
  const auto& edit = engine.session().edit;
  if (edit.selected_clips.empty() && edit.selected_sources.empty())
    return std::unexpected(std::string("select clips or files in the Clip List"));
  return {};
}

CmdResult clear(Engine& engine, const Value& params) {
  const auto& s = engine.session();
  std::set<std::uint64_t> clips;
  std::set<std::uint64_t> files;
  if (raw_param(params, "clips") || raw_param(params, "sources")) {
    auto c = id_set(params, "clips");
    if (!c) return std::unexpected(c.error());
    auto f = id_set(params, "sources");
    if (!f) return std::unexpected(f.error());
    clips = std::move(*c);
    files = std::move(*f);
  } else {
    for (auto id : s.edit.selected_clips) clips.insert(id.get());
    for (auto id : s.edit.selected_sources) files.insert(id.get());
  }
  // Every check below is one pass over the clips or the files, whatever the number asked for.
  const auto all = s.all_clips();
  std::unordered_set<std::uint64_t> present;
  present.reserve(all.size());
  for (const auto* c : all) present.insert(c->id.get());
  for (auto id : clips)
    if (!present.contains(id)) return std::unexpected(bad(kId, fmt::format("no clip with id {}", id)));
  std::unordered_set<std::uint64_t> known;
  known.reserve(s.sources.size());
  for (const auto& src : s.sources) known.insert(src.id.get());
  for (auto id : files)
    if (!known.contains(id)) return std::unexpected(bad(kId, fmt::format("no audio file with id {}", id)));
  if (clips.empty() && files.empty())
    return std::unexpected(
        bad(kId, "nothing to clear: pass `clips` or `sources`, or select them in the Clip List"));

  const bool with_clips = bool_param(params, "with_clips").value_or(false);
  if (!with_clips) {
    std::map<std::uint64_t, std::int64_t> kept;  // the clips left playing each file, by file
    for (const auto* c : all)
      if (uses(*c, files) && !clips.contains(c->id.get())) ++kept[c->content.audio()->source.get()];
    // The first file in id order that is still in use is the one named.
    if (!kept.empty()) {
      const auto [file, n] = *kept.begin();
      return std::unexpected(
          bad(kId, fmt::format(kInUse, s.source(model::SourceId{file})->name, n, n == 1 ? "" : "s")));
    }
  }
  std::set<std::uint64_t> doomed = clips;
  for (const auto* c : all)
    if (uses(*c, files)) doomed.insert(c->id.get());

  auto& session = engine.session_mut();
  auto gone = [&](const model::clip::Clip& c) { return doomed.contains(c.id.get()); };
  for (auto& handle : session.tracks) {
    const auto& lists = handle->playlists;
    if (std::ranges::none_of(lists, [&](const auto& p) { return std::ranges::any_of(*p.clips, gone); }))
      continue;
    for (auto& playlist : handle.mut().playlists)
      if (std::ranges::any_of(*playlist.clips, gone)) std::erase_if(playlist.clips.mut(), gone);
  }
  std::erase_if(session.sources, [&](const auto& src) { return files.contains(src.id.get()); });
  for (auto file : files) session.pool.remove(model::SourceId{file});
  std::erase_if(session.edit.selected_clips, [&](model::ClipId id) { return doomed.contains(id.get()); });
  std::erase_if(session.edit.selected_sources, [&](model::SourceId id) { return files.contains(id.get()); });
  return Value{{"clips", doomed.size()}, {"sources", files.size()}};
}

std::vector<CommandSpec> specs() {
  return {CommandSpec{.shortcut = "Cmd+Shift+B",
                      .id = kId,
                      .label = "Clear Clips",
                      .menu = {},
                      .params = kParams,
                      .enabled = has_list_selection,
                      .run = clear,
                      .journaled = true,
                      .undoable = true,
                      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::clip_list
