#pragma once
// JSON form of a copy-on-write handle: the held value's own form. Reading builds a fresh, unshared value.

#include <halvorin/base/cow.hpp>
#include <halvorin/json/codec.hpp>

#include <utility>

namespace halvorin::json {

template <class T>
struct Codec<base::Cow<T>> {
  static void write(Out& o, const base::Cow<T>& v) { json::write(o, v.get()); }
  static Status read(const Node& n, base::Cow<T>& out) {
    T v{};
    auto st = json::read(n, v);
    if (st) out = std::move(v);
    return st;
  }
};

}  // namespace halvorin::json
