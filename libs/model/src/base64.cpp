#include <halvorin/model/base64.hpp>

#include <array>

namespace halvorin::model::b64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t k = 0; k < kAlphabet.size(); ++k)
    t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::uint8_t>(k);
  return t;
}
constexpr auto kValues = make_values();

// Vertical tab is deliberately not here: it is refused like any other stray byte.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - k;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[k]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) compact += c;

  std::string_view body = compact;
  bool padded = false;
  if (body.ends_with("==")) {
    body.remove_suffix(2);
    padded = true;
  } else if (body.ends_with('=')) {
    body.remove_suffix(1);
    padded = true;
  }
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  if (body.size() % 4 == 1) return std::nullopt;
  if (padded && compact.size() % 4 != 0) return std::nullopt;
  if (body.size() > kMaxBody) return std::nullopt;

  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const std::uint8_t v = kValues[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;  // the leftover low bits of a final partial group are ignored
    }
  }
  return out;
}

}  // namespace halvorin::model::b64
