#pragma once
// Where a signal comes from or goes to, and the session's busses and hardware output paths.

#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/ids.hpp>

#include <halvorin/json/codec.hpp>

#include <cstdint>
#include <string>

namespace halvorin::model::mixer {

// Not connected, the main mix, a session bus by id, or a hardware port by name. A route is never checked
// against the session: a bus id or port name that names nothing is still a valid value.
class Route {
 public:
  enum class Kind : std::uint8_t { None, Main, Bus, Hardware };

  Route() = default;
  static Route none() { return Route(); }
  static Route main() {
    Route r;
    r.kind_ = Kind::Main;
    return r;
  }
  static Route bus(BusId id) {
    Route r;
    r.kind_ = Kind::Bus;
    r.bus_ = id;
    return r;
  }
  static Route hardware(std::string port) {
    Route r;
    r.kind_ = Kind::Hardware;
    r.port_ = std::move(port);
    return r;
  }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_main() const { return kind_ == Kind::Main; }
  bool is_bus() const { return kind_ == Kind::Bus; }
  bool is_hardware() const { return kind_ == Kind::Hardware; }
  // The bus of a `Bus` route (0 for the other kinds).
  BusId bus_id() const { return bus_; }
  // The port name of a `Hardware` route (empty for the other kinds).
  const std::string& port() const { return port_; }

  // Same kind and, for Bus, the same id, for Hardware, the same name byte for byte.
  friend bool operator==(const Route& a, const Route& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::Bus) return a.bus_ == b.bus_;
    if (a.kind_ == Kind::Hardware) return a.port_ == b.port_;
    return true;
  }

 private:
  Kind kind_ = Kind::None;
  BusId bus_{};
  std::string port_;
};

// One internal mix bus of the session.
struct Bus {
  BusId id{};
  std::string name;  // looked up by name ignoring ASCII case
  ChannelFormat format{};

  bool operator==(const Bus&) const = default;
};

// One named hardware output of the session. The default is the path every new session starts with.
struct OutputPath {
  std::string name = "Out 1-2";
  std::uint16_t first_channel = 0;  // counted from 0
  ChannelFormat format{ChannelFormat::Kind::Stereo};

  bool operator==(const OutputPath&) const = default;
};

}  // namespace halvorin::model::mixer

namespace halvorin::json {

// "None", "Main", {"Bus": 12}, {"Hardware": "Out 1-2"}; the unit variants also as {"Main": null}.
template <>
struct Codec<model::mixer::Route> {
  static void write(Out& o, const model::mixer::Route& r);
  static Status read(const Node& n, model::mixer::Route& out);
};
template <>
struct Codec<model::mixer::Bus> {
  static void write(Out& o, const model::mixer::Bus& b);
  static Status read(const Node& n, model::mixer::Bus& out);
};
template <>
struct Codec<model::mixer::OutputPath> {
  static void write(Out& o, const model::mixer::OutputPath& p);
  static Status read(const Node& n, model::mixer::OutputPath& out);
};

}  // namespace halvorin::json
