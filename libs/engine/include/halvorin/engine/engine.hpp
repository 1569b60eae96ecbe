#pragma once
// The engine: the one object through which the session changes. It holds the session as a shared,
// immutable snapshot and copies it on the first write after it has been shared; undo and redo keep whole
// snapshots, which share everything a command did not touch. Whether a command changed the session is a
// matter of identity: afterwards the engine no longer holds the snapshot it held before.

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/engine/registry.hpp>

#include <halvorin/model/automation.hpp>
#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/marker.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::engine {

namespace io {
class HistoryIndex;
}

using model::session::Session;
using SessionPtr = std::shared_ptr<const Session>;

// A source the clipboard's clips name, as it was when they were copied: an id alone may name another
// file by the time of the paste (the import undone, a new session started, the id drawn again).
struct CopiedSource {
  model::SourceId id{};
  bool video = false;
  std::string path;
  std::shared_ptr<const model::source::SourceAudio> audio;  // the decoded audio, when there was some

  bool operator==(const CopiedSource&) const = default;
};

// What the copy commands copied. Not part of the session: it survives a session change, and undo and
// redo leave it alone.
struct Clipboard {
  std::vector<std::vector<model::clip::Clip>> clips;  // one list per copied track
  std::vector<std::vector<model::automation::AutomationLane>> automation;
  std::vector<std::vector<std::pair<std::int64_t, float>>> clip_gain;  // (offset, gain) per copied track
  std::vector<std::pair<std::string, double>> clip_effects;
  std::vector<model::markers::MemoryLocation> markers;
  std::int64_t length = 0;
  std::vector<CopiedSource> sources;  // what the clips' source ids named when they were copied
  // The copied clips' effects as they were when copied, by the ids the clips carry here.
  std::vector<std::pair<model::ClipId, ClipEffects>> effects;

  bool empty() const { return clips.empty(); }
  bool operator==(const Clipboard&) const = default;
};

struct HistoryEntry {
  std::string label;
  SessionPtr session;
};

struct TransportStatus {
  std::int64_t position = 0;
  bool playing = false;
  bool recording = false;

  bool operator==(const TransportStatus&) const = default;
};

// A request for a player. Only `Locate` carries a position.
struct TransportRequest {
  // Players know the requests by these codes; 9 was never given out.
  enum class Kind {
    SessionChanged,
    Play,
    Stop,
    TogglePlay,
    Record,
    Locate,
    PlaySelection,
    Pause,
    HalfSpeed,
    AllNotesOff = 10
  };
  Kind kind = Kind::SessionChanged;
  std::int64_t position = 0;

  bool operator==(const TransportRequest&) const = default;
};

struct JournalEntry {
  std::string id;
  json::Value params;
};

class Engine {
 public:
  static constexpr std::size_t kUndoLimit = 200;
  static constexpr std::size_t kMessageLimit = 100;

  // An engine over the default (empty) session.
  Engine();
  explicit Engine(Session session);
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Looks the id up, checks the guard (lifted when the parameters name an explicit target), runs the
  // handler, rolls the session back on failure and records undo and journal entries on success.
  CmdResult execute(std::string_view id, const json::Value& params);
  // `execute` after the lookup: runs a row that need not be in the registry (rows a host adds itself).
  CmdResult execute_spec(const CommandSpec& row, const json::Value& params);

  // ---- the session -------------------------------------------------------------------------------
  const Session& session() const { return *session_; }
  const SessionPtr& snapshot() const { return session_; }
  const SessionPtr& saved() const { return saved_; }
  // Write access: raises the revision, marks the engine modified, copies the snapshot when shared.
  Session& session_mut();
  // `session_mut() = session` without copying the snapshot it replaces first (a save's session, made
  // whole from the one before): raises the revision and marks the engine modified.
  void take_session(Session session);
  // Write access to the zoom state only (view-only commands): marks modified, keeps the revision.
  model::session::ZoomState& zoom_mut();
  // Installs a fresh session (new, open, close): clean, no history, transport reset.
  void replace_session(Session session);
  void mark_clean();
  // Whether the session differs from the saved one in anything but selections, playhead and view.
  bool is_dirty() const;
  bool modified() const { return modified_; }
  std::uint64_t revision() const { return revision_; }

  // ---- history -----------------------------------------------------------------------------------
  bool undo();
  bool redo();
  // Records a step when the current snapshot is no longer `before`; empties redo; keeps at most 200.
  void push_undo(std::string label, SessionPtr before);
  std::vector<std::string> undo_history() const;
  const std::vector<HistoryEntry>& undo_stack() const { return undo_stack_; }
  const std::vector<HistoryEntry>& redo_stack() const { return redo_stack_; }
  // Gives every step of the history (undo and redo) to `replace`, which may swap the step's snapshot for
  // an equal one (a save re-pointing the steps' readers at the files it wrote); labels and order stay.
  template <class Fn>
  void replace_history_snapshots(Fn&& replace) {
    for (auto* stack : {&undo_stack_, &redo_stack_})
      for (auto& entry : *stack) entry.session = replace(entry.session);
  }
  std::size_t undo_limit() const { return undo_limit_; }
  // What the saves of this session have learnt of the audio its history holds, kept between them.
  io::HistoryIndex& history_index() const;

  // ---- selection helpers -------------------------------------------------------------------------
  // The selected tracks, in session order.
  std::vector<model::TrackId> target_tracks() const;

  // ---- state open to handlers --------------------------------------------------------------------
  Clipboard& clipboard() { return clipboard_; }
  const Clipboard& clipboard() const { return clipboard_; }
  std::optional<std::filesystem::path>& path() { return path_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  TransportStatus& transport() { return transport_; }
  const TransportStatus& transport() const { return transport_; }
  std::vector<TransportRequest>& transport_requests() { return transport_requests_; }
  const std::vector<TransportRequest>& transport_requests() const { return transport_requests_; }
  const std::vector<JournalEntry>& journal() const { return journal_; }
  const std::vector<std::string>& messages() const { return messages_; }

  // Logs a notice at info level and keeps the newest 100.
  void message(std::string text);

 private:
  CmdResult run_view_only(const CommandSpec& row, const json::Value& params);
  CmdResult run_recorded(const CommandSpec& row, const json::Value& params);
  Session& writable();

  SessionPtr session_;
  SessionPtr saved_;
  std::vector<HistoryEntry> undo_stack_;
  std::vector<HistoryEntry> redo_stack_;
  Clipboard clipboard_;
  TransportStatus transport_;
  std::vector<TransportRequest> transport_requests_;
  std::vector<JournalEntry> journal_;
  std::vector<std::string> messages_;
  std::optional<std::filesystem::path> path_;
  std::size_t undo_limit_ = kUndoLimit;
  std::uint64_t revision_ = 1;
  mutable std::pair<std::uint64_t, bool> dirty_cache_{0, false};
  mutable std::unique_ptr<io::HistoryIndex> history_index_;
  bool modified_ = false;
};

}  // namespace halvorin::engine

namespace halvorin::json {

// {"playing", "recording", "position"}; as a value the keys come out sorted.
template <>
struct Codec<engine::TransportStatus> {
  static void write(Out& o, const engine::TransportStatus& v);
  static Status read(const Node& n, engine::TransportStatus& out);
};

}  // namespace halvorin::json
