#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/ids.hpp>

#include <fmt/format.h>

namespace halvorin::clap_host {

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
  struct Text {
    std::string operator()(const Load& e) const {
      return fmt::format("cannot load CLAP plugin {}: {}", e.path, e.reason);
    }
    std::string operator()(const NotFound& e) const { return fmt::format("no CLAP plugin `{}`", e.id); }
    std::string operator()(const Create& e) const {
      return fmt::format("cannot create CLAP plugin `{}`: {}", e.id, e.reason);
    }
    std::string operator()(const Process& e) const { return fmt::format("CLAP processing: {}", e.message); }
    std::string operator()(const Unsupported&) const {
      return "CLAP plugins are not supported on this platform";
    }
  };
  return std::visit(Text{}, kind);
}

bool is_instrument_features(const std::vector<std::string>& features) noexcept {
  for (const auto& f : features)
    if (base::eq_ignore_ascii_case(f, "instrument")) return true;
  return false;
}

std::expected<json::Value, std::string> ClapDescriptor::serialize() const {
  if (!base::is_valid_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  json::Value v = json::Value::object();
  v["id"] = id;
  v["plugin_id"] = plugin_id;
  v["name"] = name;
  v["vendor"] = vendor;
  v["version"] = version;
  v["description"] = description;
  v["features"] = features;
  v["category"] = std::string(json::EnumNames<dsp::Category>::names[static_cast<std::size_t>(category)]);
  v["is_instrument"] = is_instrument;
  v["path"] = path.native();
  return v;
}

std::expected<json::Value, std::string> serialize(const std::vector<ClapDescriptor>& list) {
  json::Value out = json::Value::array();
  for (const auto& d : list) {
    auto v = d.serialize();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace halvorin::clap_host
