/*
 * Orders, thins out and measures the notes and events of a sequence. `remove_duplicates` relies on
 * sorting first, which brings rivals for one place together, and ends with `sort()`, so its result
 * has the same order as a plain sort.
 */
#include <halvorin/base/numbers.hpp>
#include <halvorin/midi/sequence.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

namespace halvorin::midi {

std::int64_t Note::end() const noexcept {
  return base::sat_add(start, length);
}

namespace {

// Release velocity is not compared; notes differing only there keep their given order through the
// stable sort.
bool note_before(const Note& a, const Note& b) {
  return std::tie(a.start, a.pitch, a.channel, a.length, a.velocity) <
         std::tie(b.start, b.pitch, b.channel, b.length, b.velocity);
}

void sort_ctrls(std::vector<CtrlEvent>& ctrls) {
  std::stable_sort(ctrls.begin(), ctrls.end(),
                   [](const CtrlEvent& a, const CtrlEvent& b) { return a.tick < b.tick; });
}

}  // namespace

void Sequence::sort() {
  std::stable_sort(notes.begin(), notes.end(), note_before);
  sort_ctrls(ctrls);
}

std::size_t Sequence::remove_duplicates() {
  const std::size_t before = notes.size() + ctrls.size();

  // Longest first within each (start, pitch, channel) group, so the kept first one is the longest; equal
  // lengths keep their given order.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    if (std::tie(a.start, a.pitch, a.channel) != std::tie(b.start, b.pitch, b.channel))
      return std::tie(a.start, a.pitch, a.channel) < std::tie(b.start, b.pitch, b.channel);
    return a.length > b.length;
  });
  // Must compare the same three fields as the sort above, since `std::unique` only collapses
  // neighbours.
  auto same_slot = [](const Note& a, const Note& b) {
    return a.start == b.start && a.pitch == b.pitch && a.channel == b.channel;
  };
  notes.erase(std::unique(notes.begin(), notes.end(), same_slot), notes.end());

  sort_ctrls(ctrls);
  std::vector<CtrlEvent> kept;
  kept.reserve(ctrls.size());
  for (const auto& e : ctrls) {
    bool merged = false;
    // Events are sorted by tick alone, so the scan walks back over all kept events of this tick. A
    // repeat overwrites the earlier entry in its place: CC 7 = 10, CC 10 = 5, CC 7 = 20 becomes CC
    // 7 = 20, CC 10 = 5.
    for (auto it = kept.rbegin(); it != kept.rend() && it->tick == e.tick; ++it) {
      if (it->channel == e.channel && it->kind == e.kind) {
        *it = e;
        merged = true;
        break;
      }
    }
    if (!merged) kept.push_back(e);
  }
  ctrls = std::move(kept);

  sort();
  return before - (notes.size() + ctrls.size());
}

std::int64_t Sequence::end_tick() const noexcept {
  if (notes.empty() && ctrls.empty()) return 0;
  // Starting at the minimum rather than 0 lets content that ends before tick 0 report its negative
  // end.
  std::int64_t end = std::numeric_limits<std::int64_t>::min();
  for (const auto& n : notes) end = std::max(end, n.end());
  for (const auto& e : ctrls) end = std::max(end, e.tick);
  return end;
}

}  // namespace halvorin::midi
