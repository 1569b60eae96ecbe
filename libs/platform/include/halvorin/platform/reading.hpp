#pragma once
// Reading a file in pieces at chosen offsets. Media are never mapped into memory: a mapped file that
// another program shortens kills the reader with a signal, while a read past the new end is only a short
// read, reported here as an error value.

#include <halvorin/platform/files.hpp>
#include <halvorin/platform/fingerprint.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct stat;

namespace halvorin::platform {

// "file shrank while it was being read": the file ended before bytes it had when it was opened.
IoError shrank_error();
// "file changed while it was being read": it is no longer the file that was opened (another file took its
// name, or its content was written over), so what is read now would not belong with what was read before.
IoError changed_error();

// An open regular file, read by position; copies share the open file. Reads from several threads at once
// are safe: each names its own offset.
//
// Every read checks that the file is still the one opened: the same device and inode, size and
// modification time; one whose change time or count of links alone moved is decided by its bytes. Bytes are
// given only while that holds, so a caller never mixes the old content with the new. Its descriptor is one of
// a bounded set the process shares: one not read lately is closed, and the file opened again by its path (as
// it was named when opened) when next read.
class ReadFile {
 public:
  // Anything but a regular file is refused as `read_file` refuses it, and so is a file larger than
  // `max_bytes`.
  static IoResult<ReadFile> open(const fs::path& path, std::uint64_t max_bytes = kMaxReadBytes);
  // The same file looked at by its name alone, its descriptor opened when it is first read: for a file this
  // program has just written whose bytes it knows, which may never be read at all (thousands of media a
  // save writes and the session goes on reading from). What it tells and refuses is what `open` would: the
  // open that comes later must find the file in the state looked at here.
  static IoResult<ReadFile> open_later(const fs::path& path, std::uint64_t max_bytes = kMaxReadBytes);

  ReadFile() = default;  // no file: size 0, every read of a byte fails

  // The size when the file was opened.
  std::uint64_t size() const noexcept { return size_; }

  // Fills `out` with the bytes from `offset` on: all of them, or the system's error, or `shrank_error`
  // when the file now ends sooner, or `changed_error` when it is no longer the file opened.
  IoStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The whole file as it is now, read to its end within the size limit it was opened with.
  IoResult<Bytes> read_all() const;

  // Whether its name still gives the file opened, unchanged, without reading it: nothing, or why not (the
  // system's error when the name gives nothing now).
  IoStatus check() const;

  // `read`, then `check`: one look at the file's name after the bytes are in serves both where it finds
  // the file opened in the state the bytes were read in (a save of thousands of short media reads each
  // once and checks it); else the bytes are confirmed through the descriptor and the name looked at again.
  IoStatus read_checked(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The fingerprint of the whole file as this program wrote it (`Fingerprint`). A later change of the
  // file's status alone (its mode, owner, attributes or links, a rename away and back) is then told from a
  // rewrite by reading the file once and comparing with it. Bytes read before and after must still be the
  // same whatever the fingerprint says: a file that was already another when it was opened stays changed.
  void written_as(std::uint64_t fingerprint) const;

  // Takes `vouch`'s fingerprint as `written_as` does when the file opened is the one it was taken from (its
  // stamp is the file's); else it speaks for another file, or for bytes this one no longer holds, and
  // is ignored. Whether it was taken. A stored fingerprint can be stale (the file rewritten in place, its
  // size and times kept): the bytes heard come first. Once every byte has been read, their fingerprint
  // replaces it; once some have, `fingerprint` (while the file is as it was opened) reads it through once
  // and takes what it holds.
  bool vouched(const Vouch& vouch) const;

  // The stamp of the file as the bytes read so far belong to it.
  FileStamp stamp() const;

  // The fingerprint of the whole file as this reader holds it, with its stamp: the fingerprint it was told
  // (`written_as`, `vouched`), or one taken now by reading the file through once, the bytes read before
  // reading the same; either way the file must still be the one opened (`check`). Taken once, it tells
  // the file from then on as `written_as` does.
  IoResult<Vouch> fingerprint() const;

  // For a reader that goes through the file once and never reads or looks at it again: the bytes read are
  // not fingerprinted. A change of the file's status alone while it is read is then taken for a change, as
  // nothing tells the bytes given from a rewrite of them; and once a byte has been read, `fingerprint` has
  // none to give, not even a stored one, which nothing heard can bear out.
  void read_once() const;

  // For a file this program wrote past the system's cache (so little of it is there): large reads bypass the
  // cache too, where the system allows, rather than filling fresh pages of it with bytes this program reads
  // once a render and then holds itself. The bytes given and every check are those of any read. Reading
  // ahead is then not asked for.
  void written_past_cache() const;

  // Asks the system to start bringing bytes [offset, offset + length) into its cache now, for reads of them
  // to come: a reader that goes through a file in order keeps the disk busy ahead of it rather than
  // waiting for each read in turn. Only advice: nothing is read here, and nothing fails.
  void read_ahead(std::uint64_t offset, std::uint64_t length) const noexcept;

  // For a file this process keeps for itself and goes on appending to while it is read (several media in
  // one file, each read through a `part`), which nothing else writes: a later state of the same file, no
  // shorter, with later stamps (an append, a part given back), still holds every byte it held and is taken
  // as the file opened. Another file under its name, or one cut short, is a change as before. Shared by the
  // copies of this reader.
  void grows() const;

  // Bytes [offset, offset + size) of this file as a file of their own (in a file that grows, they may lie
  // past the size it was opened with), read through the same open file and its checks: reads, `size`,
  // `read_ahead` and `read_all` are of those bytes, at offsets from `offset`, and none reaches past them;
  // the fingerprint is of those bytes alone, taken by reading them. Of a part, the part of that part.
  ReadFile part(std::uint64_t offset, std::uint64_t size) const;
  // Where the bytes read lie in the file: 0 but for a `part`.
  std::uint64_t offset() const noexcept { return base_; }

 private:
  // `read`; with `by_name`, the status after the bytes are in is looked at by the file's name first, and
  // `named` tells whether that look found the file opened as the bytes were read (all `check` asks).
  IoStatus read_looking(std::uint64_t offset, std::span<std::uint8_t> out, bool by_name, bool& named) const;
  friend class FolderWrites;
  struct Open;
  // The file at `path` in the status `st`, taking its descriptor `fd` (-1: none yet), refused over
  // `max_bytes` (the descriptor is closed then).
  static IoResult<ReadFile> of(const fs::path& path, const struct ::stat& st, int fd,
                               std::uint64_t max_bytes);
  std::shared_ptr<Open> file_;
  std::uint64_t base_ = 0;  // the offset in the file of the bytes read (a part's)
  bool part_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t max_bytes_ = 0;
};

// The stamp of the file at `path` now (links followed), or why there is none.
IoResult<FileStamp> file_stamp(const fs::path& path);

// The most descriptors the open `ReadFile`s keep at once (reads under way may hold a few more until they
// end). 0 restores the default: the soft limit on open files when first asked less 4,096, or a quarter of
// it where that is more, between 16 and 65,536.
void limit_reader_descriptors(std::size_t n);
// How many they keep now.
std::size_t reader_descriptors();

// Raises the soft limit on open files to the hard one, as far as the system allows; for programs that
// read many media files at once.
void raise_open_file_limit() noexcept;

}  // namespace halvorin::platform
