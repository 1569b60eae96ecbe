/*
 * Turns a container parsing error into one line of text by its kind: six kinds put the stored text
 * after a fixed prefix, the two index kinds print the stored number, and a missing moov box has a
 * fixed sentence.
 */
#include <halvorin/video/error.hpp>

#include <fmt/format.h>

namespace halvorin::video::isobmff::error {

std::string Error::message() const {
  switch (kind) {
    case ErrorKind::Io:
      return fmt::format("I/O error: {}", text);
    case ErrorKind::Truncated:
      return fmt::format("truncated data while reading {}", text);
    case ErrorKind::Invalid:
      return fmt::format("invalid data: {}", text);
    case ErrorKind::Unsupported:
      return fmt::format("unsupported: {}", text);
    case ErrorKind::SizeLimit:
      return fmt::format("size limit exceeded: {}", text);
    case ErrorKind::NoMoov:
      return "no moov box found";
    case ErrorKind::TrackIndex:
      return fmt::format("track index {} out of range", index);
    case ErrorKind::SampleIndex:
      return fmt::format("sample index {} out of range", index);
    case ErrorKind::Muxer:
      return fmt::format("muxer: {}", text);
  }
  // A kind without a case above still yields its bare text.
  return text;
}

}  // namespace halvorin::video::isobmff::error
