#include <halvorin/engine/engine.hpp>

#include "io/history_index.hpp"

#include <halvorin/base/log.hpp>
#include <halvorin/dsp/external.hpp>

#include <algorithm>
#include <exception>

namespace halvorin::engine {

namespace {

constexpr std::string_view kTarget = "halvorin_engine";

// Any of these keys names an explicit target, which lifts a guard's refusal.
constexpr std::string_view kTargetKeys[] = {"track",   "tracks", "clip", "clips",
                                            "sources", "start",  "end",  "at"};

bool names_target(const json::Value& params) {
  if (!params.is_object()) return false;
  return std::ranges::any_of(kTargetKeys, [&](std::string_view k) { return params.contains(k); });
}

// Keys whose text names a file or a folder.
constexpr std::string_view kPathKeys[] = {"path", "paths", "dir"};

bool holds_nul(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  return v.is_array() && std::ranges::any_of(v, [](const json::Value& e) { return holds_nul(e); });
}

// The key of a path parameter holding a NUL. The system sees a name only up to its first NUL, so
// "notes.txt\0.wav" would write notes.txt as a WAV: such a path is refused before anything runs.
std::optional<std::string_view> nul_in_path(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  for (std::string_view key : kPathKeys)
    if (const auto it = params.find(key); it != params.end() && holds_nul(*it)) return key;
  return std::nullopt;
}

// Zoom states compared member by member as numbers: a NaN on either side counts as a difference.
bool same_zoom(const model::session::ZoomState& a, const model::session::ZoomState& b) {
  return a == b;
}

}  // namespace

Engine::Engine() : Engine(Session{}) {}

Engine::Engine(Session session)
    : session_(std::make_shared<const Session>(std::move(session))), saved_(session_) {
  install_panic_hook();
}

Engine::~Engine() = default;

io::HistoryIndex& Engine::history_index() const {
  if (!history_index_) history_index_ = std::make_unique<io::HistoryIndex>();
  return *history_index_;
}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

Session& Engine::writable() {
  // The snapshot is shared with `saved`, the history or a caller: copy before the first write.
  if (session_.use_count() != 1) session_ = std::make_shared<const Session>(*session_);
  return const_cast<Session&>(*session_);
}

Session& Engine::session_mut() {
  ++revision_;
  modified_ = true;
  return writable();
}

void Engine::take_session(Session session) {
  ++revision_;
  modified_ = true;
  session_ = std::make_shared<const Session>(std::move(session));
}

model::session::ZoomState& Engine::zoom_mut() {
  modified_ = true;
  return writable().edit.zoom;
}

CmdResult Engine::execute(std::string_view id, const json::Value& params) {
  const CommandSpec* row = cmd::find_command(id);
  if (!row) return std::unexpected(EngineError::unknown_command(std::string(id)));
  return execute_spec(*row, params);
}

namespace {

// What a command was doing, in words, for the message of a plug-in that failed during it.
std::string doing(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kDoing[] = {
      {"file.bounce_mix", "the bounce"},
      {"file.bounce_stems", "the stems bounce"},
      {"track.bounce", "the track bounce"},
      {"track.commit", "the commit"},
      {"track.freeze", "the freeze"},
      {"duzuzevavu.process", "the offline processing"},
      {"clip.effects_render", "the clip effects render"},
      {"mix.insert", "the insert"},
  };
  for (const auto& [command, words] : kDoing)
    if (command == id) return std::string(words);
  return fmt::format("`{}`", id);
}

// A plug-in that crashed, hung or was stopped while the command ran (in its helper: this process goes on)
// makes the command fail, whatever the command made of the plug-in's silence.
CmdResult plugin_fault_result(std::string_view id, CmdResult result) {
  auto fault = dsp::external::take_plugin_fault();
  if (!fault) return result;
  if (fault->plugin.empty()) return std::unexpected(EngineError::failed(std::move(fault->detail)));
  const std::string_view what = fault->stopped ? "was stopped" : fault->hung ? "hung" : "crashed";
  return std::unexpected(EngineError::failed(
      fmt::format("plug-in {} {} during {}: {}", fault->plugin, what, doing(id), fault->detail)));
}

}  // namespace

CmdResult Engine::execute_spec(const CommandSpec& spec, const json::Value& params) {
  const CommandSpec* row = &spec;
  const auto id = row->id;
  if (auto key = nul_in_path(params))
    return std::unexpected(
        EngineError::bad_params(std::string(id), fmt::format("`{}` contains a NUL character", *key)));
  if (row->enabled) {
    cmd::GuardResult allowed;
    try {
      allowed = row->enabled(*this);
    } catch (...) {
      // A guard only reads; a fault in one is reported like a handler's instead of ending the process.
      auto text = panic_message(std::current_exception());
      report_fault(fmt::format("{} (guard of `{}`)", text, id));
      return std::unexpected(EngineError::internal(std::string(id), std::move(text)));
    }
    if (!allowed && !names_target(params))
      return std::unexpected(EngineError::unavailable(std::string(id), std::move(allowed.error())));
  }
  return row->view_only ? run_view_only(*row, params) : run_recorded(*row, params);
}

namespace {

// Runs the row's handler into `result` with no plug-in fault pending. A fault inside the handler is reported
// and its text given back, instead of ending the process.
std::optional<std::string> run_caught(Engine& engine, const CommandSpec& row, const json::Value& params,
                                      CmdResult& result) {
  (void)dsp::external::take_plugin_fault();
  try {
    result = row.run(engine, params);
    return std::nullopt;
  } catch (...) {
    auto text = panic_message(std::current_exception());
    report_fault(fmt::format("{} (command `{}`)", text, row.id));
    return text;
  }
}

}  // namespace

CmdResult Engine::run_view_only(const CommandSpec& row, const json::Value& params) {
  const auto zoom = session_->edit.zoom;
  CmdResult result;
  if (auto fault = run_caught(*this, row, params, result))
    result = std::unexpected(EngineError::internal(std::string(row.id), std::move(*fault)));
  result = plugin_fault_result(row.id, std::move(result));
  if (!result && !same_zoom(session_->edit.zoom, zoom)) writable().edit.zoom = zoom;
  return result;
}

CmdResult Engine::run_recorded(const CommandSpec& row, const json::Value& params) {
  SessionPtr before = session_;  // a second holder, so the first write copies
  const auto revision = revision_;
  const auto modified = modified_;
  CmdResult result;
  if (auto fault = run_caught(*this, row, params, result)) {
    (void)dsp::external::take_plugin_fault();
    session_ = std::move(before);
    revision_ = revision + 1;
    modified_ = modified;
    return std::unexpected(EngineError::internal(std::string(row.id), std::move(*fault)));
  }
  result = plugin_fault_result(row.id, std::move(result));
  if (!result) {
    if (session_ != before) {
      session_ = std::move(before);
      ++revision_;
      modified_ = modified;
    }
    return result;
  }
  if (row.undoable && session_ != before) push_undo(std::string(row.label), std::move(before));
  if (row.journaled) journal_.push_back({std::string(row.id), params});
  return result;
}

void Engine::push_undo(std::string label, SessionPtr before) {
  if (before == session_) return;
  undo_stack_.push_back({std::move(label), std::move(before)});
  redo_stack_.clear();
  if (undo_stack_.size() > undo_limit_)
    undo_stack_.erase(undo_stack_.begin(),
                      undo_stack_.begin() + static_cast<std::ptrdiff_t>(undo_stack_.size() - undo_limit_));
}

namespace {

// Moves the newest step of `from` onto `to`, swapping snapshots with the current session.
bool step(std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& to, SessionPtr& current) {
  if (from.empty()) return false;
  HistoryEntry entry = std::move(from.back());
  from.pop_back();
  std::swap(entry.session, current);
  to.push_back(std::move(entry));
  return true;
}

}  // namespace

bool Engine::undo() {
  if (!step(undo_stack_, redo_stack_, session_)) return false;
  ++revision_;
  modified_ = true;
  return true;
}

bool Engine::redo() {
  if (!step(redo_stack_, undo_stack_, session_)) return false;
  ++revision_;
  modified_ = true;
  return true;
}

std::vector<std::string> Engine::undo_history() const {
  std::vector<std::string> labels;
  labels.reserve(undo_stack_.size());
  for (const auto& e : undo_stack_) labels.push_back(e.label);
  return labels;
}

bool Engine::is_dirty() const {
  if (!modified_) return false;
  if (dirty_cache_.first == revision_) return dirty_cache_.second;
  bool dirty = false;
  if (session_ != saved_) {
    // Selections, playhead and view do not make a session dirty: take them from the saved session.
    Session current = *session_;
    const auto& kept = saved_->edit;
    auto& e = current.edit;
    e.selected_tracks = kept.selected_tracks;
    e.selected_clips = kept.selected_clips;
    e.selection = kept.selection;
    e.playhead = kept.playhead;
    e.zoom = kept.zoom;
    e.timeline_selection = kept.timeline_selection;
    dirty = !(current == *saved_);
  }
  dirty_cache_ = {revision_, dirty};
  return dirty;
}

void Engine::mark_clean() {
  modified_ = false;
  saved_ = session_;
}

void Engine::replace_session(Session session) {
  transport_.position = std::max<std::int64_t>(session.edit.selection.start, 0);
  transport_.playing = false;
  transport_.recording = false;
  transport_requests_.clear();
  transport_requests_.push_back({TransportRequest::Kind::SessionChanged, 0});
  session_ = std::make_shared<const Session>(std::move(session));
  saved_ = session_;
  undo_stack_.clear();
  redo_stack_.clear();
  ++revision_;
  modified_ = false;
}

std::vector<model::TrackId> Engine::target_tracks() const {
  std::vector<model::TrackId> out;
  const auto& selected = session_->edit.selected_tracks;
  if (selected.empty()) return out;
  for (const auto& t : session_->tracks)
    if (std::ranges::find(selected, t->id) != selected.end()) out.push_back(t->id);
  return out;
}

void Engine::message(std::string text) {
  base::log::info(kTarget, "{}", text);
  messages_.push_back(std::move(text));
  if (messages_.size() > kMessageLimit)
    messages_.erase(messages_.begin(),
                    messages_.begin() + static_cast<std::ptrdiff_t>(messages_.size() - kMessageLimit));
}

}  // namespace halvorin::engine

namespace halvorin::json {

void Codec<engine::TransportStatus>::write(Out& o, const engine::TransportStatus& v) {
  o.begin_object();
  o.field("playing", v.playing);
  o.field("recording", v.recording);
  o.field("position", v.position);
  o.end_object();
}

Status Codec<engine::TransportStatus>::read(const Node& n, engine::TransportStatus& out) {
  return Record(n, "TransportStatus")
      .req("playing", out.playing)
      .req("recording", out.recording)
      .req("position", out.position)
      .finish();
}

}  // namespace halvorin::json
