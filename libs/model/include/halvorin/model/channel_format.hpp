#pragma once
// Channel layouts of tracks, busses and output paths, and the speaker role of each channel.

#include <halvorin/json/codec.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvorin::model::mixer {

// The role of one channel within a layout. Roles from Ltf on form the height layer.
enum class Speaker : std::uint8_t {
  L,
  R,
  C,
  Lfe,
  Ls,
  Rs,
  Lc,
  Rc,
  Cs,
  Lss,
  Rss,
  Lrs,
  Rrs,
  Lw,
  Rw,
  Ltf,
  Rtf,
  Ltm,
  Rtm,
  Ltr,
  Rtr,
};

// Degrees: 0 ahead, negative to the left, positive to the right, 180 behind.
float azimuth(Speaker s) noexcept;
// The role's name ("Lfe", "Ltm").
std::string_view speaker_name(Speaker s) noexcept;

class ChannelFormat {
 public:
  enum class Kind : std::uint8_t {
    Mono,
    Stereo,
    Lcr,
    Quad,
    Lcrs,
    Surround50,
    Surround51,
    Surround60,
    Surround61,
    Sdds70,
    Sdds71,
    Surround70,
    Surround71,
    Atmos702,
    Atmos712,
    Atmos502,
    Atmos512,
    Atmos504,
    Atmos514,
    Atmos704,
    Atmos714,
    Atmos706,
    Atmos716,
    Atmos904,
    Atmos914,
    Atmos906,
    Atmos916,
    Ambisonics,
  };
  static constexpr std::size_t kKinds = 28;

  constexpr ChannelFormat() = default;
  // A fixed layout; `Kind::Ambisonics` here means order 1.
  constexpr ChannelFormat(Kind k) : kind_(k), order_(k == Kind::Ambisonics ? 1 : 0) {}
  static constexpr ChannelFormat ambisonics(std::uint8_t order) {
    ChannelFormat f(Kind::Ambisonics);
    f.order_ = order;
    return f;
  }

  constexpr Kind kind() const { return kind_; }
  // The Ambisonics order (any value 0..255 is kept as given); 0 for the fixed layouts.
  constexpr std::uint8_t order() const { return order_; }
  constexpr bool is_ambisonics() const { return kind_ == Kind::Ambisonics; }

  // A layout by its label: surrounding Unicode white space is trimmed and ASCII letters match in either
  // case ("5.1", "  stereo\t", "3RD ORDER AMBISONICS"); nothing else is folded.
  static std::optional<ChannelFormat> from_id(std::string_view text);
  // 0 and 1 give Mono, 2..8 the common layouts (7 is Surround70), anything above 8 Stereo.
  static ChannelFormat for_channels(std::size_t channels);

  std::string_view label() const noexcept;
  std::size_t channels() const noexcept;
  // Roles in channel order; empty for Ambisonics.
  std::span<const Speaker> speakers() const noexcept;
  // WAVE_FORMAT_EXTENSIBLE channel mask; 0 for Ambisonics.
  std::uint32_t channel_mask() const noexcept;
  // The JSON variant name ("Surround51", "Ambisonics").
  std::string_view variant_name() const noexcept;

  friend constexpr bool operator==(ChannelFormat a, ChannelFormat b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Ambisonics || a.order_ == b.order_);
  }

 private:
  Kind kind_ = Kind::Stereo;
  std::uint8_t order_ = 0;
};

}  // namespace halvorin::model::mixer

namespace halvorin::json {

// Fixed layouts by variant name ("Surround51", also {"Surround51": null}); Ambisonics as {"Ambisonics": 3}.
template <>
struct Codec<model::mixer::ChannelFormat> {
  static void write(Out& o, const model::mixer::ChannelFormat& f);
  static Status read(const Node& n, model::mixer::ChannelFormat& out);
};

}  // namespace halvorin::json
