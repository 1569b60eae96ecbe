#pragma once
// The bytes between this program and the processes it starts from itself (plug-in helpers, renders run
// apart). Both ends are this program on this machine, so values cross in their own bytes. Every message
// is its length (4 bytes) and its body.

#include <halvorin/platform/descriptors.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace halvorin::mix::wire {

class Writer {
 public:
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
  }
  void floats(const float* p, std::size_t n) {
    put(static_cast<std::uint64_t>(n));
    bytes_.append(reinterpret_cast<const char*>(p), n * sizeof(float));
  }
  const std::string& body() const noexcept { return bytes_; }
  // The message: length, then body.
  std::string framed() const { return frame(bytes_); }
  static std::string frame(std::string_view body) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(body.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(body);
    return out;
  }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (rest_.size() < sizeof v) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  std::string_view text() {
    const auto n = get<std::uint32_t>();
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return {};
    }
    const auto s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  // The count of floats that follow, checked against what is left.
  std::size_t float_count() {
    const auto n = get<std::uint64_t>();
    if (!ok_ || n > rest_.size() / sizeof(float)) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  void floats(float* out, std::size_t n) {
    if (n == 0) return;  // an empty channel has no storage to copy into
    std::memcpy(out, rest_.data(), n * sizeof(float));
    rest_.remove_prefix(n * sizeof(float));
  }
  bool ok() const { return ok_; }
  std::size_t left() const { return rest_.size(); }
  void skip(std::size_t n) {
    if (n > rest_.size()) {
      ok_ = false;
      n = rest_.size();
    }
    rest_.remove_prefix(n);
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

inline bool read_exactly(int fd, char* data, std::size_t size) {
  return platform::read_exactly(fd, data, size) == 0;
}

inline bool write_all(int fd, std::string_view bytes) {
  return platform::write_all(fd, bytes) == 0;
}

}  // namespace halvorin::mix::wire
