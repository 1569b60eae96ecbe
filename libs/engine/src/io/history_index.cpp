#include "io/history_index.hpp"

#include <halvorin/engine/engine.hpp>

#include <algorithm>

namespace halvorin::engine::io {

void HistoryIndex::add(const SessionPtr& session, Step& step) {
  step.session = session;
  step.live = true;
  step.audio.clear();
  for (const auto& [id, audio] : session->pool.entries()) {
    if (!audio) continue;
    step.audio.push_back(audio.get());
    auto [at, fresh] = audio_.try_emplace(audio.get());
    Audio& held = at->second;
    if (fresh) {
      held.audio = audio;
      held.order = next_++;
    }
    ++held.steps;
    if (!held.name)
      if (const auto* source = session->source(id)) held.name = source->name;
  }
}

void HistoryIndex::drop(Step& step) {
  for (const auto* audio : step.audio) {
    const auto at = audio_.find(audio);
    if (at != audio_.end() && --at->second.steps == 0) audio_.erase(at);
  }
  step.audio.clear();
}

void HistoryIndex::update(const Engine& engine) {
  for (auto& [at, step] : steps_) step.live = false;
  std::vector<const SessionPtr*> fresh;
  for (const auto* stack : {&engine.undo_stack(), &engine.redo_stack()})
    for (const auto& entry : *stack) {
      if (!entry.session) continue;
      const auto at = steps_.find(entry.session.get());
      // Still the snapshot looked at before, not another at the address of one since freed.
      if (at != steps_.end() && (at->second.live || at->second.session.lock() == entry.session)) {
        at->second.live = true;
        continue;
      }
      fresh.push_back(&entry.session);
    }
  // What is no longer held goes first: an audio object freed meanwhile may have left its address to a new
  // one that a new step holds.
  for (auto it = steps_.begin(); it != steps_.end();) {
    if (it->second.live) {
      ++it;
      continue;
    }
    drop(it->second);
    it = steps_.erase(it);
  }
  for (const auto* session : fresh) {
    auto [at, added] = steps_.try_emplace(session->get());
    if (added) add(*session, at->second);  // one snapshot in two steps counts once
  }
}

std::vector<HistoryIndex::Held> HistoryIndex::held() const {
  std::vector<std::pair<std::uint64_t, Held>> found;
  found.reserve(audio_.size());
  for (const auto& [at, audio] : audio_)
    if (auto alive = audio.audio.lock()) found.push_back({audio.order, Held{std::move(alive), &audio.name}});
  std::ranges::sort(found, {}, &std::pair<std::uint64_t, Held>::first);
  std::vector<Held> out;
  out.reserve(found.size());
  for (auto& [order, held] : found) out.push_back(std::move(held));
  return out;
}

bool HistoryIndex::holds_any(const model::session::Session* step,
                             const std::vector<const model::source::SourceAudio*>& audio) const {
  const auto at = steps_.find(step);
  if (at == steps_.end()) return true;  // not looked at: it may
  return std::ranges::any_of(at->second.audio,
                             [&](const auto* a) { return std::ranges::binary_search(audio, a); });
}

}  // namespace halvorin::engine::io
