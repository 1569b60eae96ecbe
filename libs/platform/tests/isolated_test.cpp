#include <halvorin/platform/isolated.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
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

}  // namespace
}  // namespace halvorin::platform
