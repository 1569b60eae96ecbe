#pragma once
// JSON forms of the audio records, so that documents (a media source's format, the `info` report) can
// nest them: enumerations by their variant names, `BwfInfo` as an object of its six keys.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/json/codec.hpp>

#include <array>
#include <string_view>

namespace halvorin::json {

template <>
struct EnumNames<audio_io::FileFormat> {
  static constexpr std::array<std::string_view, 9> names{"Wav", "Aiff", "Flac", "Mp3",  "Ogg",
                                                         "Aac", "Alac", "Caf",  "Other"};
};

template <>
struct EnumNames<audio_io::SampleFormat> {
  static constexpr std::array<std::string_view, 7> names{"Int8",    "Int16",   "Int24",     "Int32",
                                                         "Float32", "Float64", "Compressed"};
};

template <>
struct EnumNames<audio_io::BitDepth> {
  static constexpr std::array<std::string_view, 4> names{"Int16", "Int24", "Int32", "Float32"};
};

template <>
struct Codec<audio_io::BwfInfo> {
  static void write(Out& o, const audio_io::BwfInfo& b) {
    o.begin_object();
    o.field("description", b.description);
    o.field("originator", b.originator);
    o.field("originator_reference", b.originator_reference);
    o.field("origination_date", b.origination_date);
    o.field("origination_time", b.origination_time);
    o.field("time_reference", b.time_reference);
    o.end_object();
  }
  static Status read(const Node& n, audio_io::BwfInfo& b) {
    return Record(n, "BwfInfo")
        .req("description", b.description)
        .req("originator", b.originator)
        .req("originator_reference", b.originator_reference)
        .req("origination_date", b.origination_date)
        .req("origination_time", b.origination_time)
        .req("time_reference", b.time_reference)
        .finish();
  }
};

}  // namespace halvorin::json
