#pragma once
// Read-only reports of the engine's current session: JSON for scripts and clients, and a tab-separated
// text summary. Built afresh on every call; they never fail and never change anything.

#include <halvorin/json/value.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <optional>
#include <string>

namespace halvorin::engine {
class Engine;
}

namespace halvorin::engine::inspect {

// The whole-session report; `detailed` adds insert parameters and automation points to each track.
json::Value session(const Engine& engine, bool detailed);
json::Value track_json(const Engine& engine, const model::track::Track& track, bool detailed);
json::Value clip_json(const model::session::Session& session, const model::clip::Clip& clip);
// The first track with the id, always detailed; none when no track has it.
std::optional<json::Value> track(const Engine& engine, model::TrackId id);
// The clip on an active playlist, with "track" and, for MIDI clips, "note_list"; none when not found.
std::optional<json::Value> clip(const Engine& engine, model::ClipId id);

// The plain-text summary: header, files, track listing with clips, markers.
std::string session_text(const Engine& engine);

}  // namespace halvorin::engine::inspect
