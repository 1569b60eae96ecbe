#pragma once
// VST3 plug-in ids ("vst3:" and 32 hexadecimal digits), the host's error type and the descriptor of one
// audio class found by a scan.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/json/value.hpp>

namespace halvorin::vst3_host {

using ClassId = std::array<std::uint8_t, 16>;

// The class id of "vst3:" followed by exactly 32 hexadecimal digits (either case); none otherwise.
std::optional<ClassId> parse_id(std::string_view id);

// The 32 upper-case hexadecimal digits of a class id, bytes in stored order.
std::string hex(const ClassId& cid);

class Vst3Error {
 public:
  enum class Kind { Load, NotFound, Create, Process, Unsupported };

  static Vst3Error load(std::string path, std::string reason);
  static Vst3Error not_found(std::string id);
  static Vst3Error create(std::string id, std::string reason);
  static Vst3Error process(std::string message);
  static Vst3Error unsupported();

  Kind kind() const noexcept { return kind_; }
  // Load: the path; NotFound and Create: the id; Process: the message.
  const std::string& subject() const noexcept { return a_; }
  // Load and Create: the reason.
  const std::string& reason() const noexcept { return b_; }
  // The message shown to the user.
  std::string text() const;

 private:
  Vst3Error(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};

struct Vst3Descriptor {
  std::string id;        // "vst3:" + class_id
  std::string class_id;  // 32 upper-case hexadecimal digits
  std::string name;
  std::string vendor;
  std::string version;
  std::string sdk_version;
  std::vector<std::string> sub_categories;
  dsp::Category category = dsp::Category::Other;
  bool is_instrument = false;
  std::filesystem::path path;  // the bundle, not the binary inside it

  // The JSON object of the listings; fails with "path contains invalid UTF-8 characters".
  std::expected<json::Value, std::string> serialize() const;
};

// A JSON array of descriptor objects; fails like `Vst3Descriptor::serialize`.
std::expected<json::Value, std::string> serialize(const std::vector<Vst3Descriptor>& list);

}  // namespace halvorin::vst3_host

template <>
struct fmt::formatter<halvorin::vst3_host::Vst3Error> : fmt::formatter<std::string_view> {
  auto format(const halvorin::vst3_host::Vst3Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
