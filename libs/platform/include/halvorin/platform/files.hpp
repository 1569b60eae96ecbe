#pragma once
// Whole-file reading and writing, crash-safe replacement, and the few directory operations the session
// store needs. Failures carry the operating system's text ("No such file or directory (os error 2)");
// callers prefix the path they want to show.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::platform {

namespace fs = std::filesystem;

struct IoError {
  int code = 0;         // errno, 0 when not from the OS
  std::string message;  // the OS text, e.g. "No such file or directory (os error 2)"
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

using Bytes = std::vector<std::uint8_t>;

IoError os_error(int code);

IoResult<Bytes> read_file(const fs::path& path);
IoResult<std::string> read_text(const fs::path& path);

// A file's bytes for reading, mapped rather than copied when it is a regular file (anything else is read
// whole, through `read_file`). Parts a reader is done with can be handed back: their memory returns to the
// system at once and the bytes still read the same if looked at again.
class MappedFile {
 public:
  static IoResult<MappedFile> open(const fs::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const noexcept;
  // Parts given in file order gather and go back a few megabytes at a time.
  void done_with(std::span<const std::uint8_t> part) noexcept;

 private:
  friend IoResult<MappedFile> map_file(const fs::path& path, bool whole);
  MappedFile() = default;
  void give_back() noexcept;

  void* map_ = nullptr;
  std::size_t size_ = 0;
  Bytes copy_;
  const std::uint8_t* pending_begin_ = nullptr;
  const std::uint8_t* pending_end_ = nullptr;
};

// Maps a regular file only (an empty one gives no bytes): a report of a long recording touches only the
// pages its header sits on. `whole` asks the system to read every page up front, for callers that will go
// through all of it. Anything but a regular file is refused (EISDIR for a folder, EINVAL for a FIFO or a
// device) without reading it.
IoResult<MappedFile> map_file(const fs::path& path, bool whole);

// Creates or truncates the file and writes all bytes; no temporary file.
IoStatus write_file(const fs::path& path, std::string_view bytes);
// Creates the file only when it does not exist (EEXIST otherwise), writes all bytes and flushes them to
// the disk. A partly written file is removed on failure.
IoStatus write_new_file(const fs::path& path, std::string_view bytes);
// Writes `bytes` to `tmp`, flushes them to the disk, renames `tmp` over `target` and syncs the target's
// folder. On failure the temporary file is removed and the target keeps its previous content.
IoStatus replace_file(const fs::path& tmp, const fs::path& target, std::string_view bytes);
// Flushes a folder's entries to the disk ("." for an empty path); failures are reported, callers may
// ignore them.
IoStatus sync_dir(const fs::path& dir);
IoStatus create_dirs(const fs::path& dir);
IoStatus remove_file(const fs::path& path);
IoStatus rename_file(const fs::path& from, const fs::path& to);

bool exists(const fs::path& path);
bool is_regular_file(const fs::path& path);  // not following a final symbolic link
bool is_directory(const fs::path& path);
IoResult<fs::path> canonical(const fs::path& path);

// A fresh, empty folder under the system's temporary folder.
IoResult<fs::path> make_temp_dir(std::string_view prefix);

// Fault injection for tests: the next `count` calls of an operation fail with `code`.
namespace faults {
enum class Op { Write, Flush, Rename, CreateDir, Open };
void inject(Op op, int code, int count = 1);
void clear();
}  // namespace faults

}  // namespace halvorin::platform
