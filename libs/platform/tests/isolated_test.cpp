#include <halvorin/platform/isolated.hpp>

#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvorin::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunIsolated, AnswersTheJobsBytesOrWhyThereAreNone) {
  const std::string big(3 << 20, 'x');  // more than a pipe holds at once
  struct Case {
    const char* name;
    std::function<std::string()> job;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"answer", [] { return std::string("a\0b", 3); }, std::string("a\0b", 3)},
      {"empty answer", [] { return std::string(); }, std::string()},
      {"big answer", [&] { return big; }, big},
      {"throws", []() -> std::string { throw std::runtime_error("on purpose"); },
       std::unexpected("threw: on purpose")},
      {"aborts", []() -> std::string { std::abort(); }, std::unexpected("crashed (signal 6: Aborted)")},
      {"killed",
       []() -> std::string {
         std::raise(SIGKILL);
         return "";
       },
       std::unexpected("crashed (signal 9: Killed)")},
      {"exits", []() -> std::string { ::_exit(3); }, std::unexpected("ended with status 3")},
      {"hangs",
       []() -> std::string {
         for (;;) std::this_thread::sleep_for(1h);
       },
       std::unexpected("did not finish within 0.3 s")},
  };
  // A job that ends is waited for as long as a loaded machine may need; only the hanging one is cut short.
  for (const auto& c : cases) {
    const bool hangs = std::string_view(c.name) == "hangs";
    EXPECT_EQ(run_isolated(c.job, hangs ? 300ms : 60s), c.want) << c.name;
  }
}

// The child keeps the standard streams and its own pipe and nothing else of its parent's: a pipe another
// thread is about to hand to a child of its own must not stay open for as long as this child runs.
TEST(RunIsolated, TheChildKeepsNoOtherDescriptor) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Numbers well above those the child's own pipe may take.
  const int fds[2] = {::fcntl(pipe_fds[0], F_DUPFD, 100), ::fcntl(pipe_fds[1], F_DUPFD, 100)};
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_GE(fds[0], 100);
  ASSERT_GE(fds[1], 100);
  const auto r = run_isolated(
      [&] {
        std::string open;
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, fds[0], fds[1]})
          open += ::fcntl(fd, F_GETFD) != -1 ? '1' : '0';
        return open;
      },
      60s);
  EXPECT_EQ(r, std::string("11100"));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RunIsolated, AHangingJobIsEndedWithWhatItStarted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The grandchild holds the write end; it must be gone once the call returns, or the read never ends.
  const auto r = run_isolated(
      [&]() -> std::string {
        if (::fork() == 0) {
          for (;;) ::pause();
        }
        for (;;) ::pause();
      },
      200ms);
  EXPECT_EQ(r, std::unexpected("did not finish within 0.2 s"));
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

// A program the job starts (a bundle that launches a helper as it loads) must not inherit the answer's
// pipe: the answer would otherwise seem to go on until that program ended.
TEST(RunIsolated, ProgramsTheJobStartsDoNotGetTheAnswerPipe) {
  const auto r = run_isolated(
      [] {
        // The pipe is the child's descriptor 3.
        const int status = std::system("test -e /proc/$$/fd/3");
        return std::string(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "the pipe is open" : "none");
      },
      60s);
  EXPECT_EQ(r, std::string("none"));
}

// A process the job forks (a plug-in whose library starts a helper as it loads) keeps the answer's pipe
// open, but the answer is whole once the child has ended: it is taken then, not at the time-out.
TEST(RunIsolated, TheAnswerIsTakenOnceTheChildEndsWhoeverHoldsThePipe) {
  const auto r = run_isolated(
      [] {
        const pid_t helper = ::fork();
        if (helper == 0) {
          // Well past the time-out below; ended by the test as soon as the call returns.
          ::sleep(60);
          ::_exit(0);
        }
        return std::to_string(helper);
      },
      20s);
  ASSERT_TRUE(r) << r.error();
  const pid_t helper = std::stoi(*r);
  ASSERT_GT(helper, 1);
  EXPECT_EQ(::kill(helper, SIGKILL), 0);  // still running: it held the pipe all along
}

// Replacing a file lets its old descriptor go beside the caller. No thread of ours may be ending at that
// moment: a child forked then (a plug-in scan right after the scan cache is written) would inherit the
// memory allocator's lock, held by a thread that no longer exists, and hang at its first allocation.
TEST(RunIsolated, AChildStartedRightAfterAReplaceCanAllocate) {
  const auto dir = std::filesystem::temp_directory_path() / ("halvorin-isolated-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "cache.json";
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(replace_file(file, std::string(64, static_cast<char>('a' + i % 26))));
    // The fork falls at a different point of the old descriptor's release each time.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 30 * 10));
    const auto r = run_isolated(
        [] {
          std::vector<std::string> texts;
          for (int k = 0; k < 1000; ++k) texts.push_back(std::string(40, 'x'));
          return std::to_string(texts.size());
        },
        5s);
    ASSERT_EQ(r, std::string("1000")) << "after replace " << i;
  }
  std::filesystem::remove_all(dir);
}

// A helper is a fresh program with our two pipes: what it is sent comes back, how it ended is told, and
// one that does not answer is cut short at the deadline.
TEST(Helper, TalksOverItsPipesAndSaysHowItEnded) {
  auto echo = Helper::start("/bin/sh", {"-c", "cat <&3 >&4"});
  ASSERT_TRUE(echo) << echo.error();
  ASSERT_TRUE(echo->send("hello"));
  char got[5];
  EXPECT_EQ(echo->receive(got, 5, std::chrono::steady_clock::now() + 60s), Helper::Got::Done);
  EXPECT_EQ(std::string(got, 5), "hello");
  EXPECT_EQ(echo->finish(false), "status 0");

  auto crash = Helper::start("/bin/sh", {"-c", "kill -SEGV $$"});
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->receive(got, 1, std::chrono::steady_clock::now() + 60s), Helper::Got::Ended);
  EXPECT_EQ(crash->finish(false), "signal 11");

  auto hang = Helper::start("/bin/sh", {"-c", "sleep 600 <&3"});
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->receive(got, 1, std::chrono::steady_clock::now() + 200ms), Helper::Got::TimedOut);
  EXPECT_EQ(hang->finish(true), "signal 9");

  // Its standard output is our standard error, its standard input /dev/null.
  auto streams = Helper::start(
      "/bin/sh", {"-c", "readlink /proc/$$/fd/0 >&4; [ /proc/$$/fd/1 -ef /proc/$$/fd/2 ] && echo same >&4"});
  ASSERT_TRUE(streams);
  char text[15];
  EXPECT_EQ(streams->receive(text, 15, std::chrono::steady_clock::now() + 60s), Helper::Got::Done);
  EXPECT_EQ(std::string(text, 15), "/dev/null\nsame\n");
}

// Descriptors passed along are the helper's from 5 on, in their order, whatever their numbers here; an
// answer that arrives in parts is kept whole across deadlines that pass in between.
TEST(Helper, GetsThePassedDescriptorsAndKeepsPartsOfAnAnswer) {
  int a[2];
  int b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(::write(a[1], "first", 5), 5);
  ASSERT_EQ(::write(b[1], "second", 6), 6);
  ::close(a[1]);
  ::close(b[1]);
  // Passed in the opposite order of their numbers here.
  auto helper = Helper::start("/bin/sh", {"-c", "cat <&6 >&4; sleep 2; cat <&5 >&4"}, {b[0], a[0]});
  ::close(a[0]);
  ::close(b[0]);
  ASSERT_TRUE(helper) << helper.error();
  char got[11] = {};
  std::size_t done = 0;
  auto got_by = [&](auto wait) {
    return helper->receive_more(got, 11, done, std::chrono::steady_clock::now() + wait);
  };
  EXPECT_EQ(got_by(1s), Helper::Got::TimedOut);
  EXPECT_EQ(done, 5u);  // "first" came from 6; the rest waits
  EXPECT_EQ(got_by(60s), Helper::Got::Done);
  EXPECT_EQ(std::string(got, 11), "firstsecond");
  EXPECT_EQ(helper->finish(false), "status 0");
}

}  // namespace
}  // namespace halvorin::platform
