#pragma once
// The container reader's error: what went wrong while reading a movie file's boxes, with its message.

#include <halvorin/platform/files.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halvorin::video::isobmff::error {

enum class ErrorKind : std::uint8_t {
  Io,
  Truncated,
  Invalid,
  Unsupported,
  SizeLimit,
  NoMoov,
  TrackIndex,
  SampleIndex,
  Muxer,
};

struct Error {
  ErrorKind kind = ErrorKind::Invalid;
  // Io: the platform's text; Truncated and SizeLimit: the fixed label; Invalid, Unsupported, Muxer: the text.
  std::string text;
  // TrackIndex and SampleIndex: the index.
  std::uint64_t index = 0;

  static Error io(const platform::IoError& e) { return {ErrorKind::Io, e.message, 0}; }
  static Error truncated(std::string_view what) { return {ErrorKind::Truncated, std::string(what), 0}; }
  static Error invalid(std::string_view text) { return {ErrorKind::Invalid, std::string(text), 0}; }
  static Error unsupported(std::string_view text) { return {ErrorKind::Unsupported, std::string(text), 0}; }
  static Error size_limit(std::string_view what) { return {ErrorKind::SizeLimit, std::string(what), 0}; }
  static Error no_moov() { return {ErrorKind::NoMoov, {}, 0}; }
  static Error track_index(std::uint64_t i) { return {ErrorKind::TrackIndex, {}, i}; }
  static Error sample_index(std::uint64_t i) { return {ErrorKind::SampleIndex, {}, i}; }
  static Error muxer(std::string_view text) { return {ErrorKind::Muxer, std::string(text), 0}; }

  // The user's text, e.g. "truncated data while reading box header".
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A failed result of kind Invalid carrying the text.
inline std::unexpected<Error> invalid(std::string_view text) {
  return std::unexpected(Error::invalid(text));
}

}  // namespace halvorin::video::isobmff::error

namespace halvorin::video::isobmff {
using error::Error;
using error::ErrorKind;
using error::invalid;
using error::Result;
using error::Status;
}  // namespace halvorin::video::isobmff
