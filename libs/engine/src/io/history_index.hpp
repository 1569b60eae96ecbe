#pragma once
// The audio a session's history holds, kept between saves. A step of the history never changes once
// taken, and a long session holds hundreds of them, each naming every medium of its time: a save that
// looked through every step for the media it must keep grew with the session. Each step is looked at
// once here; what a save then goes through is the distinct audio of the history, told in a steady order.

#include <halvorin/model/session.hpp>
#include <halvorin/model/source.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin::engine {
class Engine;
}

namespace halvorin::engine::io {

class HistoryIndex {
 public:
  struct Held {
    model::source::SourcePool::Entry audio;
    const std::optional<std::string>* name = nullptr;  // of a source that plays it, where one does
  };

  // Brings the index to the history as it is now: every undo and redo step.
  void update(const Engine& engine);
  // The audio of the history, each once, in the order first seen: valid until the next update.
  std::vector<Held> held() const;
  // Whether the step holds one of `audio` (pointers sorted).
  bool holds_any(const model::session::Session* step,
                 const std::vector<const model::source::SourceAudio*>& audio) const;

 private:
  struct Step {
    std::weak_ptr<const model::session::Session> session;
    std::vector<const model::source::SourceAudio*> audio;
    bool live = false;
  };
  // An audio object the steps hold: not kept alive by the index, since every step that holds it does.
  struct Audio {
    std::weak_ptr<const model::source::SourceAudio> audio;
    std::optional<std::string> name;  // from the first step that has a source for it
    std::uint64_t order = 0;          // when first seen
    std::size_t steps = 0;            // how many steps hold it
  };
  void add(const std::shared_ptr<const model::session::Session>& session, Step& step);
  void drop(Step& step);

  std::unordered_map<const model::session::Session*, Step> steps_;
  std::unordered_map<const model::source::SourceAudio*, Audio> audio_;
  std::uint64_t next_ = 0;
};

}  // namespace halvorin::engine::io
