#pragma once
// Whole-file reading and writing, crash-safe replacement, and the few directory operations the session
// store needs. Failures carry the operating system's text ("No such file or directory (os error 2)");
// callers prefix the path they want to show.

#include <halvorin/platform/fingerprint.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
// "not a regular file": a FIFO, a device or a socket where a file was expected.
IoError not_regular_error();
// "empty path": no name at all where a file was meant.
IoError empty_path_error();
// "path contains a NUL character": the system would see only the text before it.
IoError nul_path_error();

// The most a whole-file read takes in: above every audio file the decoder accepts (2^30 samples) and every
// movie we import, far below what would exhaust memory by accident.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 34;
// Documents (sessions, presets, clip groups, scripts) are text far smaller than this.
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 30;

// Reads a regular file whole (a link to one is followed). A FIFO, a device or a socket is refused with
// "not a regular file" before anything is read from it (a FIFO would block, /dev/zero never ends); a
// folder gives "Is a directory". A file larger than `max_bytes` is refused ("file is larger than {} bytes").
IoResult<Bytes> read_file(const fs::path& path, std::uint64_t max_bytes = kMaxReadBytes);
IoResult<std::string> read_text(const fs::path& path, std::uint64_t max_bytes = kMaxTextBytes);
// Text the user may pipe in as well as name: a regular file as `read_text` reads it, a FIFO (a shell's pipe,
// /dev/stdin on one, `<(...)`) read to its end, and "-" for standard input whatever it is; always within
// `max_bytes`. Devices are still refused with "not a regular file".
IoResult<std::string> read_piped_text(const fs::path& path, std::uint64_t max_bytes = kMaxTextBytes);

// What `replace_file` does with a target that is a symbolic link.
enum class Links {
  Follow,   // the link stays and the file it finally points to gets the new content
  Replace,  // the link itself is replaced by the new file (for names in shared folders nobody chose)
};

struct ReplaceOptions {
  Links links = Links::Follow;
  // The start of the temporary file's name; ".{target name}.tmp" when empty. A random part always follows.
  std::string temp_prefix;
};

// The one way a file the user asked for is written. The bytes go to a temporary file created exclusively
// (never through a link, under a name nobody can guess) in the target's folder; they are written whole,
// flushed to the disk and renamed over the target, and the folder is synced. A target that exists but is
// not a regular file (FIFO, device, socket) is refused with "not a regular file" and never replaced; a
// folder gives "Is a directory". An existing file the user may not write is refused with the system's
// "Permission denied"; the file that replaces one keeps its mode, and its owner and group as far as the
// system allows. The temporary is locked while it is written: a write of the same target removes the
// temporaries of writers that died (their lock is free) and never one of a live writer. On any failure
// the target keeps its previous content and no temporary file is left behind. An empty path or one
// holding a NUL is refused before anything is looked at, here and in every operation below.
IoStatus replace_file(const fs::path& target, std::string_view bytes, const ReplaceOptions& options = {});
// The same, with the temporary file named after `tmp`'s file name ("Song.brakel.tmp-k3Xf...").
IoStatus replace_file(const fs::path& tmp, const fs::path& target, std::string_view bytes);
class FolderWrites;
class ReadFile;

// `replace_file` with the content handed over in parts, for a file made while other work goes on: each
// part goes to the temporary file as it comes, and only `commit` gives it the target's name. Dropped
// before then, or after a part failed, the temporary goes and the target keeps its content.
class Replacement {
 public:
  // The checks and the temporary file of `replace_file`; the target's failures are refused here.
  static IoResult<Replacement> begin(const fs::path& target, const ReplaceOptions& options = {});
  Replacement(Replacement&&) noexcept;
  Replacement& operator=(Replacement&&) noexcept;
  ~Replacement();

  // The content's next bytes. A failure is kept for `commit`; the parts after it are not written.
  void append(std::string_view bytes) noexcept;
  // The content's bytes at `offset`, from any thread (several may write apart parts at once; none may
  // append meanwhile). A failure is kept for `commit` as `append`'s is.
  void write_at(std::uint64_t offset, std::string_view bytes) noexcept;
  // Flushes, closes and renames over the target, then syncs the folder: `replace_file`'s last steps.
  IoStatus commit();

 private:
  friend class FolderWrites;
  struct State;
  explicit Replacement(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};
// Many new files put into one folder by one piece of work (a save's media), made durable together and only
// then given their names, so that a name in the folder never holds bytes that could still be lost, however
// the work is interrupted. Each file is written whole under a name of its own in the batch's staging
// folder (a hidden folder inside `folder`, made at the first file and locked for as long as the batch
// lives); `sync` flushes all of them to the disk at once (one sync of the folder's file system, where a
// flush a file made a save of thousands of short media wait on the disk thousands of times); `publish`
// then gives each its final name in the folder, never over an existing one; `seal` syncs the folder's
// entries once, after the last. Dropped, the batch removes its staging folder with whatever it still
// holds. A staging folder whose batch died (its lock is free) is removed by the next batch in the folder,
// in one listing of the folder it takes.
// Where `folder` does not exist yet (a Save As into a new folder), the batch makes it whole: its staging
// folder lies beside it, each file is staged under the name it is to have, and the first `publish` gives
// the staging folder the folder's name, naming every file at once rather than moving each into the folder
// (which made a save of thousands of short media pass through two folders' entries per file). Should
// something have taken the folder's name meanwhile, the files go into that folder one by one as above.
class FolderWrites {
 public:
  explicit FolderWrites(fs::path folder);
  FolderWrites(const FolderWrites&) = delete;
  FolderWrites& operator=(const FolderWrites&) = delete;
  ~FolderWrites();

  const fs::path& folder() const noexcept { return folder_; }
  // A fresh name in the staging folder, for a file the caller makes there itself (created exclusively) and
  // means to publish as `name`: in a batch that makes its folder whole that is the name it is staged under,
  // unless the batch staged another file under it.
  // The staged file's whole path, as text: a batch of thousands of files takes none of them apart.
  IoResult<std::string> stage_name(std::string_view name = {});
  // A file created exclusively under a fresh name in the staging folder (`stage_name`), written as a
  // replacement's is; its `commit` only closes it: nothing is flushed or renamed. Dropped before then, or
  // after a part failed, it goes.
  IoResult<Replacement> stage(std::string_view staged);
  // Flushes the bytes of every file staged so far (and whatever else was written on the folder's file
  // system meanwhile) to the disk: one sync of the file system, reporting a failure to write back any of
  // them. Nothing may be published before it has succeeded.
  IoStatus sync();
  // Gives the staged file the name `name` in the folder unless something holds that name (EEXIST then,
  // also for a dangling link): 0 or an errno.
  int publish(std::string_view staged, std::string_view name);
  // The stamp of the file `name` of the folder now (links followed).
  IoResult<FileStamp> stamp(std::string_view name) const;
  // The file `name` of the folder as it is now (links followed), looked at through the folder and read
  // later by `path`, its whole name: what `ReadFile::open_later(path)` gives, without walking that path
  // for each of thousands of files just published. Its stamp is the one `stamp` tells.
  IoResult<ReadFile> reader(std::string_view name, const fs::path& path) const;
  // Whether something was named `name` in the folder when the batch first asked (the folder is listed
  // once): a name it did not hold may still be taken meanwhile, which `publish` tells; one it held may
  // be gone since.
  bool listed(std::string_view name);
  // Syncs the folder's entries: the names published are on the disk once it has succeeded.
  IoStatus seal();

 private:
  // Makes, locks and holds the staging folder, removing those of dead batches first.
  IoStatus open_staging();
  // Gives the folder staged whole the folder's name, or (where that name was taken meanwhile) readies the
  // publish of its files one by one: 0 or an errno.
  int place_whole();
  // The path of `name` in the staging folder.
  std::string in_staging(std::string_view name) const;

  // Where a batch that makes its folder whole is.
  enum class Whole { No, Staged, Placed, Apart };

  fs::path folder_;
  int folder_fd_ = -1;   // the folder, opened before the batch's first file (or placed whole)
  int staging_fd_ = -1;  // the staging folder, locked while the batch lives
  fs::path staging_;
  std::uint64_t staged_ = 0;  // files named in the staging folder so far
  bool synced_ = false;
  Whole whole_ = Whole::No;
  int parent_fd_ = -1;  // the folder the folder staged whole is made in
  fs::path whole_path_;  // the folder staged whole, as it was named while staged
  std::set<std::string, std::less<>> whole_names_;  // its files not published yet
  // Writes back what a large batch staged so far while it stages more.
  struct Flusher;
  std::unique_ptr<Flusher> flusher_;
  std::uint64_t unflushed_ = 0;  // files staged since the flusher was last asked
  std::optional<std::set<std::string, std::less<>>> listing_;  // the folder's names when first asked
  bool unlisted_ = false;                                   // it could not be listed
};
// Creates the file only when nothing exists under its name (EEXIST otherwise, also for a dangling link),
// holding all bytes from the moment it appears: written and flushed under a temporary name first. On
// failure nothing is left behind.
IoStatus write_new_file(const fs::path& path, std::string_view bytes);
// Creates or truncates the file and writes all bytes in place; for scratch files of tests and tools, never
// for a file the user asked for (use `replace_file`).
IoStatus write_file(const fs::path& path, std::string_view bytes);
// Flushes a folder's entries to the disk ("." for an empty path); failures are reported, callers may
// ignore them.
IoStatus sync_dir(const fs::path& dir);
IoStatus create_dirs(const fs::path& dir);
IoStatus remove_file(const fs::path& path);
// Removes the entry `name` of `folder` (a link itself, never what it names), and only when `folder` is a
// folder rather than a link to one: pruning a folder of ours never reaches into another.
IoStatus remove_entry(const fs::path& folder, const fs::path& name);
IoStatus rename_file(const fs::path& from, const fs::path& to);

bool exists(const fs::path& path);
bool is_regular_file(const fs::path& path);  // not following a final symbolic link
bool is_directory(const fs::path& path);
IoResult<fs::path> canonical(const fs::path& path);

// A fresh, empty folder under the system's temporary folder.
IoResult<fs::path> make_temp_dir(std::string_view prefix);

// A fresh folder of this process's own under the system's temporary folder, removed with everything in it
// when dropped by the process that made it (a child forked meanwhile leaves it alone). While the process
// lives it holds a lock on a file inside; making one first removes the folders of the same prefix whose
// lock nobody holds any longer: those a process that crashed or was killed left behind.
class TempFolder {
 public:
  static IoResult<TempFolder> make(std::string_view prefix);
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const fs::path& path() const noexcept { return path_; }
  // Whether the calling process made it (not a child forked since), and so removes it.
  bool ours() const noexcept;

 private:
  TempFolder(fs::path path, int lock, int owner) : path_(std::move(path)), lock_(lock), owner_(owner) {}
  fs::path path_;
  int lock_ = -1;
  int owner_ = 0;  // the process id that made it
};

// Fault injection for tests. Every file operation above passes through this seam before its system call;
// a failure injected there is reported exactly as the operating system's would be.
namespace faults {
enum class Op { Write, Flush, Rename, CreateDir, Open, Read, Stat, Close, SyncDir };
// The next `count` calls of `op` fail with `code`.
void inject(Op op, int code, int count = 1);
// The `n`th call through the seam from now on (1 = the next one), whatever its operation, fails with
// `code`. Walking n = 1, 2, ... interrupts an operation at each of its system calls in turn.
void fail_nth(std::uint64_t n, int code);
// Calls through the seam since the last `clear`.
std::uint64_t calls();
// Whether a failure set by `fail_nth` has happened since it was set.
bool nth_failed();
// Calls `look` at every call through the seam from now on, before its system call, with the failure the
// seam gives it (0: none): what `look` finds on the disk is what a crash at that moment would leave.
void observe(std::function<void(Op op, int code)> look);
void clear();
}  // namespace faults

}  // namespace halvorin::platform
