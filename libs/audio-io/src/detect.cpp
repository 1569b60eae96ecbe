/*
 * A file's format is told from its leading bytes, with the extension as a fallback only when they
 * say nothing. `magic` tests the fixed marks first and the weaker MPEG frame sync last. It and
 * `after_id3` call each other to look behind an ID3 tag, with `depth` stopping that after one tag.
 */
#include <halvorin/audio_io/detect.hpp>

#include <halvorin/base/text.hpp>

#include <cstring>
#include <string>

namespace halvorin::audio_io {
namespace {

// The length is checked before the comparison, so a tag past the end is simply absent.
bool tag_at(Bytes b, std::size_t at, const char* tag) {
  return b.size() >= at + 4 && std::memcmp(b.data() + at, tag, 4) == 0;
}

std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

std::optional<FileFormat> mp4_kind(Bytes b) {
  // The first sample entry tells ALAC from AAC; it sits 16 bytes after the "stsd" box type.
  for (std::size_t j = 0; j + 4 <= b.size(); ++j) {
    if (tag_at(b, j, "stsd")) {
      if (j + 20 > b.size()) return FileFormat::Aac;
      return tag_at(b, j + 16, "alac") ? FileFormat::Alac : FileFormat::Aac;
    }
  }
  return FileFormat::Aac;
}

std::optional<FileFormat> magic(Bytes b, int depth);

std::optional<FileFormat> after_id3(Bytes b, int depth) {
  // A nested ID3 chain is answered as MP3 without looking further.
  if (depth > 0) return FileFormat::Mp3;
  // The size is stored seven bits to a byte and leaves out the 10-byte header: 0, 0, 2, 1 give 2 *
  // 128 + 1 + 10 = 267.
  std::uint64_t size = 10 + ((std::uint64_t{b[6]} & 0x7F) << 21) + ((std::uint64_t{b[7]} & 0x7F) << 14) +
                       ((std::uint64_t{b[8]} & 0x7F) << 7) + (std::uint64_t{b[9]} & 0x7F);
  // This flag marks a footer of another 10 bytes, which the stored size leaves out.
  if (b[5] & 0x10) size += 10;
  if (b.size() >= size) {
    if (auto inner = magic(b.subspan(size), depth + 1)) return inner;
  }
  return FileFormat::Mp3;
}

std::optional<FileFormat> frame_sync(Bytes b) {
  if (b[0] == 0xFF && b[1] >= 0xE0) {
    // Nonzero layer bits mean MPEG audio: FF FB gives MP3. FF F1 has them zero and gives AAC,
    // while FF E0 matches neither.
    if ((b[1] & 0x06) != 0) return FileFormat::Mp3;
    if (b[1] >= 0xF0) return FileFormat::Aac;
  }
  return std::nullopt;
}

std::optional<FileFormat> magic(Bytes b, int depth) {
  if (b.size() < 4) return std::nullopt;
  bool riff = tag_at(b, 0, "RIFF") || tag_at(b, 0, "RF64") || tag_at(b, 0, "BW64");
  if (riff && b.size() >= 12 && tag_at(b, 8, "WAVE")) return FileFormat::Wav;
  bool form = tag_at(b, 0, "FORM") && b.size() >= 12;
  if (form && (tag_at(b, 8, "AIFF") || tag_at(b, 8, "AIFC"))) return FileFormat::Aiff;
  if (!form) {
    // Answers `Other` rather than nothing, so `detect_format` does not go on to the extension.
    if (b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return FileFormat::Other;
    if (tag_at(b, 0, "OggS")) return FileFormat::Ogg;
    if (tag_at(b, 0, "caff")) return FileFormat::Caf;
    if (tag_at(b, 0, "fLaC")) return FileFormat::Flac;
    // Too short for a tag at offset 4, but the four bytes checked above are enough for a frame
    // sync.
    if (b.size() <= 7) return frame_sync(b);
  }
  if (tag_at(b, 4, "ftyp")) return mp4_kind(b);
  if (b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b.size() >= 10) return after_id3(b, depth);
  return frame_sync(b);
}

}  // namespace

std::optional<FileFormat> detect_by_magic(Bytes bytes) {
  return magic(bytes, 0);
}

FileFormat detect_format(Bytes bytes, std::optional<std::string_view> ext) {
  if (auto f = detect_by_magic(bytes)) return *f;
  if (!ext) return FileFormat::Other;
  std::string e = base::to_ascii_lower(strip_dots(*ext));
  if (e == "wav" || e == "bwf" || e == "wave" || e == "rf64") return FileFormat::Wav;
  if (e == "aif" || e == "aiff" || e == "aifc") return FileFormat::Aiff;
  if (e == "flac") return FileFormat::Flac;
  if (e == "mp3" || e == "mp2" || e == "mp1") return FileFormat::Mp3;
  if (e == "ogg" || e == "oga") return FileFormat::Ogg;
  if (e == "aac" || e == "m4a" || e == "mp4" || e == "adts") return FileFormat::Aac;
  if (e == "caf") return FileFormat::Caf;
  return FileFormat::Other;
}

// Narrower than detection: "aifc" and "rf64" are recognised there but give nothing here.
std::optional<FileFormat> encode_format_for(std::string_view ext) {
  std::string e = base::to_ascii_lower(strip_dots(ext));
  if (e == "wav" || e == "wave" || e == "bwf") return FileFormat::Wav;
  if (e == "aif" || e == "aiff") return FileFormat::Aiff;
  if (e == "flac") return FileFormat::Flac;
  return std::nullopt;
}

}  // namespace halvorin::audio_io
