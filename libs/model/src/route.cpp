/*
 * Reads and writes routes, busses and output paths as JSON. A route without data is a plain string
 * such as "Main", and one with data is an object with a single key, such as {"Bus": 7}. The reader
 * first finds the variant by name, then checks that data is absent or present as that kind needs.
 */
#include <halvorin/model/route.hpp>

#include <array>

namespace halvorin::json {

using model::mixer::Route;

namespace {
// The order must follow Route::Kind, because the reader casts the index found here straight to
// that enum. Swapping "Main" and "Bus" would turn one kind of route into the other on loading.
constexpr std::array<std::string_view, 4> kRouteNames{"None", "Main", "Bus", "Hardware"};
}

void Codec<Route>::write(Out& o, const Route& r) {
  switch (r.kind()) {
    case Route::Kind::None:
      o.string("None");
      return;
    case Route::Kind::Main:
      o.string("Main");
      return;
    case Route::Kind::Bus:
      o.begin_object();
      o.field("Bus", r.bus_id());
      o.end_object();
      return;
    case Route::Kind::Hardware:
      o.begin_object();
      o.field("Hardware", r.port());
      o.end_object();
      return;
  }
}

Status Codec<Route>::read(const Node& n, Route& out) {
  auto v = read_variant(n, kRouteNames);
  if (!v) return std::unexpected(v.error());
  const auto kind = static_cast<Route::Kind>(v->index);
  if (kind == Route::Kind::None || kind == Route::Kind::Main) {
    // A kind without data is refused if the document gives it some.
    if (auto st = expect_unit(*v); !st) return st;
    out = kind == Route::Kind::None ? Route::none() : Route::main();
    return {};
  }
  // Just Bus and Hardware get this far, and both need exactly one value: a bus id or a port name.
  auto data = expect_newtype_variant(*v);
  if (!data) return std::unexpected(data.error());
  if (kind == Route::Kind::Bus) {
    model::BusId id;
    if (auto st = json::read(**data, id); !st) return st;
    out = Route::bus(id);
    return {};
  }
  std::string port;
  if (auto st = json::read(**data, port); !st) return st;
  // Hardware is the one kind left here, so a new kind added to the enum needs its own branch
  // above.
  out = Route::hardware(std::move(port));
  return {};
}

void Codec<model::mixer::Bus>::write(Out& o, const model::mixer::Bus& b) {
  o.begin_object();
  o.field("id", b.id);
  o.field("name", b.name);
  o.field("format", b.format);
  o.end_object();
}

Status Codec<model::mixer::Bus>::read(const Node& n, model::mixer::Bus& out) {
  model::mixer::Bus b;
  auto st = Record(n, "Bus").req("id", b.id).req("name", b.name).req("format", b.format).finish();
  if (st) out = std::move(b);
  return st;
}

void Codec<model::mixer::OutputPath>::write(Out& o, const model::mixer::OutputPath& p) {
  o.begin_object();
  o.field("name", p.name);
  o.field("first_channel", p.first_channel);
  o.field("format", p.format);
  o.end_object();
}

// The three keys are required, and `out` is assigned after all of them have been read.
Status Codec<model::mixer::OutputPath>::read(const Node& n, model::mixer::OutputPath& out) {
  model::mixer::OutputPath p;
  auto st = Record(n, "OutputPath")
                .req("name", p.name)
                .req("first_channel", p.first_channel)
                .req("format", p.format)
                .finish();
  if (st) out = std::move(p);
  return st;
}

}  // namespace halvorin::json
