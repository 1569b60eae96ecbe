#pragma once
// A value with copy-on-write sharing. Copying a `Cow<T>` shares the held value; `mut()` clones it first
// when anyone else still shares it. The engine keeps whole-session snapshots for undo, so the big parts
// of a session (tracks, clip lists, sequences) sit behind this handle: a command that changes one clip
// copies one playlist, not the session.
//
// Not for concurrent mutation: snapshots may be read from many threads while nobody calls `mut()` on a
// shared handle.

#include <memory>
#include <utility>

namespace halvorin::base {

template <class T>
class Cow {
 public:
  Cow() : p_(std::make_shared<T>()) {}
  Cow(T v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT: implicit by design, reads like a value

  const T& get() const { return *p_; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  operator const T&() const { return *p_; }  // NOLINT

  // Mutable access: clones the value when it is shared.
  T& mut() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return const_cast<T&>(*p_);
  }

  Cow& operator=(T v) {
    p_ = std::make_shared<T>(std::move(v));
    return *this;
  }

  // Whether two handles share one value (so they are equal without comparing).
  bool same(const Cow& o) const { return p_ == o.p_; }
  friend bool operator==(const Cow& a, const Cow& b) { return a.p_ == b.p_ || *a.p_ == *b.p_; }

 private:
  std::shared_ptr<const T> p_;
};

}  // namespace halvorin::base
