#include <halvorin/platform/dynlib.hpp>
#include <halvorin/platform/faulted_ahead.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/huge_pages.hpp>
#include <halvorin/platform/reading.hpp>
#include <halvorin/platform/tcp.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace hp = halvorin::platform;
namespace fs = std::filesystem;

namespace {
std::string fmt_size(std::size_t size) {
  return "f" + std::to_string(size);
}
}  // namespace

class Files : public ::testing::Test {
 protected:
  void SetUp() override { dir = *hp::make_temp_dir("halvorin-platform-"); }
  void TearDown() override {
    hp::faults::clear();
    fs::remove_all(dir);
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  fs::path dir;
};

TEST_F(Files, WriteReadAndReplace) {
  const fs::path f = dir / "a.txt";
  ASSERT_TRUE(hp::write_file(f, "one"));
  EXPECT_EQ(*hp::read_text(f), "one");
  ASSERT_TRUE(hp::replace_file(dir / "a.tmp", f, "two"));
  EXPECT_EQ(*hp::read_text(f), "two");
  EXPECT_FALSE(hp::exists(dir / "a.tmp"));
  auto missing = hp::read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(Files, FailedReplaceKeepsTheTargetAndRemovesTheTemporary) {
  const fs::path f = dir / "s.brakel";
  ASSERT_TRUE(hp::write_file(f, "old"));
  for (auto op : {hp::faults::Op::Write, hp::faults::Op::Flush, hp::faults::Op::Rename}) {
    hp::faults::inject(op, ENOSPC);
    auto st = hp::replace_file(dir / "s.brakel.tmp", f, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, ENOSPC);
    EXPECT_EQ(*hp::read_text(f), "old");
    EXPECT_FALSE(hp::exists(dir / "s.brakel.tmp"));
  }
  // A folder where the target should be.
  fs::create_directory(dir / "blocked");
  auto blocked = hp::replace_file(dir / "blocked", "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir / "blocked"));
  EXPECT_EQ(*hp::read_text(f), "old");
  EXPECT_EQ(entries(), (std::set<std::string>{"blocked", "s.brakel"}));
}

// Whatever waits under a temporary name a save used to pick (a link to another file, a folder) neither
// redirects nor blocks the save: temporary names are drawn at random and created exclusively.
TEST_F(Files, PlantedEntriesAtTemporaryNamesAreNeverUsed) {
  const fs::path f = dir / "s.brakel";
  ASSERT_TRUE(hp::write_file(f, "old"));
  ASSERT_TRUE(hp::write_file(dir / "victim", "precious"));
  fs::create_symlink("victim", dir / "s.brakel.tmp");
  fs::create_directory(dir / "blocked.tmp");
  ASSERT_TRUE(hp::replace_file(dir / "s.brakel.tmp", f, "new"));
  ASSERT_TRUE(hp::replace_file(dir / "blocked.tmp", f, "newer"));
  EXPECT_EQ(*hp::read_text(f), "newer");
  EXPECT_TRUE(hp::is_regular_file(f));
  EXPECT_EQ(*hp::read_text(dir / "victim"), "precious");
  EXPECT_EQ(fs::read_symlink(dir / "s.brakel.tmp"), "victim");
  EXPECT_EQ(entries(), (std::set<std::string>{"blocked.tmp", "s.brakel", "s.brakel.tmp", "victim"}));
}

// A link keeps pointing where it did and the file it names gets the content; what is not a regular file
// is refused and stays as it was.
TEST_F(Files, ReplaceKeepsLinksAndRefusesWhatIsNotAFile) {
  ASSERT_TRUE(hp::write_file(dir / "real", "old"));
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const bool device = ::mknod((dir / "nul").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  fs::create_symlink("real", dir / "link");
  fs::create_symlink(dir / "link", dir / "sub" / "chain");  // absolute, through another link
  fs::create_symlink("../made", dir / "sub" / "dangling");
  fs::create_symlink("fifo", dir / "to-fifo");
  // Standard output on a pipe: /dev/stdout leads through /proc to "pipe:[...]", no path at all.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  fs::create_symlink(fmt::format("/proc/self/fd/{}", pipe_ends[1]), dir / "to-pipe");
  struct Case {
    const char* target;
    const char* written;  // the file that must hold the new content, or nullptr when refused
    const char* message;
  };
  const Case cases[] = {
      {"link", "real", ""},
      {"sub/chain", "real", ""},
      {"sub/dangling", "made", ""},
      {"fifo", nullptr, "not a regular file"},
      {"to-fifo", nullptr, "not a regular file"},
      {"to-pipe", nullptr, "not a regular file"},
      {"nul", nullptr, "not a regular file"},
      {"sub", nullptr, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (std::string_view(c.target) == "nul" && !device) continue;  // no right to make devices here
    const fs::path target = dir / c.target;
    const auto kind = fs::symlink_status(target).type();
    auto st = hp::replace_file(target, c.target);
    EXPECT_EQ(fs::symlink_status(target).type(), kind);
    if (c.written) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(*hp::read_text(dir / c.written), c.target);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.message);
    }
  }
  EXPECT_EQ(fs::read_symlink(dir / "link"), "real");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  std::set<std::string> expected{"fifo", "link", "made", "real", "sub", "to-fifo", "to-pipe"};
  if (device) expected.insert("nul");
  EXPECT_EQ(entries(), expected);

  // In a shared folder a link under our name is replaced itself, the file it names untouched.
  ASSERT_TRUE(hp::replace_file(dir / "link", "own", {.links = hp::Links::Replace, .temp_prefix = {}}));
  EXPECT_TRUE(hp::is_regular_file(dir / "link"));
  EXPECT_EQ(*hp::read_text(dir / "link"), "own");
  EXPECT_EQ(*hp::read_text(dir / "real"), "sub/chain");
}

TEST_F(Files, ReplaceKeepsThePermissionsOfTheReplacedFile) {
  const fs::path f = dir / "private";
  ASSERT_TRUE(hp::write_file(f, "old"));
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(hp::replace_file(f, "new"));
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Root may give a file to anyone: a replaced file keeps its owner and group along with its mode.
TEST_F(Files, ReplaceKeepsTheOwnerAndGroupWhereAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged writer may keep another user's ownership";
  const fs::path f = dir / "theirs.wav";
  ASSERT_TRUE(hp::write_file(f, "old"));
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(hp::replace_file(f, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

namespace {

// What a command prints, or "" when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  return ::pclose(pipe) == 0 ? out : std::string();
}

// Runs `work` in a child as the unprivileged user 65534 when we are root, else in this process; its exit
// status (0 for success).
int as_ordinary_user(const std::function<int()>& work) {
  if (::geteuid() != 0) return work();
  const pid_t child = ::fork();
  if (child < 0) return 100;
  if (child == 0) {
    const gid_t none = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(none, none, none) != 0 ||
        ::setresuid(none, none, none) != 0)
      ::_exit(101);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 102;
  return WEXITSTATUS(status);
}

}  // namespace

// A replaced file keeps its access ACL and its user's extended attributes, whoever replaces it, and the
// ACL's mask never turns into write permission for the file's group. Checked with the system's own acl and
// attr tools.
TEST_F(Files, ReplaceKeepsTheAclAndTheUsersAttributes) {
  if (output_of("command -v setfacl getfacl setfattr getfattr").empty()) GTEST_SKIP() << "acl and attr tools";
  const fs::path f = dir / "shared.brakel";
  ASSERT_TRUE(hp::write_file(f, "old"));
  const std::string q = "'" + f.string() + "'";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  // The group may only read, the named user 4242 may also write: the mask (shown as the group's bits of
  // the mode) is rw-.
  if (output_of("setfacl -m u:4242:rw,g::r,m::rw " + q + " && echo ok").empty())
    GTEST_SKIP() << "no ACLs on this file system";
  ASSERT_FALSE(
      output_of("setfattr -n user.origin -v take-3 " + q + " && setfattr -n user.empty " + q + " && echo ok")
          .empty());
  const std::string acl = output_of("getfacl -cp " + q);
  const std::string attrs = output_of("getfattr -d -m '^user\\.' " + q);
  ASSERT_NE(acl.find("user:4242:rw-"), std::string::npos) << acl;
  ASSERT_NE(attrs.find("user.origin=\"take-3\""), std::string::npos) << attrs;

  EXPECT_EQ(as_ordinary_user([&] { return hp::replace_file(f, "new") ? 0 : 1; }), 0);
  ASSERT_EQ(*hp::read_text(f), "new");
  EXPECT_EQ(output_of("getfacl -cp " + q), acl);
  EXPECT_EQ(output_of("getfattr -d -m '^user\\.' " + q), attrs);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);  // the mask, as before
  EXPECT_EQ(entries(), (std::set<std::string>{"shared.brakel"}));

  // A file without an ACL in a folder whose default ACL would give one to new files stays without.
  const fs::path plain = dir / "plain.wav";
  ASSERT_TRUE(hp::write_file(plain, "old"));
  ASSERT_EQ(::chmod(plain.c_str(), 0604), 0);
  ASSERT_FALSE(output_of("setfacl -d -m u:4242:rwx,g::rwx '" + dir.string() + "' && echo ok").empty());
  ASSERT_TRUE(hp::replace_file(plain, "new"));
  EXPECT_EQ(output_of("getfacl -cp '" + plain.string() + "'"), "user::rw-\ngroup::---\nother::r--\n\n");
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// As an ordinary user (a child process that gives up root), a file the user may not write is refused as
// a plain write would be, though the folder would let a rename replace it.
TEST_F(Files, ReplaceRefusesAFileTheUserMayNotWrite) {
  const fs::path f = dir / "mix.wav";
  ASSERT_TRUE(hp::write_file(f, "protected"));
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  }
  auto attempt = [&] {
    auto st = hp::replace_file(f, "new");
    if (st) return 1;
    if (st.error().message != "Permission denied (os error 13)") return 2;
    return hp::read_text(f) == std::string("protected") ? 0 : 3;
  };
  EXPECT_EQ(as_ordinary_user(attempt), 0)
      << "1: replaced, 2: another message, 3: content lost, 101: no user change";
  EXPECT_EQ(*hp::read_text(f), "protected");
  EXPECT_EQ(entries(), (std::set<std::string>{"mix.wav"}));
}

// A writer that died leaves its temporary; the next write of the same target removes it, but never the
// temporary of a writer still at work (whose lock is held), nor anything that only looks alike.
TEST_F(Files, WritesRemoveTheTemporariesOfDeadWritersOnly) {
  const std::string dead = ".mix.wav.tmp-Abcdefghijk1";
  const std::string live = ".mix.wav.tmp-Abcdefghijk2";
  const std::string others[] = {".mix.wav.tmp-short", ".other.wav.tmp-Abcdefghijk3",
                                "s.brakel.tmp-Abcdefghijk4", ".mix.wav.tmp-Abcdefghij.5"};
  for (const auto& name : {dead, live}) ASSERT_TRUE(hp::write_file(dir / name, "partial"));
  for (const auto& name : others) ASSERT_TRUE(hp::write_file(dir / name, "keep"));
  const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(hp::replace_file(dir / "mix.wav", "new"));
  std::set<std::string> expected{"mix.wav", live};
  expected.insert(std::begin(others), std::end(others));
  EXPECT_EQ(entries(), expected);

  // Once its writer is gone, the next write takes it away too; so does a first write under a new name.
  ::close(held);
  ASSERT_TRUE(hp::write_file(dir / ".s.brakel.tmp-Abcdefghijk6", "partial"));
  ASSERT_TRUE(hp::replace_file(dir / "mix.wav", "newer"));
  ASSERT_TRUE(hp::write_new_file(dir / "s.brakel", "fresh"));
  expected.erase(live);
  expected.insert("s.brakel");
  EXPECT_EQ(entries(), expected);
}

namespace {
// A file of `text` staged through the batch, by its name; empty when any step failed.
fs::path stage(hp::FolderWrites& batch, const std::string& text, std::string_view as = {}) {
  auto name = batch.stage_name(as);
  if (!name) return {};
  auto file = batch.stage(*name);
  if (!file) return {};
  file->append(text);
  if (!file->commit()) return {};
  return *name;
}
}  // namespace

// A batch (a save's media) writes its files into a staging folder of its own, locked while the batch
// lives: the staging folders of batches that died go when the next batch stages its first file (in one
// listing of the folder), a live batch's and other entries stay. A staged file is named only by `publish`,
// only after a `sync`, and never over a name already taken; dropped, the batch leaves nothing staged.
TEST_F(Files, ABatchStagesItsFilesInALockedFolderAndNamesThemOnlyAfterItsSync) {
  const std::string dead = ".saving-Abcdefghijk1", live = ".saving-Abcdefghijk2";
  const std::string planted = ".saving-Abcdefghijk3", other = ".a.wav.tmp-Abcdefghijk4";
  for (const auto& name : {dead, live}) {
    fs::create_directory(dir / name);
    ASSERT_TRUE(hp::write_file(dir / name / "1", "partial"));
  }
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / planted);
  ASSERT_TRUE(hp::write_file(dir / other, "partial"));
  ASSERT_TRUE(hp::write_file(dir / "taken.wav", "theirs"));
  const int held = ::open((dir / live).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::set<std::string> others{live, planted, other, "elsewhere", "taken.wav"};

  std::set<std::string> staging;
  {
    hp::FolderWrites batch(dir);
    std::vector<fs::path> staged;
    for (const std::string text : {"one", "two"}) {
      staged.push_back(stage(batch, text));
      ASSERT_FALSE(staged.back().empty());
    }
    EXPECT_EQ(staged[0].parent_path(), staged[1].parent_path());
    staging = entries();
    for (const auto& name : others) EXPECT_EQ(staging.erase(name), 1u) << name;
    ASSERT_EQ(staging, (std::set<std::string>{staged[0].parent_path().filename().string()}));
    EXPECT_EQ(batch.publish(staged[0].native(), "one.wav"), EINVAL);  // not synced yet
    EXPECT_FALSE(fs::exists(dir / "one.wav"));
    // The folder is listed once: a name taken since is not known as taken, and the publish tells it.
    EXPECT_TRUE(batch.listed("taken.wav"));
    EXPECT_FALSE(batch.listed("taken since.wav"));
    ASSERT_TRUE(hp::write_file(dir / "taken since.wav", "theirs"));
    EXPECT_FALSE(batch.listed("taken since.wav"));
    ASSERT_TRUE(batch.sync());
    EXPECT_EQ(batch.publish(staged[0].native(), "taken since.wav"), EEXIST);
    ASSERT_TRUE(fs::remove(dir / "taken since.wav"));
    EXPECT_EQ(batch.publish(staged[0].native(), "taken.wav"), EEXIST);
    EXPECT_EQ(batch.publish(staged[0].native(), "one.wav"), 0);
    EXPECT_TRUE(batch.seal());
    // Another file staged after the sync waits for the next one.
    auto late = batch.stage_name();
    ASSERT_TRUE(late);
    ASSERT_TRUE(hp::write_file(*late, "late"));
    EXPECT_EQ(batch.publish(*late, "late.wav"), EINVAL);
    EXPECT_TRUE(fs::exists(staged[1]));
  }
  EXPECT_EQ(*hp::read_text(dir / "one.wav"), "one");
  EXPECT_EQ(*hp::read_text(dir / "taken.wav"), "theirs");
  std::set<std::string> expected = others;
  expected.insert("one.wav");
  EXPECT_EQ(entries(), expected);
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  ::close(held);
}

// A batch into a folder that is not there yet makes it whole: its files are staged beside it under the
// names they are to have, and the first publish gives the staging folder the folder's name, so nothing is
// in the folder before every file's bytes are on the disk, and a file not published goes with the batch.
// A name the batch staged twice, a folder taken meanwhile, a failed rename and a batch dropped before
// its publish each leave only what was published.
TEST_F(Files, ABatchIntoAFolderNotThereYetMakesItWholeAtItsPublish) {
  const fs::path folder = dir / "Audio Files";
  const auto names_in = [](const fs::path& where) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(where)) names.insert(e.path().filename().string());
    return names;
  };
  fs::create_directory(dir / "made plainly");
  {
    hp::FolderWrites batch(folder);
    const fs::path a = stage(batch, "a", "a.wav");
    const fs::path b = stage(batch, "b", "b.wav");
    const fs::path again = stage(batch, "a again", "a.wav");
    ASSERT_FALSE(a.empty() || b.empty() || again.empty());
    EXPECT_EQ(a.filename(), "a.wav");
    EXPECT_NE(again.filename(), "a.wav");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(entries(), (std::set<std::string>{"made plainly", a.parent_path().filename().string()}));
    EXPECT_FALSE(batch.listed("a.wav"));
    EXPECT_EQ(batch.publish(a.native(), "a.wav"), EINVAL);  // not synced yet
    ASSERT_TRUE(batch.sync());
    EXPECT_EQ(batch.publish(a.native(), "a.wav"), 0);
    EXPECT_EQ(*hp::read_text(folder / "a.wav"), "a");
    EXPECT_EQ(fs::status(folder).permissions(), fs::status(dir / "made plainly").permissions());
    EXPECT_EQ(batch.publish(again.native(), "c.wav"), 0);
    EXPECT_TRUE(batch.seal());
    ASSERT_TRUE(batch.stamp("c.wav"));
    // Looked at through the folder, read later by its whole name: the file as published, and only it.
    auto reader = batch.reader("c.wav", folder / "c.wav");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->stamp(), *batch.stamp("c.wav"));
    const auto text = [](const hp::ReadFile& file) {
      const auto bytes = file.read_all();
      return bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message;
    };
    EXPECT_EQ(text(*reader), "a again");
    EXPECT_EQ(batch.reader("z.wav", folder / "z.wav").error().message, hp::os_error(ENOENT).message);
    EXPECT_EQ(batch.reader(".", folder).error().message, hp::os_error(EISDIR).message);
    auto replaced = batch.reader("a.wav", folder / "a.wav");
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(hp::write_file(dir / "other", "other"));
    fs::rename(dir / "other", folder / "a.wav");
    EXPECT_EQ(text(*replaced), hp::changed_error().message);
    // Staged after the publish: into a staging folder inside, named only after the next sync.
    const fs::path late = stage(batch, "late", "late.wav");
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.parent_path().parent_path(), folder);
    EXPECT_EQ(batch.publish(late.native(), "late.wav"), EINVAL);
    // b.wav is never published.
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"made plainly", "Audio Files"}));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.wav", "c.wav"}));
  EXPECT_EQ(*hp::read_text(folder / "c.wav"), "a again");
  fs::remove_all(folder);

  // Taken by another folder meanwhile: the files go into it one by one, never over its own.
  {
    hp::FolderWrites batch(folder);
    const fs::path a = stage(batch, "a", "a.wav");
    const fs::path b = stage(batch, "b", "b.wav");
    ASSERT_FALSE(a.empty() || b.empty());
    fs::create_directory(folder);
    ASSERT_TRUE(hp::write_file(folder / "a.wav", "theirs"));
    ASSERT_TRUE(batch.sync());
    EXPECT_EQ(batch.publish(a.native(), "a.wav"), EEXIST);
    EXPECT_EQ(batch.publish(a.native(), "a 2.wav"), 0);
    EXPECT_EQ(batch.publish(b.native(), "b.wav"), 0);
    EXPECT_TRUE(batch.seal());
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"made plainly", "Audio Files"}));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.wav", "a 2.wav", "b.wav"}));
  EXPECT_EQ(*hp::read_text(folder / "a.wav"), "theirs");
  EXPECT_EQ(*hp::read_text(folder / "a 2.wav"), "a");
  fs::remove_all(folder);

  // The folder's rename fails, or the batch is dropped before it publishes: nothing is left.
  for (const bool rename_fails : {true, false}) {
    {
      hp::FolderWrites batch(folder);
      const fs::path a = stage(batch, "a", "a.wav");
      ASSERT_FALSE(a.empty());
      ASSERT_TRUE(batch.sync());
      if (rename_fails) {
        hp::faults::inject(hp::faults::Op::Rename, EIO);
        EXPECT_EQ(batch.publish(a.native(), "a.wav"), EIO);
      }
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"made plainly"})) << rename_fails;
  }
}

// A batch of thousands of files writes back what it staged while it stages more; its own sync still
// decides (a failure there is told, whatever the write-backs before it met), and every file is published.
TEST_F(Files, ALargeBatchWritesBackAsItGoesAndItsSyncStillDecides) {
  constexpr int kFiles = 2100;  // two write-backs under way before the sync
  hp::FolderWrites batch(dir / "Audio Files");
  std::vector<fs::path> staged;
  for (int i = 0; i < kFiles; ++i) {
    staged.push_back(stage(batch, std::to_string(i), fmt::format("{}.wav", i)));
    ASSERT_FALSE(staged.back().empty()) << i;
  }
  hp::faults::inject(hp::faults::Op::Flush, EIO);
  EXPECT_FALSE(batch.sync());
  EXPECT_EQ(batch.publish(staged[0].native(), "0.wav"), EINVAL);
  ASSERT_TRUE(batch.sync());
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(batch.publish(staged[i].native(), fmt::format("{}.wav", i)), 0) << i;
  EXPECT_TRUE(batch.seal());
  int found = 0;
  for (const auto& e : fs::directory_iterator(dir / "Audio Files")) {
    EXPECT_EQ(*hp::read_text(e.path()) + ".wav", e.path().filename().string());
    ++found;
  }
  EXPECT_EQ(found, kFiles);
}

// The files of a batch are flushed to the disk together by its `sync`, not each by its commit: a failure
// to flush them fails the sync (and nothing may be named), and the next sync tries again; a failure to
// sync the names is told by `seal`. A file replaced alone still flushes itself before its rename and keeps
// the old bytes when it cannot.
TEST_F(Files, ABatchFlushesItsFilesTogetherAndItsSyncTellsAFailure) {
  ASSERT_TRUE(hp::write_file(dir / "a.wav", "old a.wav"));
  hp::FolderWrites batch(dir);
  std::vector<fs::path> staged;
  for (const std::string target : {"a.wav", "b.wav"}) {
    // The commit of a staged file flushes nothing: a failure waiting in the seam is not met there.
    hp::faults::inject(hp::faults::Op::Flush, EIO);
    staged.push_back(stage(batch, "new " + target));
    hp::faults::clear();
    ASSERT_FALSE(staged.back().empty()) << target;
  }
  hp::faults::inject(hp::faults::Op::Flush, EIO);
  const auto failed = batch.sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_EQ(batch.publish(staged[1].native(), "b.wav"), EINVAL);
  EXPECT_TRUE(batch.sync());
  EXPECT_EQ(batch.publish(staged[0].native(), "a.wav"), EEXIST);
  EXPECT_EQ(batch.publish(staged[1].native(), "b.wav"), 0);
  hp::faults::inject(hp::faults::Op::SyncDir, EIO);
  EXPECT_FALSE(batch.seal());
  EXPECT_TRUE(batch.seal());
  EXPECT_EQ(*hp::read_text(dir / "a.wav"), "old a.wav");
  EXPECT_EQ(*hp::read_text(dir / "b.wav"), "new b.wav");

  hp::faults::inject(hp::faults::Op::Flush, EIO);
  EXPECT_FALSE(hp::replace_file(dir / "a.wav", "alone"));
  hp::faults::clear();
  EXPECT_EQ(*hp::read_text(dir / "a.wav"), "old a.wav");
}

// A process's temporary folder goes when it is dropped, and one left by a process that was killed goes when
// the next is made; folders in use, just made, without a lock or of another name stay.
TEST_F(Files, TempFoldersGoWithTheirProcessOrTheNextOne) {
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::string prefix = "halvorin-test-";
  {
    auto made = hp::TempFolder::make(prefix);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path().parent_path(), dir);
    EXPECT_TRUE(fs::is_directory(made->path()));
    ASSERT_TRUE(hp::write_file(made->path() / "a.wav", "audio"));
    const fs::path gone = made->path();
    { hp::TempFolder moved = std::move(*made); }
    EXPECT_FALSE(fs::exists(gone));
  }
  const auto long_ago = [](const fs::path& p) {
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Killed: made in a child that ends without dropping it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto made = hp::TempFolder::make(prefix);
    if (made) (void)hp::write_file(made->path() / "a.wav", "audio");
    std::_Exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::string> before = entries();
  ASSERT_EQ(before.size(), 1u);
  const std::string killed = *before.begin();
  long_ago(dir / killed / ".owner");
  const auto folder = [&](const std::string& name, bool lock) {
    fs::create_directory(dir / name);
    if (lock) {
      EXPECT_TRUE(hp::write_file(dir / name / ".owner", ""));
      long_ago(dir / name / ".owner");
    }
  };
  folder(prefix + "inuse1", true);
  folder(prefix + "young1", true);
  ::utimensat(AT_FDCWD, (dir / (prefix + "young1") / ".owner").c_str(), nullptr, 0);
  folder(prefix + "nolck1", false);
  folder("halvorin-else-abcdef", true);
  ASSERT_TRUE(hp::write_file(dir / (prefix + "afile1"), "keep"));
  const int held = ::open((dir / (prefix + "inuse1") / ".owner").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto made = hp::TempFolder::make(prefix);
  ASSERT_TRUE(made);
  ::close(held);
  std::set<std::string> expected{made->path().filename().string(), prefix + "inuse1", prefix + "young1",
                                 prefix + "nolck1", "halvorin-else-abcdef", prefix + "afile1"};
  EXPECT_EQ(entries(), expected);
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// A FIFO under the lock's name is no lock: making a folder neither waits on it for a writer that never
// comes nor removes the folder it sits in. Made in a child that an alarm ends, so a wait fails the test.
TEST_F(Files, TempFoldersPassOverALockThatIsNotARegularFile) {
  const std::string prefix = "halvorin-fifo-";
  const fs::path odd = dir / (prefix + "fifo01");
  fs::create_directory(odd);
  ASSERT_EQ(::mkfifo((odd / ".owner").c_str(), 0600), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (odd / ".owner").c_str(), times, 0), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto made = hp::TempFolder::make(prefix);
    std::_Exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(fs::is_fifo(odd / ".owner"));
}

// A NUL ends the name the system sees: "notes.txt\0.wav" must not write notes.txt. An empty name is no
// file at all.
TEST_F(Files, PathsWithANulOrNoTextAreRefusedEverywhere) {
  ASSERT_TRUE(hp::write_file(dir / "notes.txt", "notes"));
  const std::string nul = (dir / "notes.txt").string() + std::string(1, '\0') + ".wav";
  using Op = std::function<hp::IoStatus(const fs::path&)>;
  const std::pair<const char*, Op> ops[] = {
      {"replace", [](const fs::path& p) { return hp::replace_file(p, "RIFF"); }},
      {"new file", [](const fs::path& p) { return hp::write_new_file(p, "RIFF"); }},
      {"scratch", [](const fs::path& p) { return hp::write_file(p, "RIFF"); }},
      {"read",
       [](const fs::path& p) -> hp::IoStatus {
         if (auto r = hp::read_file(p); !r) return std::unexpected(r.error());
         return {};
       }},
      {"folder", [](const fs::path& p) { return hp::create_dirs(p / "sub"); }},
      {"remove", [](const fs::path& p) { return hp::remove_file(p); }},
      {"rename", [&](const fs::path& p) { return hp::rename_file(dir / "notes.txt", p); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto with_nul = op(fs::path(nul));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().message, "path contains a NUL character");
    if (std::string_view(name) == "folder") continue;  // an empty folder path is the current one
    auto empty = op(fs::path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "empty path");
  }
  EXPECT_EQ(*hp::read_text(dir / "notes.txt"), "notes");
  EXPECT_EQ(entries(), (std::set<std::string>{"notes.txt"}));
  auto lib = hp::DynamicLibrary::open(nul);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), "path contains a NUL character");
}

// The file a replacement replaces is held open until the rename, then let go: replacing a file again and
// again leaves no descriptor behind.
TEST_F(Files, ReplacedFilesAreLetGo) {
  const fs::path f = dir / "mix.wav";
  ASSERT_TRUE(hp::write_file(f, "first"));
  auto open_descriptors = [] {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
  };
  const std::size_t before = open_descriptors();
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(hp::replace_file(f, fmt::format("take {}", k)));
  EXPECT_EQ(*hp::read_text(f), "take 19");
  // The last ones are closed beside the caller: give them a moment.
  for (int wait = 0; wait < 200 && open_descriptors() > before; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_descriptors(), before);
}

// Writers racing on one path each use their own temporary file: every replacement succeeds and the
// result is one writer's whole content.
TEST_F(Files, ConcurrentReplacesNeverShareATemporaryFile) {
  const fs::path f = dir / "shared.brakel";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      const std::string text(1000 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 50; ++i)
        if (!hp::replace_file(dir / "shared.brakel.tmp", f, text)) ++failures;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = *hp::read_text(f);
  ASSERT_GE(text.size(), 1000u);
  EXPECT_EQ(text, std::string(text.size(), text[0]));
  EXPECT_EQ(entries(), (std::set<std::string>{"shared.brakel"}));
}

// Readers take regular files only: a FIFO would block and /dev/zero never ends.
TEST_F(Files, ReadRefusesWhatIsNotARegularFileAndStopsAtTheLimit) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  fs::create_symlink("/dev/zero", dir / "to-zero");
  const std::pair<fs::path, const char*> cases[] = {
      {"/dev/zero", "not a regular file"},     {"/dev/urandom", "not a regular file"},
      {dir / "fifo", "not a regular file"},    {dir / "to-fifo", "not a regular file"},
      {dir / "to-zero", "not a regular file"}, {dir, "Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    auto bytes = hp::read_file(path);
    ASSERT_FALSE(bytes) << path;
    EXPECT_EQ(bytes.error().message, message) << path;
    EXPECT_FALSE(hp::read_text(path)) << path;
  }
  ASSERT_TRUE(hp::write_file(dir / "hundred", std::string(100, 'x')));
  fs::create_symlink("hundred", dir / "to-hundred");
  EXPECT_EQ(hp::read_file(dir / "to-hundred", 100)->size(), 100u);
  auto over = hp::read_file(dir / "hundred", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file is larger than 99 bytes");
  // A file without a size of its own is read to its end all the same.
  EXPECT_FALSE(hp::read_file("/proc/self/status")->empty());
}

// Interrupting a replacement at each of its calls in turn: the target is the old file or the new one,
// never anything else, and no temporary file stays; so do parts written at their places from several threads.
TEST_F(Files, EveryInterruptedCallLeavesTheOldFileOrTheNew) {
  const fs::path f = dir / "s.brakel";
  ASSERT_TRUE(hp::write_file(f, "old"));
  struct Writer {
    const char* name;
    std::function<hp::IoStatus(const std::string&)> write;
    fs::path result;
  };
  const Writer writers[] = {
      {"replace", [&](const std::string& t) { return hp::replace_file(dir / "s.brakel.tmp", f, t); }, f},
      {"new file", [&](const std::string& t) { return hp::write_new_file(dir / "fresh.wav", t); },
       dir / "fresh.wav"},
      // Written in three parts at their places, by three threads, the last part first.
      {"parts",
       [&](const std::string& t) -> hp::IoStatus {
         auto file = hp::Replacement::begin(f);
         if (!file) return std::unexpected(file.error());
         const std::size_t third = t.size() / 3;
         std::vector<std::jthread> parts;
         for (const std::size_t k : {2, 0, 1}) {
           parts.emplace_back([&, k] {
             const std::size_t a = k * third, b = k == 2 ? t.size() : a + third;
             file->write_at(a, std::string_view(t).substr(a, b - a));
           });
         }
         parts.clear();
         return file->commit();
       },
       f},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    std::uint64_t n = 1;
    for (;; ++n) {
      const std::string before = hp::exists(w.result) ? *hp::read_text(w.result) : std::string("absent");
      const std::string text = fmt::format("content {}", n);
      hp::faults::fail_nth(n, EIO);
      auto st = w.write(text);
      const bool hit = hp::faults::nth_failed();
      hp::faults::clear();
      if (st) {
        EXPECT_EQ(*hp::read_text(w.result), text);
        if (!hit) break;  // every call has been interrupted once
      } else {
        EXPECT_TRUE(hit);
        EXPECT_EQ(st.error().code, EIO);
        const std::string after = hp::exists(w.result) ? *hp::read_text(w.result) : std::string("absent");
        EXPECT_EQ(after, before);
      }
      std::set<std::string> expected{"s.brakel"};
      if (hp::exists(dir / "fresh.wav")) expected.insert("fresh.wav");
      EXPECT_EQ(entries(), expected);
      if (std::string_view(w.name) == "new file" && st) {
        ASSERT_TRUE(hp::remove_file(dir / "fresh.wav"));
      }
    }
    EXPECT_GE(n, 5u);  // open, write, flush, close and rename at the least
  }
}

TEST_F(Files, ExclusiveCreation) {
  const fs::path f = dir / "Kick.wav";
  ASSERT_TRUE(hp::write_new_file(f, "x"));
  auto again = hp::write_new_file(f, "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(*hp::read_text(f), "x");
  hp::faults::inject(hp::faults::Op::Flush, EIO);
  EXPECT_FALSE(hp::write_new_file(dir / "b.wav", "z"));
  EXPECT_FALSE(hp::exists(dir / "b.wav"));
  EXPECT_TRUE(hp::is_regular_file(f));
  EXPECT_FALSE(hp::is_regular_file(dir));
}

// Reading whole files, into bytes or text, or in pieces by position: every size around the page and read
// sizes, the empty file, and the failures.
TEST_F(Files, WholeFileReadsAgreeAtEverySize) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 65536u, 65537u, (5u << 20) + 3u}) {
    std::string content(size, '\0');
    for (std::size_t k = 0; k < size; ++k) content[k] = static_cast<char>((k * 131 + size) & 0xFF);
    const fs::path f = dir / fmt_size(size);
    ASSERT_TRUE(hp::write_file(f, content));
    EXPECT_EQ(*hp::read_text(f), content) << size;
    const auto bytes = *hp::read_file(f);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content) << size;
    auto file = hp::ReadFile::open(f);
    ASSERT_TRUE(file) << size;
    ASSERT_EQ(file->size(), size);
    // Pieces in odd-sized steps, read through a copy that shares the open file, give the same bytes.
    const hp::ReadFile shared = *file;
    std::string pieces(size, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(pieces.data());
    for (std::size_t at = 0; at < size; at += 70001)
      ASSERT_TRUE(shared.read(at, {out + at, std::min<std::size_t>(70001, size - at)})) << size;
    EXPECT_EQ(pieces, content) << size;
    const auto all = *file->read_all();
    EXPECT_EQ(std::string(all.begin(), all.end()), content) << size;
    // A failing read is the system's error; bytes past the end are a shrunken file's.
    hp::faults::inject(hp::faults::Op::Read, EIO);
    if (size > 0) {
      EXPECT_EQ(file->read(0, {out, 1}).error().code, EIO) << size;
    }
    hp::faults::clear();
    std::uint8_t past[2]{};
    EXPECT_EQ(file->read(size == 0 ? 0 : size - 1, past).error().message, hp::shrank_error().message);
  }
  for (const fs::path& bad : {dir / "none", dir}) {
    auto file = hp::ReadFile::open(bad);
    ASSERT_FALSE(file) << bad;
    EXPECT_EQ(file.error().code, bad == dir ? EISDIR : ENOENT);
  }
  ASSERT_TRUE(hp::write_file(dir / "x", "xy"));
  hp::faults::inject(hp::faults::Op::Open, EMFILE);
  EXPECT_EQ(hp::ReadFile::open(dir / "x").error().code, EMFILE);
  EXPECT_EQ(hp::ReadFile::open(dir / "x", 1).error().code, EFBIG);
}

// A file another program cuts short while it is read open gives an error, never a signal: for the bytes
// that went, and for those that stayed, which no longer belong with what was read before the cut.
TEST_F(Files, ReadingAFileThatShrinksIsAnError) {
  const fs::path f = dir / "cut";
  ASSERT_TRUE(hp::write_file(f, std::string(1 << 20, 'a')));
  auto file = hp::ReadFile::open(f);
  ASSERT_TRUE(file);
  ASSERT_EQ(::truncate(f.c_str(), 4096), 0);
  std::vector<std::uint8_t> out(8192);
  EXPECT_EQ(file->read(0, std::span(out).first(4096)).error().message, hp::shrank_error().message);
  EXPECT_EQ(file->read(0, out).error().message, "file shrank while it was being read");
  EXPECT_EQ(file->read(1 << 19, std::span(out).first(1)).error().message, hp::shrank_error().message);
  EXPECT_EQ(file->read_all().error().message, hp::shrank_error().message);
  EXPECT_EQ(hp::ReadFile::open(f)->read_all()->size(), 4096u);
}

// A block for the whole of a huge page starts on its boundary and can be written throughout; more than a
// page's worth, or nothing, gives no block.
TEST(HugePageFloats, StartsOnAPageBoundaryAndHoldsAPage) {
  const hp::HugePageFloats block(hp::HugePageFloats::kHugeBytes / sizeof(float));
  ASSERT_NE(block.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % hp::HugePageFloats::kHugeBytes, 0u);
  std::fill_n(block.data(), hp::HugePageFloats::kHugeBytes / sizeof(float), 1.0f);
  EXPECT_EQ(hp::HugePageFloats(0).data(), nullptr);
  EXPECT_EQ(hp::HugePageFloats(hp::HugePageFloats::kHugeBytes / sizeof(float) + 1).data(), nullptr);
}

// Only the whole pages inside a released stretch are given back (and read as zeros); the partial pages
// at either end keep every byte, wherever the stretch starts and ends.
TEST(ReleasePages, GivesBackOnlyWholePagesInside) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A stretch from `from` for `bytes`, and the pages [first, last) expected to read as zeros after.
  struct Case { std::size_t from, bytes, first, last; };
  for (const Case c : {Case{0, 3 * page, 0, 3}, Case{100, 3 * page + 50, 1, 3},
                       Case{page - 1, page + 2, 1, 2}, Case{10, page - 20, 0, 0}, Case{page, 0, 0, 0}}) {
    SCOPED_TRACE(fmt::format("from {} bytes {}", c.from, c.bytes));
    // Page-aligned, so that the expected pages are known.
    std::vector<std::uint8_t> block(6 * page + page);
    auto* base = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(block.data()) + page - 1) / page * page);
    std::fill_n(base, 6 * page, std::uint8_t{0xAB});
    hp::release_pages(base + c.from, c.bytes);
    for (std::size_t i = 0; i < 6 * page; ++i) {
      const bool released = i / page >= c.first && i / page < c.last;
      ASSERT_EQ(base[i], released ? 0 : 0xAB) << "byte " << i;
    }
  }
}

// Memory read once goes back behind the reader a whole huge page at a time, and all of it once the reader
// is done; a stretch reported out of order gives nothing back beyond what came before it.
TEST(ReleaseBehind, GivesBackWholeHugePagesBehindTheReader) {
  constexpr std::size_t kHuge = hp::ReleaseBehind::kHugeBytes, kMiB = std::size_t{1} << 20;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The buffer starts `offset` bytes past a huge page boundary; after each stretch [from, to) is reported,
  // the first `released` bytes of it read as zeros (whole pages) and the rest keep theirs.
  struct Step { std::size_t from, to, released; };
  struct Case { std::string_view name; std::size_t offset, size; std::vector<Step> steps; };
  const std::vector<Case> cases{
      {"in order", 0, 3 * kHuge,
       {{0, 3 * kMiB / 2, 0}, {3 * kMiB / 2, 3 * kMiB, kHuge}, {3 * kMiB, 5 * kMiB, 2 * kHuge},
        {5 * kMiB, 3 * kHuge, 3 * kHuge}}},
      {"a gap is not counted", 0, 3 * kHuge,
       {{0, kMiB, 0}, {3 * kMiB, 5 * kMiB, 0}, {kMiB, 5 * kMiB / 2, kHuge}}},
      {"overlapping and repeated stretches", 0, 2 * kHuge,
       {{0, 3 * kMiB, kHuge}, {kMiB, 3 * kMiB, kHuge}, {2 * kMiB, 4 * kMiB, 2 * kHuge}}},
      {"unaligned start", 100, 2 * kHuge,
       {{0, 2 * kHuge - 200, kHuge - 100}, {2 * kHuge - 200, 2 * kHuge, 2 * kHuge}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* block =
        static_cast<std::uint8_t*>(::operator new(c.offset + c.size + kHuge, std::align_val_t{kHuge}));
    std::uint8_t* base = block + c.offset;
    std::fill_n(base, c.size, std::uint8_t{0xAB});
    hp::ReleaseBehind release(std::span(base, c.size));
    for (const Step& step : c.steps) {
      release.finished(std::span<const std::uint8_t>(base + step.from, step.to - step.from));
      // Whole pages below `released` read as zeros; the partial first page of an unaligned buffer keeps
      // its bytes, as does everything at or after `released`.
      for (std::size_t at = 0; at < c.size; at += page / 2) {
        const auto addr = reinterpret_cast<std::uintptr_t>(base + at);
        const std::uintptr_t first = addr / page * page, start = reinterpret_cast<std::uintptr_t>(base);
        const bool whole_page_inside = first >= start && first + page <= start + c.size;
        const bool gone = at < step.released && whole_page_inside;
        ASSERT_EQ(base[at], gone ? 0 : 0xAB)
            << "byte " << at << " after [" << step.from << ", " << step.to << ")";
      }
    }
    ::operator delete(block, std::align_val_t{kHuge});
  }
}

// Memory faulted in ahead is memory nobody holds: every block given out around it (the blocks a render
// keeps, others of every size kept or let go meanwhile) keeps each of its bytes, however many times more
// memory is faulted in.
TEST(FaultedAhead, EveryBlockGivenOutAroundItKeepsItsBytes) {
  // Each block is filled with a byte of its own, never 0 (what memory given back reads as).
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> kept;
  const auto keep = [&](std::size_t bytes) {
    const auto value = static_cast<std::uint8_t>(kept.size() * 2 + 1);
    kept.emplace_back(value, std::vector<std::uint8_t>(bytes, value));
  };
  hp::FaultedAhead ahead;
  for (std::size_t i = 0; i < 2500; ++i) {
    ahead.before(2, 6000);
    keep(6000 + i % 97);
    keep(6000 + i % 89);
    if (i % 3 == 0) keep(24 + i % 200);
    // Blocks let go again, small and larger than the pieces memory is faulted in by.
    if (i % 5 == 0) kept.pop_back();
    if (i % 7 == 0) {
      keep(150'000 + i);
      kept.pop_back();
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& [value, bytes] = kept[i];
    ASSERT_TRUE(std::ranges::all_of(bytes, [&](std::uint8_t b) { return b == value; })) << "block " << i;
  }
}

TEST(DynamicLibrary, ReportsLoaderErrorsAndFindsSymbols) {
  auto bad = hp::DynamicLibrary::open("/nonexistent/plugin.so");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("plugin.so"), std::string::npos);
  auto libm = hp::DynamicLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error();
  EXPECT_NE(libm->symbol("cos"), nullptr);
  EXPECT_EQ(libm->symbol("no_such_symbol_here"), nullptr);
}

namespace {

// A socket listening on a free loopback port with the given backlog; port 0 means it could not bind.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
Listener listen_on_loopback(int backlog) {
  Listener l{::socket(AF_INET, SOCK_STREAM, 0), 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return l;
  socklen_t len = sizeof addr;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(l.fd, backlog);
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace

TEST(Tcp, LineExchangeAndTimeouts) {
  const auto listener = listen_on_loopback(1);
  ASSERT_NE(listener.port, 0);
  const int srv = listener.fd;
  const auto port = listener.port;
  std::thread peer([srv] {
    const int c = ::accept(srv, nullptr, nullptr);
    char buf[64];
    const auto n = ::recv(c, buf, sizeof buf, 0);
    std::string reply = std::string(buf, static_cast<std::size_t>(n));
    reply = "echo " + reply;
    ::send(c, reply.data(), reply.size(), 0);
    ::usleep(300000);  // then silence: the client's read times out
    ::close(c);
  });
  auto s = hp::TcpStream::connect("127.0.0.1", port, std::chrono::milliseconds(800));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->write_all("ping\n"));
  s->set_read_timeout(std::chrono::milliseconds(2000));
  EXPECT_EQ(*s->read_line(), "echo ping");
  s->set_read_timeout(std::chrono::milliseconds(50));
  auto t = s->read_line();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().timed_out);
  peer.join();
  ::close(srv);
  auto refused = hp::TcpStream::connect("127.0.0.1", port, std::chrono::milliseconds(800));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
}

// A stream moved after its read time-out was set keeps it: a peer that accepts and never answers makes the
// read fail instead of waiting forever.
TEST(Tcp, MovedStreamKeepsItsReadTimeout) {
  // The kernel completes the connections; nobody ever reads or answers.
  const auto [srv, port] = listen_on_loopback(2);
  ASSERT_NE(port, 0);
  for (const bool assign : {false, true}) {
    auto s = hp::TcpStream::connect("127.0.0.1", port, std::chrono::milliseconds(800));
    ASSERT_TRUE(s) << s.error().message;
    s->set_read_timeout(std::chrono::milliseconds(50));
    std::optional<hp::TcpStream> held;
    if (assign) {
      held.emplace();
      *held = std::move(*s);
    } else {
      held.emplace(std::move(*s));
    }
    ASSERT_TRUE(held->write_all("ping\n"));
    auto line = held->read_line();
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().timed_out);
  }
  ::close(srv);
}
