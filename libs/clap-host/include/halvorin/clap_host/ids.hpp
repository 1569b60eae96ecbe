#pragma once
// CLAP plug-in ids ("clap:" + the plug-in's own id), the host's error type, and the descriptor a scan
// yields for each plug-in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/json/value.hpp>

namespace halvorin::clap_host {

inline constexpr std::string_view kIdPrefix = "clap:";

// The CLAP plug-in id inside an external id: the text after "clap:" (lower-case prefix only), at least one
// byte and without NUL bytes. A view into `id`.
std::optional<std::string_view> parse_id(std::string_view id) noexcept;

struct ClapError {
  struct Load {
    std::string path;
    std::string reason;
  };
  struct NotFound {
    std::string id;
  };
  struct Create {
    std::string id;
    std::string reason;
  };
  struct Process {
    std::string message;
  };
  struct Unsupported {};

  std::variant<Load, NotFound, Create, Process, Unsupported> kind;

  static ClapError load(const std::filesystem::path& path, std::string reason);
  static ClapError not_found(std::string id) { return {NotFound{std::move(id)}}; }
  static ClapError create(std::string id, std::string reason) {
    return {Create{std::move(id), std::move(reason)}};
  }
  static ClapError process(std::string message) { return {Process{std::move(message)}}; }

  // The message users see.
  std::string message() const;
};

struct ClapDescriptor {
  std::string id;         // "clap:" + plugin_id
  std::string plugin_id;  // as the factory reports it
  std::string name;
  std::string vendor;
  std::string version;
  std::string description;
  std::vector<std::string> features;
  dsp::Category category = dsp::Category::Other;
  bool is_instrument = false;
  std::filesystem::path path;  // the bundle, not the binary inside it

  // A JSON object with one key per field; fails with "path contains invalid UTF-8 characters".
  std::expected<json::Value, std::string> serialize() const;

  bool operator==(const ClapDescriptor&) const = default;
};

// A JSON array of the descriptors' objects.
std::expected<json::Value, std::string> serialize(const std::vector<ClapDescriptor>& list);

// True when any feature equals "instrument", ignoring ASCII case.
bool is_instrument_features(const std::vector<std::string>& features) noexcept;

}  // namespace halvorin::clap_host
