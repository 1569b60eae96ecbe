/*
 * Turns bytes into padded base64 text and back. Both directions share one alphabet: encode indexes
 * it directly, while decode uses a reverse table built from it at compile time. Decoding first
 * drops white space, then settles padding and length, and only then translates groups of four
 * characters, giving nullopt for input it refuses.
 */
#include <halvorin/model/base64.hpp>

namespace halvorin::model::b64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies above 63, the largest real value, so a range check is enough to spot it.
constexpr std::uint8_t kInvalid = 0xFF;

// Plain arrays rather than std::array: the decoder's inner loop then stays cheap in unoptimised and
// sanitised builds too.
struct Tables {
  std::uint8_t value[256];  // kInvalid for bytes outside the alphabet
  bool space[256];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int c = 0; c < 256; ++c) {
    t.value[c] = kInvalid;
    // Vertical tab is deliberately not white space: it is refused like any other stray byte.
    t.space[c] = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  }
  for (std::size_t k = 0; k < kAlphabet.size(); ++k)
    t.value[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::uint8_t>(k);
  return t;
}
constexpr Tables kTables = make_tables();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    // Three bytes are packed into 24 bits and cut into four six-bit indexes: 4D 61 6E gives 19,
    // 22, 5, 46, which is "TWFu".
    const std::uint32_t v =
        (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - k;
  // Eight bits need two characters, the second filled up with four zero bits: 4D becomes "TQ==".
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
  // The white-space-free copy.
  std::string compact(text.size(), '\0');
  {
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    char* dst = compact.data();
    const std::size_t n = text.size();
    std::size_t kept = 0;
    // Every byte is written but the position advances only past those kept, so the next byte
    // overwrites a space. The loop needs no branch, and kept never exceeds k.
    for (std::size_t k = 0; k < n; ++k) {
      dst[kept] = static_cast<char>(src[k]);
      kept += kTables.space[src[k]] ? 0 : 1;
    }
    compact.resize(kept);
  }

  std::string_view body = compact;
  bool padded = false;
  if (body.ends_with("==")) {
    body.remove_suffix(2);
    padded = true;
  } else if (body.ends_with('=')) {
    body.remove_suffix(1);
    padded = true;
  }
  // At most two trailing signs were taken off above, so one still present is misplaced or surplus.
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  // A single leftover character holds six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  // Padding is optional, but must be complete when given: "TQ" and "TQ==" pass, "TQ=" does not.
  if (padded && compact.size() % 4 != 0) return std::nullopt;
  if (body.size() > kMaxBody) return std::nullopt;

  // The two extra bytes leave room for the final partial group; the resize at the end cuts the
  // buffer to what was written.
  Bytes out(body.size() / 4 * 3 + 2);
  std::uint8_t* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t full = body.size() / 4 * 4;
  for (std::size_t k = 0; k < full; k += 4) {
    const std::uint32_t a = kTables.value[src[k]], b = kTables.value[src[k + 1]],
                        c = kTables.value[src[k + 2]], d = kTables.value[src[k + 3]];
    // Valid values fit in six bits, so OR-ing the four together exceeds 63 exactly when one of
    // them is kInvalid.
    if ((a | b | c | d) > 63) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *dst++ = static_cast<std::uint8_t>(v >> 16);
    *dst++ = static_cast<std::uint8_t>(v >> 8);
    *dst++ = static_cast<std::uint8_t>(v);
  }
  // A final group of two or three characters gives one or two bytes; its leftover low bits are ignored.
  const std::size_t rest = body.size() - full;
  if (rest >= 2) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const std::uint32_t x = kTables.value[src[full + k]];
      if (x == kInvalid) return std::nullopt;
      // Places the characters at shifts 18, 12 and 6, as in a full group: "TWE" gives 19, 22, 4
      // and so the bytes 4D 61.
      v |= x << (18 - 6 * k);
    }
    *dst++ = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) *dst++ = static_cast<std::uint8_t>(v >> 8);
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

}  // namespace halvorin::model::b64
