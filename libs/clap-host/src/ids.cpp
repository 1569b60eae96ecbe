/*
 * Checks external ids, turns errors into user text and descriptors into JSON. Error wording and
 * the common listing fields come from the shared external plug-in helpers, so this code adds only
 * the parts particular to CLAP.
 */
#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/ids.hpp>
#include <halvorin/dsp/external.hpp>

namespace halvorin::clap_host {

// "clap:com.a.b" gives "com.a.b", while "clap:" and "CLAP:com.a.b" give nullopt. The result is
// valid only as long as the text behind `id`.
std::optional<std::string_view> parse_id(std::string_view id) noexcept {
  if (!id.starts_with(kIdPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kIdPrefix.size());
  // The id goes to the factory as a NUL-terminated string.
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return std::nullopt;
  return rest;
}

ClapError ClapError::load(const std::filesystem::path& path, std::string reason) {
  return {Load{base::utf8_lossy(path.native()), std::move(reason)}};
}

std::string ClapError::message() const {
  using dsp::external::ErrorKind;
  // One overload per error kind, so a kind added to the variant without one here fails to compile.
  struct Text {
    std::string operator()(const Load& e) const { return text(ErrorKind::Load, e.path, e.reason); }
    std::string operator()(const NotFound& e) const { return text(ErrorKind::NotFound, e.id, {}); }
    std::string operator()(const Create& e) const { return text(ErrorKind::Create, e.id, e.reason); }
    std::string operator()(const Process& e) const { return text(ErrorKind::Process, e.message, {}); }
    std::string operator()(const Unsupported&) const { return text(ErrorKind::Unsupported, {}, {}); }
    static std::string text(ErrorKind kind, std::string_view subject, std::string_view reason) {
      return dsp::external::error_text("CLAP", kind, subject, reason);
    }
  };
  return std::visit(Text{}, kind);
}

// Whole words only: "instrument-fx" does not count. This is narrower than category_from_features,
// where "synthesizer" alone already gives Category::Instrument.
bool is_instrument_features(const std::vector<std::string>& features) noexcept {
  for (const auto& f : features)
    if (base::eq_ignore_ascii_case(f, "instrument")) return true;
  return false;
}

std::expected<json::Value, std::string> ClapDescriptor::serialize() const {
  // The shared listing can fail, and its error is passed on before the CLAP fields are added.
  auto v = dsp::external::listing(*this);
  if (!v) return v;
  (*v)["plugin_id"] = plugin_id;
  (*v)["description"] = description;
  (*v)["features"] = features;
  return v;
}

std::expected<json::Value, std::string> serialize(const std::vector<ClapDescriptor>& list) {
  return dsp::external::serialize_list(list);
}

}  // namespace halvorin::clap_host
