/*
 * Creates plug-in inserts, converts their saved state between bytes and base64 text, and reads and
 * writes them as JSON. The state is held as text, so the codec passes it through unchanged and
 * decoding happens when state_bytes is called. Parameters take a path of their own through
 * finite_params, which drops unusable numbers instead of refusing the insert.
 */
#include <halvorin/model/insert.hpp>

#include <halvorin/base/numbers.hpp>

#include <cmath>

namespace halvorin::model::mixer {

// An insert made here carries a preset label, while one read from a document without a `preset`
// key has none.
Insert Insert::make(std::string_view plugin) {
  Insert ins;
  ins.plugin = std::string(plugin);
  ins.preset = "<factory default>";
  return ins;
}

std::optional<b64::Bytes> Insert::state_bytes() const {
  if (!state) return std::nullopt;
  return b64::decode(*state);
}

// Empty input clears the state instead of storing an empty text, so state_bytes then gives nullopt
// and the writer leaves the key out.
void Insert::set_state_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    state.reset();
  else
    state = b64::encode(bytes);
}

}  // namespace halvorin::model::mixer

namespace halvorin::json {

Status finite_params(const Node& n, std::map<std::string, float>& out) {
  if (n.kind() != Kind::Object) return std::unexpected(invalid_type(n, "a map"));
  // A repeated key counts by its last value (a later null drops an earlier number), so filter only after
  // every entry is in.
  std::map<std::string, std::optional<double>> read;
  for (const Member& m : n.members()) {
    std::optional<double> v;
    if (!m.value().is_null()) {
      double d = 0.0;
      if (auto st = read_f64(m.value(), d); !st) return st;
      v = d;
    }
    // With gain given as 0.5 and then as null, the null overwrites the number and the loop below
    // drops gain.
    read.insert_or_assign(std::string(m.key()), v);
  }
  std::map<std::string, float> r;
  for (auto& [key, v] : read) {
    if (!v) continue;
    // The finite check comes after narrowing because a finite double can be too large for a float:
    // 1e39 passes as a double but lies beyond the float limit of about 3.4e38.
    const float f = base::narrow_f32(*v);
    if (std::isfinite(f)) r.emplace(key, f);
  }
  out = std::move(r);
  return {};
}

void Codec<model::mixer::Insert>::write(Out& o, const model::mixer::Insert& ins) {
  o.begin_object();
  o.field("plugin", ins.plugin);
  o.field("params", ins.params);
  o.field("bypass", ins.bypass);
  o.field("active", ins.active);
  o.field("preset", ins.preset);
  // An unset state or sample leaves its key out altogether instead of writing a null.
  if (ins.state) o.field("state", *ins.state);
  if (ins.sample) o.field("sample", *ins.sample);
  o.end_object();
}

Status Codec<model::mixer::Insert>::read(const Node& n, model::mixer::Insert& out) {
  model::mixer::Insert ins;  // defaults of a key left out: active, no preset, no state, no sample
  auto st = Record(n, "Insert")
                .req("plugin", ins.plugin)
                .custom("params", Record::Presence::Defaulted,
                        [&ins](const Node& v) { return finite_params(v, ins.params); })
                .opt("bypass", ins.bypass)
                .opt("active", ins.active)
                .opt("preset", ins.preset)
                .opt("state", ins.state)
                .opt("sample", ins.sample)
                .finish();
  if (st) out = std::move(ins);
  return st;
}

}  // namespace halvorin::json
