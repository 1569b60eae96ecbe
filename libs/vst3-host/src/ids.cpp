/*
 * Converts class ids between text and bytes, builds the host's error values and turns descriptors
 * into JSON. Parsing accepts either letter case and needs the prefix, while formatting writes
 * upper-case digits without it. An error carries two strings whose meaning depends on its kind;
 * its message comes from wording shared with other external plug-in formats. The JSON likewise
 * starts from a shared listing, to which the VST3 fields are added.
 */
#include <halvorin/vst3_host/ids.hpp>

#include <halvorin/dsp/external.hpp>

namespace halvorin::vst3_host {

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<ClassId> parse_id(std::string_view id) {
  constexpr std::string_view prefix = "vst3:";
  // The exact length check also keeps the indexing below inside the text.
  if (id.size() != prefix.size() + 32 || !id.starts_with(prefix)) return std::nullopt;
  ClassId cid{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(id[prefix.size() + 2 * i]);
    const int lo = hex_digit(id[prefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "A3" gives 10 * 16 + 3 = 163.
    cid[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return cid;
}

std::string hex(const ClassId& cid) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : cid) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Vst3Error Vst3Error::load(std::string path, std::string reason) {
  return Vst3Error(Kind::Load, std::move(path), std::move(reason));
}
Vst3Error Vst3Error::not_found(std::string id) {
  return Vst3Error(Kind::NotFound, std::move(id), {});
}
Vst3Error Vst3Error::create(std::string id, std::string reason) {
  return Vst3Error(Kind::Create, std::move(id), std::move(reason));
}
Vst3Error Vst3Error::process(std::string message) {
  return Vst3Error(Kind::Process, std::move(message), {});
}
Vst3Error Vst3Error::unsupported() {
  return Vst3Error(Kind::Unsupported, {}, {});
}

std::string Vst3Error::text() const {
  using dsp::external::ErrorKind;
  // Indexed by the number of the Kind, so the entries must stay in the order of that enum.
  constexpr ErrorKind kinds[] = {ErrorKind::Load, ErrorKind::NotFound, ErrorKind::Create, ErrorKind::Process,
                                 ErrorKind::Unsupported};
  return dsp::external::error_text("VST3", kinds[static_cast<std::size_t>(kind_)], a_, b_);
}

std::expected<json::Value, std::string> Vst3Descriptor::serialize() const {
  auto v = dsp::external::listing(*this);
  // A failure of the shared listing is passed on before any field is added.
  if (!v) return v;
  (*v)["class_id"] = class_id;
  (*v)["sdk_version"] = sdk_version;
  (*v)["sub_categories"] = sub_categories;
  return v;
}

std::expected<json::Value, std::string> serialize(const std::vector<Vst3Descriptor>& list) {
  return dsp::external::serialize_list(list);
}

}  // namespace halvorin::vst3_host
