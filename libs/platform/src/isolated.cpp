#include <halvorin/platform/isolated.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvorin::platform {

namespace {

// The first byte the child sends says whether the rest is the job's answer or the text of what it threw.
constexpr char kAnswer = 'A';
constexpr char kThrew = 'T';

void write_all(int fd, const std::string& bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void child_main(const std::function<std::string()>& job, int out) noexcept {
  // Its own process group, so a time-out also ends whatever the job started.
  ::setpgid(0, 0);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Nothing of the parent's stays open here but the standard streams and this child's own pipe: an
  // inherited descriptor (the pipe of a child another thread is starting, a connection the parent ends
  // meanwhile) would otherwise stay open for as long as this child runs.
  constexpr int kOut = STDERR_FILENO + 1;
  if (out != kOut && ::dup2(out, kOut) == kOut) out = kOut;
  if (out == kOut) ::close_range(kOut + 1, ~0U, 0);
  std::string message;
  try {
    message = kAnswer + job();
  } catch (const std::exception& e) {
    message = std::string(1, kThrew) + e.what();
  } catch (...) {
    message = std::string(1, kThrew) + "an exception that is not a standard one";
  }
  write_all(out, message);
  ::_exit(0);
}

std::string seconds_text(std::chrono::milliseconds t) {
  return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0);
}

// Waits for the child to end until the deadline; false when it is still running then. Woken as the child
// ends where the system gives a descriptor for it; otherwise it looks again every millisecond.
bool reap(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  // Asked of the kernel directly: the C library's own declaration of the call is not usable from C++ here.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool done = false;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      done = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ended >= 0) {
      pollfd p{ended, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      ::usleep(1000);
    }
  }
  if (ended >= 0) ::close(ended);
  return done;
}

}  // namespace

std::expected<std::string, std::string> run_isolated(const std::function<std::string()>& job,
                                                     std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(fmt::format("cannot start a child process: {}", std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(fmt::format("cannot start a child process: {}", std::strerror(e)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_main(job, fds[1]);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  bool timed_out = false;
  char chunk[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (timed_out || !reap(pid, status, deadline)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("did not finish within " + seconds_text(timeout));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return std::unexpected(fmt::format("crashed (signal {}: {})", sig, name ? name : "unknown"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("ended with status {}", WEXITSTATUS(status)));
  if (bytes.empty()) return std::unexpected(std::string("ended without an answer"));
  if (bytes.front() == kThrew) return std::unexpected("threw: " + bytes.substr(1));
  return bytes.substr(1);
}

}  // namespace halvorin::platform
