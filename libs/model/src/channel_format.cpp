/*
 * Describes the channel layouts of a mixer and answers questions about them from constant tables.
 * A ChannelFormat is a Kind, which selects a row with name, label and speakers, plus an order that
 * matters for Ambisonics alone; Ambisonics has no speaker list, so its label and channel count
 * come from the order instead. Users' text is matched against labels, while JSON stores variant
 * names, so the two spellings serve different paths.
 */
#include <halvorin/model/channel_format.hpp>

#include <halvorin/base/text.hpp>

#include <array>

namespace halvorin::model::mixer {
namespace {

using K = ChannelFormat::Kind;
using enum Speaker;

// The name is what JSON stores, the label what from_id matches. The length of speakers is also the
// channel count of a fixed layout. The views point at constants with static lifetime, so they can
// be handed out freely.
struct Layout {
  std::string_view name;
  std::string_view label;
  std::span<const Speaker> speakers;
};

constexpr Speaker kMono[] = {C};
constexpr Speaker kStereo[] = {L, R};
constexpr Speaker kLcr[] = {L, R, C};
constexpr Speaker kQuad[] = {L, R, Ls, Rs};
constexpr Speaker kLcrs[] = {L, R, C, Cs};
// From here on the layouts come in pairs that differ only by Lfe, inserted in fourth place.
constexpr Speaker k50[] = {L, R, C, Ls, Rs};
constexpr Speaker k51[] = {L, R, C, Lfe, Ls, Rs};
constexpr Speaker k60[] = {L, R, C, Ls, Rs, Cs};
constexpr Speaker k61[] = {L, R, C, Lfe, Ls, Rs, Cs};
constexpr Speaker kSdds70[] = {L, R, C, Ls, Rs, Lc, Rc};
constexpr Speaker kSdds71[] = {L, R, C, Lfe, Ls, Rs, Lc, Rc};
// The plain seven-channel bed uses the Lrs/Rrs and Lss/Rss pairs, where the SDDS one has Ls/Rs and
// Lc/Rc. Both have seven channels, so a count alone cannot tell them apart.
constexpr Speaker k70[] = {L, R, C, Lrs, Rrs, Lss, Rss};
constexpr Speaker k71[] = {L, R, C, Lfe, Lrs, Rrs, Lss, Rss};
constexpr Speaker k702[] = {L, R, C, Lrs, Rrs, Lss, Rss, Ltm, Rtm};
constexpr Speaker k712[] = {L, R, C, Lfe, Lrs, Rrs, Lss, Rss, Ltm, Rtm};
constexpr Speaker k502[] = {L, R, C, Ls, Rs, Ltm, Rtm};
constexpr Speaker k512[] = {L, R, C, Lfe, Ls, Rs, Ltm, Rtm};
constexpr Speaker k504[] = {L, R, C, Ls, Rs, Ltf, Rtf, Ltr, Rtr};
constexpr Speaker k514[] = {L, R, C, Lfe, Ls, Rs, Ltf, Rtf, Ltr, Rtr};
constexpr Speaker k704[] = {L, R, C, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr};
constexpr Speaker k714[] = {L, R, C, Lfe, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr};
constexpr Speaker k706[] = {L, R, C, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm};
constexpr Speaker k716[] = {L, R, C, Lfe, Lrs, Rrs, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm};
constexpr Speaker k904[] = {L, R, C, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr};
constexpr Speaker k914[] = {L, R, C, Lfe, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr};
constexpr Speaker k906[] = {L, R, C, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm};
constexpr Speaker k916[] = {L, R, C, Lfe, Lrs, Rrs, Lw, Rw, Lss, Rss, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm};

// Indexed by Kind.
constexpr std::array<Layout, ChannelFormat::kKinds> kLayouts{{
    {"Mono", "Mono", kMono},         {"Stereo", "Stereo", kStereo},   {"Lcr", "LCR", kLcr},
    {"Quad", "Quad", kQuad},         {"Lcrs", "LCRS", kLcrs},         {"Surround50", "5.0", k50},
    {"Surround51", "5.1", k51},      {"Surround60", "6.0", k60},      {"Surround61", "6.1", k61},
    {"Sdds70", "7.0 SDDS", kSdds70}, {"Sdds71", "7.1 SDDS", kSdds71}, {"Surround70", "7.0", k70},
    {"Surround71", "7.1", k71},      {"Atmos702", "7.0.2", k702},     {"Atmos712", "7.1.2", k712},
    {"Atmos502", "5.0.2", k502},     {"Atmos512", "5.1.2", k512},     {"Atmos504", "5.0.4", k504},
    {"Atmos514", "5.1.4", k514},     {"Atmos704", "7.0.4", k704},     {"Atmos714", "7.1.4", k714},
    {"Atmos706", "7.0.6", k706},     {"Atmos716", "7.1.6", k716},     {"Atmos904", "9.0.4", k904},
    {"Atmos914", "9.1.4", k914},     {"Atmos906", "9.0.6", k906},     {"Atmos916", "9.1.6", k916},
    {"Ambisonics", "", {}},
}};

// Entry k belongs to order k + 1.
constexpr std::array<std::string_view, 7> kAmbisonicsLabels{
    "1st Order Ambisonics", "2nd Order Ambisonics", "3rd Order Ambisonics", "4th Order Ambisonics",
    "5th Order Ambisonics", "6th Order Ambisonics", "7th Order Ambisonics"};

// Some speakers share a bit, such as Ls with Lrs or Lc with Lw. This works because no layout holds
// both of such a pair; a new layout that did would lose a bit from its mask.
struct Role {
  std::string_view name;
  // Degrees from straight ahead, negative to the left and positive to the right.
  float azimuth;
  std::uint32_t bit;         // in a layout without Ltf
  std::uint32_t bit_height;  // in a layout that holds Ltf
};

// Indexed by Speaker.
constexpr std::array<Role, 21> kRoles{{
    {"L", -30.0f, 0x1, 0x1},
    {"R", 30.0f, 0x2, 0x2},
    {"C", 0.0f, 0x4, 0x4},
    {"Lfe", 0.0f, 0x8, 0x8},
    {"Ls", -110.0f, 0x10, 0x10},
    {"Rs", 110.0f, 0x20, 0x20},
    {"Lc", -15.0f, 0x40, 0x40},
    {"Rc", 15.0f, 0x80, 0x80},
    {"Cs", 180.0f, 0x100, 0x100},
    {"Lss", -90.0f, 0x200, 0x200},
    {"Rss", 90.0f, 0x400, 0x400},
    {"Lrs", -150.0f, 0x10, 0x10},
    {"Rrs", 150.0f, 0x20, 0x20},
    {"Lw", -60.0f, 0x40, 0x40},
    {"Rw", 60.0f, 0x80, 0x80},
    {"Ltf", -45.0f, 0x1000, 0x1000},
    {"Rtf", 45.0f, 0x4000, 0x4000},
    // The middle height pair shares the top-front bits; beside a real top-front pair it gets none.
    {"Ltm", -90.0f, 0x1000, 0},
    {"Rtm", 90.0f, 0x4000, 0},
    {"Ltr", -135.0f, 0x8000, 0x8000},
    {"Rtr", 135.0f, 0x20000, 0x20000},
}};

// The kind is used as an index without a check, so the rows of kLayouts must stay in the order of
// the enumerators.
constexpr const Layout& layout(ChannelFormat f) {
  return kLayouts[static_cast<std::size_t>(f.kind())];
}

// The order that decides label and channel count: 0 counts as 1, anything above 7 as 7.
constexpr unsigned effective_order(std::uint8_t order) {
  if (order == 0) return 1;
  return order > 7 ? 7 : order;
}

// Compares without regard to case for ASCII letters only; other bytes must match exactly.
bool label_matches(std::string_view label, std::string_view text) {
  if (label.size() != text.size()) return false;
  for (std::size_t k = 0; k < label.size(); ++k) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(label[k]) != fold(text[k])) return false;
  }
  return true;
}

}  // namespace

float azimuth(Speaker s) noexcept {
  return kRoles[static_cast<std::size_t>(s)].azimuth;
}
std::string_view speaker_name(Speaker s) noexcept {
  return kRoles[static_cast<std::size_t>(s)].name;
}

// Surrounding white space and letter case do not matter, so " 7.1 sdds " finds Sdds71. Variant
// names are not accepted here: "Surround51" gives nullopt where "5.1" succeeds.
std::optional<ChannelFormat> ChannelFormat::from_id(std::string_view text) {
  const std::string_view t = base::trim(text);
  // The fixed layouts up to 7.1.2, then Ambisonics 1..7, then the rest. No two labels fold to the same
  // text, so the order only mirrors how the layouts are listed to users.
  constexpr std::size_t kBeforeAmbisonics = static_cast<std::size_t>(Kind::Atmos712) + 1;
  for (std::size_t k = 0; k < kBeforeAmbisonics; ++k)
    if (label_matches(kLayouts[k].label, t)) return ChannelFormat(static_cast<Kind>(k));
  for (std::size_t k = 0; k < kAmbisonicsLabels.size(); ++k)
    if (label_matches(kAmbisonicsLabels[k], t)) return ambisonics(static_cast<std::uint8_t>(k + 1));
  // Stops before Kind::Ambisonics, whose orders the loop above has already tried.
  for (std::size_t k = kBeforeAmbisonics; k < static_cast<std::size_t>(Kind::Ambisonics); ++k)
    if (label_matches(kLayouts[k].label, t)) return ChannelFormat(static_cast<Kind>(k));
  return std::nullopt;
}

// Picks one default where several layouts have the same count: 4 gives Quad rather than LCRS, 7
// and 8 the plain layouts rather than SDDS.
ChannelFormat ChannelFormat::for_channels(std::size_t channels) {
  switch (channels) {
    case 0:
    case 1:
      return Kind::Mono;
    case 2:
      return Kind::Stereo;
    case 3:
      return Kind::Lcr;
    case 4:
      return Kind::Quad;
    case 5:
      return Kind::Surround50;
    case 6:
      return Kind::Surround51;
    case 7:
      return Kind::Surround70;
    case 8:
      return Kind::Surround71;
    // Counts above 8 fall back to Stereo, so the result's channels() need not equal the count
    // passed in: 10 gives a format with 2.
    default:
      return Kind::Stereo;
  }
}

std::string_view ChannelFormat::label() const noexcept {
  // Order 0 is labelled like the orders above 7, although it counts the channels of order 1.
  if (is_ambisonics()) return kAmbisonicsLabels[(order_ >= 1 && order_ <= 6) ? order_ - 1 : 6];
  return layout(*this).label;
}

std::size_t ChannelFormat::channels() const noexcept {
  if (is_ambisonics()) {
    const std::size_t k = effective_order(order_);
    // An order k sound field has (k + 1) squared components: order 1 gives 4 channels, order 3
    // gives 16 and order 7 gives 64.
    return (k + 1) * (k + 1);
  }
  return layout(*this).speakers.size();
}

// Empty for Ambisonics, so a caller must take the number of channels from channels() and not from
// this span.
std::span<const Speaker> ChannelFormat::speakers() const noexcept {
  return layout(*this).speakers;
}

std::uint32_t ChannelFormat::channel_mask() const noexcept {
  const auto roles = speakers();
  bool height = false;
  // Whether Ltf is present has to be known before any bit is chosen, because it decides which
  // column applies to the whole layout; hence two passes.
  for (Speaker s : roles) height = height || s == Speaker::Ltf;
  std::uint32_t mask = 0;
  for (Speaker s : roles) {
    const Role& r = kRoles[static_cast<std::size_t>(s)];
    // In 7.1.2 there is no Ltf, so Ltm and Rtm supply 0x1000 and 0x4000 and the mask is 0x563F. In
    // 7.1.6 they add nothing: the mask is 0x2D63F, the same as for 7.1.4, with 12 bits for 14
    // channels. The number of set bits is therefore not a channel count. Ambisonics gives 0.
    mask |= height ? r.bit_height : r.bit;
  }
  return mask;
}

std::string_view ChannelFormat::variant_name() const noexcept {
  return layout(*this).name;
}

}  // namespace halvorin::model::mixer

namespace halvorin::json {

namespace {
// Built once, on first use, in Kind order, so that a position in this array converts straight back
// to a Kind.
const std::array<std::string_view, model::mixer::ChannelFormat::kKinds>& format_names() {
  static const auto names = [] {
    std::array<std::string_view, model::mixer::ChannelFormat::kKinds> r{};
    for (std::size_t k = 0; k < r.size(); ++k)
      r[k] = model::mixer::ChannelFormat(static_cast<model::mixer::ChannelFormat::Kind>(k)).variant_name();
    return r;
  }();
  return names;
}
}  // namespace

// A fixed layout becomes a bare string such as "Surround51"; Ambisonics becomes an object with one
// key that carries the order, such as {"Ambisonics": 3}.
void Codec<model::mixer::ChannelFormat>::write(Out& o, const model::mixer::ChannelFormat& f) {
  if (!f.is_ambisonics()) {
    o.string(f.variant_name());
    return;
  }
  o.begin_object();
  o.field("Ambisonics", f.order());
  o.end_object();
}

Status Codec<model::mixer::ChannelFormat>::read(const Node& n, model::mixer::ChannelFormat& out) {
  using model::mixer::ChannelFormat;
  auto v = read_variant(n, format_names());
  if (!v) return std::unexpected(v.error());
  const auto kind = static_cast<ChannelFormat::Kind>(v->index);
  if (kind != ChannelFormat::Kind::Ambisonics) {
    // A fixed layout carries no data, so the variant must be a plain unit before its kind is
    // accepted.
    if (auto st = expect_unit(*v); !st) return st;
    out = ChannelFormat(kind);
    return {};
  }
  auto data = expect_newtype_variant(*v);
  if (!data) return std::unexpected(data.error());
  // The order is read into a local first; out is assigned only once every step has succeeded.
  std::uint8_t order = 0;
  if (auto st = json::read(**data, order); !st) return st;
  out = ChannelFormat::ambisonics(order);
  return {};
}

}  // namespace halvorin::json
