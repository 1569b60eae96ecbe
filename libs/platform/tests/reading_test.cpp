// Files read by position: every read checks the file is still the one opened, and the descriptors of many
// open files are a bounded cache, reopened by name and checked again.

#include <halvorin/platform/files.hpp>
#include <halvorin/platform/fingerprint.hpp>
#include <halvorin/platform/reading.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hp = halvorin::platform;
namespace fs = std::filesystem;

namespace {

class Reading : public ::testing::Test {
 protected:
  void SetUp() override { dir = *hp::make_temp_dir("halvorin-reading-"); }
  void TearDown() override {
    hp::faults::clear();
    hp::limit_reader_descriptors(0);
    fs::remove_all(dir);
  }

  // A file of `size` bytes counting up, last modified long ago: any write now gives it another time.
  fs::path put(const std::string& name, std::size_t size, char first = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + static_cast<char>(i % 97));
    const fs::path f = dir / name;
    EXPECT_TRUE(hp::write_file(f, bytes));
    age(f);
    return f;
  }
  static void age(const fs::path& f) {
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
  static std::string read(const hp::ReadFile& file, std::uint64_t at, std::size_t n, bool checked = false) {
    std::vector<std::uint8_t> out(n);
    auto st = checked ? file.read_checked(at, out) : file.read(at, out);
    if (!st) return "error: " + st.error().message;
    return std::string(out.begin(), out.end());
  }
  static std::size_t descriptors_open() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  fs::path dir;
};

// What a read gives once the file has been changed behind the reader, with its descriptor still held, after
// the cache let it go, and with its bytes kept instead of a descriptor: the bytes of the file opened or an
// error, never bytes of another file. A read that checks the file's name too answers as a read and then
// `check` do: the name tells what became of the file whatever the descriptor still reads.
TEST_F(Reading, AReadGivesTheFileOpenedOrAnError) {
  const std::string changed = "error: " + hp::changed_error().message;
  const std::string shrank = "error: " + hp::shrank_error().message;
  const std::string gone = "error: " + hp::os_error(ENOENT).message;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string held;      // the descriptor still open
    std::string reopened;  // the descriptor let go, the file opened again by its name
  };
  const std::string same = "same";
  const auto write_at = [](const fs::path& f, off_t at, const std::string& bytes) {
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, same, same},
      {"written over in place", [&](const fs::path& f) { write_at(f, 50'000, "zz"); }, changed, changed},
      {"the same bytes written again", [&](const fs::path& f) { write_at(f, 0, std::string(1, '\0')); },
       changed, changed},
      {"grown", [&](const fs::path& f) { write_at(f, 60'000, "tail"); }, changed, changed},
      {"cut short", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 30'000), 0); }, shrank, shrank},
      // A file renamed over it is another file: the open descriptor still reads the one opened.
      {"replaced by a copy",
       [&](const fs::path& f) {
         const fs::path copy = f.string() + ".new";
         fs::copy_file(f, copy);
         age(copy);
         fs::rename(copy, f);
       },
       same, changed},
      {"removed", [](const fs::path& f) { fs::remove(f); }, same, gone},
  };
  // Opened later, the file is first opened by its name at the first read, after the change: it reads as
  // one whose descriptor was let go. Opened while the cache is full and read whole, a small file keeps
  // its bytes rather than a descriptor: once changed, it reads as one whose descriptor was let go too.
  enum class Mode { held, reopened, later, kept };
  const std::vector<std::string> names = {"held", "reopened", "opened later", "kept"};
  for (const Mode mode : {Mode::held, Mode::reopened, Mode::later, Mode::kept}) {
    const bool held = mode == Mode::held;
    for (const bool checked : {false, true})
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", " + names[static_cast<std::size_t>(mode)] + (checked ? ", checked" : ""));
        const fs::path f = put("media", 60'000);
        std::vector<hp::ReadFile> fillers;
        if (mode == Mode::kept) {
          hp::limit_reader_descriptors(64);
          for (int i = 0; i < 64; ++i) fillers.push_back(*hp::ReadFile::open(put("filler", 10)));
        }
        auto file = mode == Mode::later ? hp::ReadFile::open_later(f) : hp::ReadFile::open(f);
        ASSERT_TRUE(file);
        if (mode == Mode::kept) {
          EXPECT_EQ(read(*file, 0, 60'000).substr(40'000, 3), "\44\45\46");
          std::atomic<int> opens{0};
          hp::faults::observe([&](hp::faults::Op op, int) { opens += op == hp::faults::Op::Open ? 1 : 0; });
          EXPECT_EQ(read(*file, 59'990, 3), "\54\55\56");
          hp::faults::observe(nullptr);
          EXPECT_EQ(opens.load(), 0) << "the file was opened again: its bytes were not kept";
        }
        std::string before(300, '\0');
        for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>((40'000 + i) % 97);
        if (mode != Mode::later) {
          EXPECT_EQ(read(*file, 40'000, 300), before);
        }
        c.change(f);
        // Another file read through a cache of one lets this one's descriptor go.
        if (mode == Mode::reopened) {
          hp::limit_reader_descriptors(1);
          const fs::path other = put("other", 10);
          auto second = hp::ReadFile::open(other);
          ASSERT_TRUE(second);
          EXPECT_EQ(read(*second, 0, 10), std::string("\0\1\2\3\4\5\6\7\10\11", 10));
        }
        std::string expected = held ? c.held : c.reopened;
        if (checked && expected == same) expected = c.reopened;
        EXPECT_EQ(read(*file, 40'000, 300, checked), expected == same ? before : expected);
        hp::limit_reader_descriptors(0);
        fs::remove(f);
      }
  }
}

// A file opened later is looked at now and refused as `open` refuses it, but holds no descriptor until it
// is first read.
TEST_F(Reading, AFileOpenedLaterHoldsNoDescriptorUntilRead) {
  const fs::path f = put("media", 1000);
  const std::size_t held = hp::reader_descriptors();
  auto file = hp::ReadFile::open_later(f);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 1000u);
  EXPECT_EQ(hp::reader_descriptors(), held);
  EXPECT_EQ(read(*file, 0, 3), std::string("\0\1\2", 3));
  EXPECT_EQ(hp::reader_descriptors(), held + 1);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& refused : {dir, dir / "fifo", dir / "missing", f}) {
    SCOPED_TRACE(refused.string());
    const std::uint64_t limit = refused == f ? 999 : hp::kMaxReadBytes;
    auto now = hp::ReadFile::open(refused, limit);
    auto later = hp::ReadFile::open_later(refused, limit);
    ASSERT_FALSE(now);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, now.error().message);
  }
}

// A file this process goes on appending to (several media, each read through a part of it): a part reads
// its own bytes at offsets from its start and nothing past its end; the file grown by an append, or written
// elsewhere by its writer, is still the file opened for a reader told it grows, and a changed file for any
// other; a file cut short is one for both, descriptor held or let go.
TEST_F(Reading, PartsOfAGrowingFileReadTheirOwnBytes) {
  const std::string changed = "error: " + hp::changed_error().message;
  const std::string shrank = "error: " + hp::shrank_error().message;
  const auto write_at = [](const fs::path& f, off_t at, const std::string& bytes) {
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string growing;  // what the part reads when its reader is told the file grows
    std::string other;    // and when it is not
  };
  const std::string same = "same";
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, same, same},
      {"appended to", [&](const fs::path& f) { write_at(f, 100'000, std::string(5'000, 'a')); }, same,
       changed},
      // The file's own writer at work elsewhere in it (a part given back), as an append is.
      {"written elsewhere", [&](const fs::path& f) { write_at(f, 99'000, "zz"); }, same, changed},
      {"cut short", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 90'000), 0); }, shrank, shrank},
  };
  for (const bool held : {true, false}) {
    for (const bool grows : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (held ? ", held" : ", reopened") + (grows ? ", grows" : ""));
        const fs::path f = put("pack", 100'000);
        auto whole = hp::ReadFile::open(f);
        ASSERT_TRUE(whole);
        if (grows) whole->grows();
        const auto part = whole->part(60'000, 300);
        EXPECT_EQ(part.size(), 300u);
        EXPECT_EQ(part.offset(), 60'000u);
        const std::string before = read(part, 0, 300);
        EXPECT_EQ(before, read(*whole, 60'000, 300));
        EXPECT_EQ(read(part, 200, 101), shrank);  // past its end
        c.change(f);
        if (!held) {
          hp::limit_reader_descriptors(1);
          auto second = hp::ReadFile::open(put("other", 10));
          ASSERT_TRUE(second);
          EXPECT_EQ(read(*second, 0, 10), std::string("\0\1\2\3\4\5\6\7\10\11", 10));
        }
        const std::string expected = grows ? c.growing : c.other;
        EXPECT_EQ(read(part, 0, 300), expected == same ? before : expected);
        if (expected == same) {
          auto all = part.read_all();
          ASSERT_TRUE(all);
          EXPECT_EQ(std::string(all->begin(), all->end()), before);
          EXPECT_TRUE(part.check());
          hp::Fingerprint bytes;
          bytes.add(0, std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size()));
          auto vouch = part.fingerprint();
          ASSERT_TRUE(vouch);
          EXPECT_EQ(vouch->fingerprint, bytes.value(before.size()));
        }
        hp::limit_reader_descriptors(0);
        fs::remove(f);
      }
    }
  }
}

// Short reads that end inside blocks, one or two of them (a clip of each of many files), from threads at
// once: the blocks read for their digests belong each to its own file and place, so reading every file
// whole afterwards, and a change of status then, still gives each its own bytes.
TEST_F(Reading, ShortReadsAcrossBlocksLeaveEachFileItsOwn) {
  std::vector<fs::path> paths;
  std::vector<hp::ReadFile> files;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(put(std::to_string(i), 200'000, static_cast<char>(i)));
    files.push_back(*hp::ReadFile::open(paths.back()));
  }
  const auto expected = [](std::size_t file, std::uint64_t at, std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t k = 0; k < n; ++k)
      bytes[k] = static_cast<char>(static_cast<char>(file) + static_cast<char>((at + k) % 97));
    return bytes;
  };
  // Pieces across a boundary of two blocks not read yet, across one into a block read, inside one, and up
  // to the file's end.
  const std::vector<std::pair<std::uint64_t, std::size_t>> pieces = {
      {65'000, 2'000}, {131'000, 1'000}, {70'000, 300}, {196'000, 4'000}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < files.size(); i += 2)
        for (const auto& [at, n] : pieces)
          if (read(files[i], at, n) != expected(i, at, n)) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read(files[i], 0, 200'000), expected(i, 0, 200'000));
    fs::permissions(paths[i], fs::perms::group_write, fs::perm_options::add);
    EXPECT_TRUE(files[i].check());
  }
}

// What moves a file's change time (or its count of links) and leaves every byte read as it was is no
// change: reads go on giving the file's bytes, held or reopened by name. Of a file not read whole, the bytes
// not read yet are taken as they are then (nothing was made of them).
TEST_F(Reading, AChangeOfStatusAloneIsNoChange) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"its mode changed (chmod g+w)",
       [](const fs::path& f) { fs::permissions(f, fs::perms::group_write, fs::perm_options::add); }},
      {"given to the owner it has (chown)",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), ::getuid(), ::getgid()), 0); }},
      {"an extended attribute set",
       [](const fs::path& f) {
         // A file system without user attributes gets a change of mode instead.
         if (::setxattr(f.c_str(), "user.x", "1", 1, 0) != 0) {
           ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
         }
       }},
      {"its access time set (touch -a, a backup putting times back)",
       [](const fs::path& f) {
         const timespec times[2] = {{1'200'000'000, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"its modification time set to what it was", [](const fs::path& f) { age(f); }},
      {"renamed away and back",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".away");
         fs::rename(f.string() + ".away", f);
       }},
      {"a hard link added then removed",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         fs::remove(f.string() + ".link");
       }},
      {"a hard link added (a snapshot by links, cp -al)",
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".snapshot"); }},
  };
  for (const bool held : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (held ? ", held" : ", reopened"));
      const fs::path f = put("media", 300'000);
      const fs::path other = put("other", 10);
      auto file = hp::ReadFile::open(f);
      ASSERT_TRUE(file);
      auto unread = hp::ReadFile::open(f);
      ASSERT_TRUE(unread);
      (void)read(*unread, 70'000, 300);
      (void)read(*file, 0, 300'000);
      const std::string before = read(*file, 70'000, 300);
      // Past the stamps' resolution, so that the change gives the file another change time.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.change(f);
      EXPECT_EQ(read(*unread, 70'000, 300), before);
      EXPECT_EQ(read(*unread, 200'000, 97), read(*hp::ReadFile::open(f), 200'000, 97));
      if (!held) {
        hp::limit_reader_descriptors(1);
        auto second = hp::ReadFile::open(other);
        ASSERT_TRUE(second);
        EXPECT_EQ(read(*second, 0, 10), std::string("\0\1\2\3\4\5\6\7\10\11", 10));
      }
      EXPECT_TRUE(file->check());
      EXPECT_EQ(read(*file, 70'000, 300), before);
      EXPECT_EQ(read(*file, 200'000, 97), read(*hp::ReadFile::open(f), 200'000, 97));
      EXPECT_TRUE(file->check());
      hp::limit_reader_descriptors(0);
      fs::remove(f);
      fs::remove(f.string() + ".snapshot");
    }
  }
}

// A rewrite of bytes read is a change whatever moved with it: its modification time put back, a hard
// link to the file added before or after (a backup's link farm) or added and removed. Once seen, every
// read and look fails, also of bytes not read before: none of the new content is given.
TEST_F(Reading, ARewriteOfBytesReadIsSeenWhateverMovedWithIt) {
  const std::string changed = "error: " + hp::changed_error().message;
  const auto rewrite = [](const fs::path& f) {
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "zz", 2, 70'100), 2);
    ::close(fd);
    age(f);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"its time put back", rewrite},
      {"a hard link added before",
       [&](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         rewrite(f);
       }},
      {"a hard link added after",
       [&](const fs::path& f) {
         rewrite(f);
         fs::create_hard_link(f, f.string() + ".link");
       }},
      {"a hard link added and removed",
       [&](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         rewrite(f);
         fs::remove(f.string() + ".link");
       }},
      {"its mode changed too",
       [&](const fs::path& f) {
         rewrite(f);
         fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
       }},
  };
  for (const bool held : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (held ? ", held" : ", reopened"));
      const fs::path f = put("media", 300'000);
      const fs::path other = put("other", 10);
      auto file = hp::ReadFile::open(f);
      ASSERT_TRUE(file);
      (void)read(*file, 70'000, 300);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.change(f);
      if (!held) {
        hp::limit_reader_descriptors(1);
        auto second = hp::ReadFile::open(other);
        ASSERT_TRUE(second);
        (void)read(*second, 0, 10);
      }
      EXPECT_EQ(read(*file, 70'000, 300), changed);
      EXPECT_EQ(read(*file, 200'000, 100), changed);
      EXPECT_EQ(file->check().error().message, hp::changed_error().message);
      hp::limit_reader_descriptors(0);
      fs::remove(f);
      fs::remove(f.string() + ".link");
    }
  }
  // A look by name alone sees it too.
  const fs::path f = put("media", 300'000);
  auto file = hp::ReadFile::open(f);
  ASSERT_TRUE(file);
  (void)read(*file, 70'000, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::create_hard_link(f, f.string() + ".link");
  rewrite(f);
  EXPECT_EQ(file->check().error().message, hp::changed_error().message);
  EXPECT_EQ(read(*file, 0, 10), changed);
}

// The bytes read are fingerprinted as they go by: reading a file costs the bytes asked for and no more,
// whatever the pieces' sizes and edges, and pieces read by several readers of the file, out of order and
// overlapping, count as the file read whole when together they cover it.
TEST_F(Reading, ReadsCostTheBytesAskedForAndPiecesTogetherCountAsWhole) {
  const auto bytes_read = [] {
    auto io = hp::read_text("/proc/self/io");
    const auto at = io ? io->find("rchar: ") : std::string::npos;
    return at == std::string::npos ? std::uint64_t{0} : std::stoull(io->substr(at + 7));
  };
  const fs::path f = put("media", 300'001);
  auto file = hp::ReadFile::open(f);
  ASSERT_TRUE(file);
  const hp::ReadFile copy = *file;
  std::uint64_t asked = 0;
  const std::uint64_t before = bytes_read();
  // Backwards in pieces of 7,001 bytes, each overlapping the one before, then the start by the copy.
  for (std::int64_t at = 293'000; at >= 0; at -= 6'000) {
    EXPECT_EQ(read(*file, static_cast<std::uint64_t>(at), 7'001).size(), 7'001u);
    asked += 7'001;
  }
  EXPECT_EQ(read(copy, 0, 8'000).size(), 8'000u);
  asked += 8'000;
  // Beside a look at the counter itself: a few hundred bytes.
  EXPECT_LT(bytes_read() - before, asked + 1'000);
  const std::string piece = read(*file, 123'457, 33);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
  EXPECT_TRUE(file->check());
  EXPECT_EQ(read(copy, 123'457, 33), piece);
}

// A file this program wrote, with the fingerprint it took then, need not have been read whole for a change
// of its status alone to be no change: it is read once and compared. A rewrite anywhere in it, read or
// not, its time put back, is still a change, and so is a file that was already another when it was opened.
TEST_F(Reading, AFileWrittenWithAFingerprintIsToldByIt) {
  const std::string changed = "error: " + hp::changed_error().message;
  const auto rewrite_at = [](off_t at) {
    return [at](const fs::path& f) {
      const int fd = ::open(f.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "zz", 2, at), 2);
      ::close(fd);
      age(f);
    };
  };
  const auto chmod = [](const fs::path& f) {
    fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before_open;
    std::function<void(const fs::path&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"its mode changed", [](const fs::path&) {}, chmod, true},
      {"a hard link added", [](const fs::path&) {},
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }, true},
      {"renamed away and back", [](const fs::path&) {},
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".away");
         fs::rename(f.string() + ".away", f);
       },
       true},
      {"bytes not read rewritten, with a link added", [](const fs::path&) {},
       [&](const fs::path& f) {
         fs::create_hard_link(f, f.string() + ".link");
         rewrite_at(250'000)(f);
       },
       false},
      {"bytes read rewritten, mode changed", [](const fs::path&) {},
       [&](const fs::path& f) {
         rewrite_at(70'100)(f);
         chmod(f);
       },
       false},
      {"rewritten before it was opened, mode changed after", rewrite_at(250'000), chmod, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = put("media", 300'000);
    hp::Fingerprint written;
    written.add(0, *hp::read_file(f));
    c.before_open(f);
    auto file = hp::ReadFile::open(f);
    ASSERT_TRUE(file);
    file->written_as(written.value(300'000));
    const std::string before = read(*file, 70'000, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.change(f);
    EXPECT_EQ(read(*file, 70'000, 300), c.same ? before : changed);
    EXPECT_EQ(read(*file, 200'000, 97), c.same ? read(*hp::ReadFile::open(f), 200'000, 97) : changed);
    EXPECT_EQ(file->check().has_value(), c.same);
    fs::remove(f);
    fs::remove(f.string() + ".link");
  }
}

// A file without a fingerprint whose status moved is read through once: the bytes read before must read
// the same, and the whole file as it is then is fingerprinted, so that a later rewrite of bytes nobody read
// yet, its time put back, is still a change. A fingerprint of the whole file is what `fingerprint` gives,
// taken so or told; one told for another file (its stamp not this one's) is not taken.
TEST_F(Reading, AFileWithoutAFingerprintIsFingerprintedWhenItsStatusMoves) {
  const std::string changed = "error: " + hp::changed_error().message;
  const auto rewrite_at = [](const fs::path& f, off_t at) {
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "zz", 2, at), 2);
    ::close(fd);
    age(f);
  };
  const fs::path f = put("media", 300'000);
  hp::Fingerprint whole;
  whole.add(0, *hp::read_file(f));
  auto file = hp::ReadFile::open(f);
  ASSERT_TRUE(file);
  const std::string before = read(*file, 70'000, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(read(*file, 70'000, 300), before);
  const auto vouch = file->fingerprint();
  ASSERT_TRUE(vouch);
  EXPECT_EQ(vouch->fingerprint, whole.value(300'000));
  EXPECT_EQ(vouch->file, *hp::file_stamp(f));
  EXPECT_EQ(file->stamp(), vouch->file);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rewrite_at(f, 250'000);
  fs::permissions(f, fs::perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(read(*file, 70'000, 300), changed);
  EXPECT_FALSE(file->fingerprint());

  // Taken at a look, without any status moving: every byte read once, the ones read before the same.
  const fs::path g = put("taken", 300'000);
  auto taken = hp::ReadFile::open(g);
  ASSERT_TRUE(taken);
  (void)read(*taken, 1'000, 10);
  EXPECT_EQ(taken->fingerprint()->fingerprint, whole.value(300'000));

  // A vouch speaks for the file it was taken from only.
  const hp::Vouch right{.fingerprint = whole.value(300'000), .file = *hp::file_stamp(g)};
  for (const bool same_file : {true, false}) {
    SCOPED_TRACE(same_file ? "its own vouch" : "another file's vouch");
    auto told = hp::ReadFile::open(same_file ? g : f);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->vouched(right), same_file);
  }
  // A vouch that fits the file but not its bytes (rewritten before the open, its time put back): bytes
  // heard, then written back as the vouch has them, are a change whatever it says.
  const std::string original = read(*hp::ReadFile::open(g), 150'000, 2);
  rewrite_at(g, 150'000);
  auto fooled = hp::ReadFile::open(g);
  ASSERT_TRUE(fooled);
  ASSERT_TRUE(fooled->vouched(right));
  EXPECT_EQ(read(*fooled, 150'000, 2), "zz");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    const int fd = ::open(g.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, original.data(), 2, 150'000), 2);
    ::close(fd);
    age(g);
  }
  EXPECT_EQ(hp::ReadFile::open(g)->fingerprint()->fingerprint, whole.value(300'000));
  EXPECT_EQ(read(*fooled, 150'000, 10), changed);
}

// A reader that reads a file once keeps no fingerprint of it: a change of its status alone while it is read
// is then a change, where a reader that fingerprints tells the same file by the bytes it read. Left alone,
// the file reads as with any reader.
TEST_F(Reading, AFileReadOnceIsNotFingerprinted) {
  const std::string changed = "error: " + hp::changed_error().message;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::size_t read_before;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, 100'000},
      {"its mode changed after it was read whole",
       [](const fs::path& f) { fs::permissions(f, fs::perms::group_write, fs::perm_options::add); }, 300'000},
      {"removed while it was read", [](const fs::path& f) { fs::remove(f); }, 100'000},
  };
  for (const auto& c : cases)
    for (const bool once : {false, true}) {
      SCOPED_TRACE(c.name + (once ? ", read once" : ""));
      const fs::path f = put("media", 300'000);
      const std::string expected = read(*hp::ReadFile::open(f), 100'000, 300);
      auto file = hp::ReadFile::open(f);
      ASSERT_TRUE(file);
      if (once) file->read_once();
      EXPECT_EQ(read(*file, 0, c.read_before).size(), c.read_before);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.change(f);
      const bool same = !once || c.name == "nothing";
      EXPECT_EQ(read(*file, 100'000, 300), same ? expected : changed);
      fs::remove(f);
    }
  // A stored fingerprint speaks for the file only until a byte of it is heard: bytes a reader read once
  // kept nothing of can bear out no fingerprint, so it then gives none rather than one for other bytes.
  const fs::path g = put("vouched", 300'000);
  hp::Fingerprint whole;
  whole.add(0, *hp::read_file(g));
  const hp::Vouch vouch{.fingerprint = whole.value(300'000), .file = *hp::file_stamp(g)};
  auto file = hp::ReadFile::open(g);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->vouched(vouch));
  file->read_once();
  EXPECT_EQ(file->fingerprint()->fingerprint, vouch.fingerprint);
  EXPECT_EQ(read(*file, 1'000, 10).size(), 10u);
  EXPECT_FALSE(file->fingerprint());
}

// Many open files keep few descriptors, and each still reads its own bytes, from threads at once.
TEST_F(Reading, ManyOpenFilesShareABoundedSetOfDescriptors) {
  hp::limit_reader_descriptors(8);
  const std::size_t before = descriptors_open();
  std::vector<hp::ReadFile> files;
  for (int i = 0; i < 300; ++i) {
    auto file = hp::ReadFile::open(put(std::to_string(i), 5'000, static_cast<char>(i)));
    ASSERT_TRUE(file) << i;
    files.push_back(*file);
  }
  EXPECT_LE(hp::reader_descriptors(), 8u);
  EXPECT_LE(descriptors_open(), before + 8);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = t; i < files.size(); i += 2) {
          std::vector<std::uint8_t> out(100);
          const auto st = files[i].read(4'000, out);
          if (!st || out[0] != static_cast<std::uint8_t>(static_cast<char>(i) + 4'000 % 97)) ++wrong;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(hp::reader_descriptors(), 8u);
  files.clear();
  EXPECT_EQ(hp::reader_descriptors(), 0u);
  EXPECT_EQ(descriptors_open(), before);
}

// Reading more files than the cache holds, one after another, lets their descriptors go a group at a time:
// descriptors of the process's own opened among them (numbered between the readers') stay open.
TEST_F(Reading, DescriptorsLetGoInGroupsAreTheReadersOnly) {
  hp::limit_reader_descriptors(64);
  const std::size_t before = descriptors_open();
  std::vector<hp::ReadFile> files;
  std::vector<std::pair<int, ino_t>> own;
  for (int i = 0; i < 400; ++i) {
    auto file = hp::ReadFile::open(put(std::to_string(i), 5'000, static_cast<char>(i)));
    ASSERT_TRUE(file) << i;
    files.push_back(*file);
    if (i % 7 == 3) {
      const fs::path mine = put("own" + std::to_string(i), 10);
      const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      own.emplace_back(fd, st.st_ino);
    }
  }
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::vector<std::uint8_t> out(10);
      ASSERT_TRUE(files[i].read(4'000, out)) << i;
      EXPECT_EQ(out[0], static_cast<std::uint8_t>(static_cast<char>(i) + 4'000 % 97)) << i;
      ASSERT_LE(hp::reader_descriptors(), 64u);
    }
  for (const auto& [fd, ino] : own) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << "descriptor " << fd << " was closed";
    EXPECT_EQ(st.st_ino, ino);
    ::close(fd);
  }
  files.clear();
  EXPECT_EQ(descriptors_open(), before);
}

// Files read one after another, more of them than the cache holds, round after round (a save or a render
// of a session of tens of thousands of media): the descriptors the cache holds serve every round, and only
// the other files are opened again. Letting the least recently used go instead put out each file just
// before its turn, and opened every one of them every round.
TEST_F(Reading, ReadingMoreFilesThanTheCacheHoldsOpensOnlyThoseItDoesNotHold) {
  hp::limit_reader_descriptors(64);
  const std::size_t before = descriptors_open();
  std::vector<hp::ReadFile> files;
  for (int i = 0; i < 200; ++i) {
    auto file = hp::ReadFile::open(put(std::to_string(i), 5'000, static_cast<char>(i)));
    ASSERT_TRUE(file) << i;
    files.push_back(*file);
  }
  std::atomic<int> opens{0};
  hp::faults::observe([&](hp::faults::Op op, int) { opens += op == hp::faults::Op::Open ? 1 : 0; });
  for (int round = 0; round < 3; ++round) {
    opens = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::vector<std::uint8_t> out(10);
      ASSERT_TRUE(files[i].read(4'000, out)) << i;
      EXPECT_EQ(out[0], static_cast<std::uint8_t>(static_cast<char>(i) + 4'000 % 97)) << i;
      ASSERT_LE(hp::reader_descriptors(), 64u);
    }
    // (One opened while the cache was full may still hold the descriptor it was opened with: the first
    // round reads it through that.)
    EXPECT_GE(opens.load(), 200 - 64 - 1) << "round " << round;
    EXPECT_LE(opens.load(), 200 - 48) << "round " << round;
    EXPECT_LE(descriptors_open(), before + 64);
  }
  hp::faults::observe(nullptr);
  files.clear();
  EXPECT_EQ(descriptors_open(), before);
}

// Small files opened and read whole as a session's media are, more of them than the cache holds: those it
// cannot hold keep their bytes, and reading every file again (the next save or render) opens none of them,
// where each such file was opened again before. The bytes read are each file's own.
TEST_F(Reading, SmallFilesTheCacheCannotHoldKeepTheirBytes) {
  hp::limit_reader_descriptors(128);
  const std::size_t before = descriptors_open();
  std::vector<hp::ReadFile> files;
  for (int i = 0; i < 300; ++i) {
    auto file = hp::ReadFile::open(put(std::to_string(i), 2'000, static_cast<char>(i)));
    ASSERT_TRUE(file) << i;
    ASSERT_EQ(read(*file, 0, 2'000).size(), 2'000u) << i;
    files.push_back(*file);
  }
  EXPECT_LE(descriptors_open(), before + 128);
  std::atomic<int> opens{0};
  hp::faults::observe([&](hp::faults::Op op, int) { opens += op == hp::faults::Op::Open ? 1 : 0; });
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::vector<std::uint8_t> out(10);
      ASSERT_TRUE(files[i].read(1'500, out)) << i;
      EXPECT_EQ(out[0], static_cast<std::uint8_t>(static_cast<char>(i) + 1'500 % 97)) << i;
    }
  hp::faults::observe(nullptr);
  EXPECT_EQ(opens.load(), 0);
  EXPECT_LE(descriptors_open(), before + 128);
  files.clear();
  EXPECT_EQ(descriptors_open(), before);
}

// A process out of descriptors lets the readers' idle ones go and opens the file after all; with none to
// let go, the system's error stands.
TEST_F(Reading, RunningOutOfDescriptorsShedsTheIdleOnes) {
  const fs::path b = put("b", 100, 5);
  auto first = hp::ReadFile::open(put("a", 100));
  ASSERT_TRUE(first);
  ASSERT_EQ(hp::reader_descriptors(), 1u);
  hp::faults::inject(hp::faults::Op::Open, EMFILE);
  auto second = hp::ReadFile::open(b);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(hp::reader_descriptors(), 1u);
  EXPECT_EQ(read(*first, 10, 3), "\12\13\14");
  EXPECT_EQ(read(*second, 0, 2), "\5\6");
  first = hp::ReadFile();
  second = hp::ReadFile();
  hp::faults::inject(hp::faults::Op::Open, EMFILE);
  auto none = hp::ReadFile::open(dir / "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, EMFILE);
}

// Reading ahead is advice, but advice that must reach the system for a stretch it does not hold yet
// (asking only where it is not already cached must not lose it for a file read cold).
TEST_F(Reading, ReadingAheadBringsAStretchNotCachedIntoTheCache) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const fs::path f = put("cold.bin", 8 * kMiB);
  const int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Once on the disk, its pages can be dropped from the cache.
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  void* map = ::mmap(nullptr, 8 * kMiB, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  // Pages of [at, at + n) in the cache, seen without touching them.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto cached = [&](std::size_t at, std::size_t n) {
    std::vector<unsigned char> in(n / page);
    if (::mincore(static_cast<char*>(map) + at, n, in.data()) != 0) return std::size_t{0};
    return static_cast<std::size_t>(std::ranges::count_if(in, [](unsigned char c) { return c & 1; }));
  };
  if (cached(2 * kMiB, 2 * kMiB) != 0) {
    ::munmap(map, 8 * kMiB);
    GTEST_SKIP() << "the system keeps the file's pages";
  }
  auto file = hp::ReadFile::open(f);
  ASSERT_TRUE(file.has_value());
  file->read_ahead(2 * kMiB, 2 * kMiB);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cached(2 * kMiB, 2 * kMiB) < 2 * kMiB / page && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cached(2 * kMiB, 2 * kMiB), 2 * kMiB / page);
  // Asked again with the stretch cached: still only advice, and the bytes read as they are.
  file->read_ahead(2 * kMiB, 2 * kMiB);
  EXPECT_EQ(read(*file, 3 * kMiB, 3),
            std::string({static_cast<char>(3 * kMiB % 97), static_cast<char>((3 * kMiB + 1) % 97),
                         static_cast<char>((3 * kMiB + 2) % 97)}));
  ::munmap(map, 8 * kMiB);
}

// A file this program wrote past the cache is read past it too, where the file system allows: a render
// right after an import reads the whole copy once, and filling fresh cache pages with it cost more than
// the import. The bytes and every check are those of any read.
TEST_F(Reading, AFileWrittenPastTheCacheIsReadPastItToo) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t size = 6 * kMiB + 1234;
  const fs::path f = put("past.bin", size);
  const int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int direct = ::open(f.c_str(), O_RDONLY | O_DIRECT);
  const bool bypasses = direct >= 0;
  if (direct >= 0) ::close(direct);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto cached = [&](std::size_t at, std::size_t n) {
    std::vector<unsigned char> in((n + page - 1) / page);
    if (::mincore(static_cast<char*>(map) + at, n, in.data()) != 0) return std::size_t{0};
    return static_cast<std::size_t>(std::ranges::count_if(in, [](unsigned char c) { return c & 1; }));
  };
  const bool cold = cached(kMiB, 4 * kMiB) == 0;
  const auto expected = [](std::uint64_t at, std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((at + i) % 97);
    return bytes;
  };

  auto file = hp::ReadFile::open(f);
  ASSERT_TRUE(file.has_value());
  file->written_past_cache();
  file->read_ahead(kMiB, 4 * kMiB);  // not asked of the system for such a file
  struct Case {
    std::uint64_t at;
    std::size_t n;
  };
  // Aligned and not, within a piece and across several, up to the last byte; and one small read, which
  // goes through the cache.
  for (const Case c : {Case{0, 256 * 1024}, Case{4095, 300'001}, Case{kMiB + 17, 2 * kMiB + 5000},
                       Case{size - 70'000, 70'000}, Case{size - 3 * kMiB - 1, 3 * kMiB + 1},
                       Case{5 * kMiB + 3, 100}})
    EXPECT_EQ(read(*file, c.at, c.n), expected(c.at, c.n)) << c.at << " " << c.n;
  if (bypasses && cold) {
    EXPECT_EQ(cached(kMiB, 4 * kMiB), 0u) << "the bytes read past the cache were brought into it";
  }
  // Past its end it shrank; written over, it changed.
  EXPECT_EQ(read(*file, size - 65'536, 65'537), "error: " + hp::shrank_error().message);
  ::munmap(map, size);
  const int in_place = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(in_place, 0);
  ASSERT_EQ(::pwrite(in_place, "x", 1, 3 * kMiB), 1);
  ::close(in_place);
  EXPECT_EQ(read(*file, 0, 4 * kMiB), "error: " + hp::changed_error().message);
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64) ::_exit(2);
    limit.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    hp::raise_open_file_limit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::_exit(after.rlim_cur == limit.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
