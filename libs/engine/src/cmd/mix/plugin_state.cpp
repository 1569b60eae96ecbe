// The `plugin_state` command table: stores or clears the saved state of an insert or an instrument. The
// state can be large, so the row is neither journaled nor undoable.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/base/text.hpp>
#include <halvorin/model/base64.hpp>
#include <halvorin/model/session.hpp>

#include <limits>

namespace halvorin::engine::cmd::plugin_state {

using json::Value;

namespace {

// Stores decoded state bytes on one plugin of one track, or clears them when no state is given.
// The slot text or number is first reduced to a single index type that covers both the mixer
// inserts and the track's instrument. Track, slot, base64 text and slot occupancy are checked in
// that order against the read-only session, so a refused request returns before `session_mut()` is
// called.
constexpr std::string_view kId = "mix.insert_state";
// The largest `size_t` cannot collide with a parsed slot of 0..9. It must be compared before the
// value is used as an index into the inserts.
constexpr std::size_t kInstrument = std::numeric_limits<std::size_t>::max();

// An insert slot 0..9, or `kInstrument`.
Read<std::size_t> state_slot(const Value& slot) {
  // Signed integers count when they are not negative. A number such as -1 or 2.5 falls through to
  // the string test and is refused there.
  if (slot.is_number_unsigned() || (slot.is_number_integer() && slot.get<std::int64_t>() >= 0)) {
    const auto v = slot.get<std::uint64_t>();
    // Compared at 64 bits, before the cast, so a huge number cannot wrap into the valid range.
    if (v > 9) return std::unexpected(bad(kId, "slot out of range"));
    return static_cast<std::size_t>(v);
  }
  if (!slot.is_string()) return std::unexpected(bad(kId, "`slot` must be a number or a letter"));
  const auto text = base::to_ascii_lower(base::trim(slot.get_ref<const std::string&>()));
  if (text == "instrument") return kInstrument;
  if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'j') return static_cast<std::size_t>(text[0] - 'a');
  // A decimal with an optional "+"; leading zeros are fine, anything above 9 is out of range.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Besides letters past "j", this also catches "-1", an empty text and a lone "+".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(bad(kId, "slot out of range"));
  const auto first = digits.find_first_not_of('0');
  // A text of zeros only, such as "000", has no first significant digit. It has to leave here,
  // because `npos` would break the subtraction and the index below.
  if (first == std::string_view::npos) return std::size_t{0};
  // Counting significant digits avoids converting a text of any length: "+07" leaves one digit and
  // gives 7, while "010" leaves two and is refused.
  if (digits.size() - first > 1) return std::unexpected(bad(kId, "slot out of range"));
  return static_cast<std::size_t>(digits[first] - '0');
}

}  // namespace

CmdResult insert_state(Engine& engine, const Value& params) {
  auto track = track_param(engine, kId, params, "track");
  if (!track) return std::unexpected(track.error());
  if (!*track) return std::unexpected(bad(kId, "`track` required"));
  const auto* slot_it = raw_param(params, "slot");
  if (!slot_it) return std::unexpected(bad(kId, "`slot` required"));
  auto slot = state_slot(*slot_it);
  if (!slot) return std::unexpected(slot.error());

  std::optional<model::b64::Bytes> bytes;
  const auto* state_it = raw_param(params, "state");
  // A missing `state` and an explicit null both leave `bytes` unset, which means "clear" further
  // down.
  if (state_it && !state_it->is_null()) {
    if (!state_it->is_string()) return std::unexpected(bad(kId, "`state` must be a base64 string or null"));
    bytes = model::b64::decode(state_it->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(bad(kId, "`state` is not valid base64 (or is too large)"));
  }

  const auto* current = engine.session().track(**track);
  // The insert list may be shorter than the slot number, so its size is tested before the entry
  // itself.
  const bool empty = *slot == kInstrument
                         ? !current->instrument
                         : *slot >= current->mixer.inserts.size() || !current->mixer.inserts[*slot];
  if (empty) return std::unexpected(bad(kId, "empty slot"));
  auto* t = engine.session_mut().track_mut(**track);
  // Both dereferences rely on the occupancy check above.
  auto& target = *slot == kInstrument ? *t->instrument : *t->mixer.inserts[*slot];
  if (!bytes) {
    target.state.reset();
    return Value{{"bytes", 0}};
  }
  target.set_state_bytes(*bytes);
  return Value{{"bytes", bytes->size()}};
}

std::vector<CommandSpec> specs() {
  return {CommandSpec{.shortcut = std::nullopt,
                      .id = kId,
                      .label = "Store Plugin State",
                      .menu = {},
                      .params =
                          R"({track, slot: 0..9 | "a".."j" | "instrument", state: base64 | null} → {bytes}. )"
                          R"(Not undoable and not journaled (states can be large).)",
                      .enabled = has_tracks,
                      .run = insert_state,
                      .journaled = false,
                      .undoable = false,
                      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::plugin_state
