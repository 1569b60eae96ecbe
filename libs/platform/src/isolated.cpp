#include <halvorin/platform/isolated.hpp>

#include <halvorin/platform/descriptors.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvorin::platform {

namespace {

// The first byte the child sends says whether the rest is the job's answer or the text of what it threw.
constexpr char kAnswer = 'A';
constexpr char kThrew = 'T';

[[noreturn]] void child_main(const std::function<std::string()>& job, int out) noexcept {
  // Its own process group, so a time-out also ends whatever the job started.
  ::setpgid(0, 0);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Nothing of the parent's stays open here but the standard streams and this child's own pipe: an
  // inherited descriptor (the pipe of a child another thread is starting, a connection the parent ends
  // meanwhile) would otherwise stay open for as long as this child runs.
  // The pipe stays closed on exec: a program the job starts (a bundle's helper) must not hold it open,
  // or the answer would seem to go on until that program ends.
  constexpr int kOut = STDERR_FILENO + 1;
  if (out != kOut && ::dup3(out, kOut, O_CLOEXEC) == kOut) out = kOut;
  if (out == kOut) ::close_range(kOut + 1, ~0U, 0);
  ::fcntl(out, F_SETFD, FD_CLOEXEC);
  std::string message;
  try {
    message = kAnswer + job();
  } catch (const std::exception& e) {
    message = std::string(1, kThrew) + e.what();
  } catch (...) {
    message = std::string(1, kThrew) + "an exception that is not a standard one";
  }
  (void)write_all(out, message);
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
  // The answer is complete once the child has ended, whether or not the pipe has: a process the job forked
  // (a plug-in's helper started as its library loads) may hold its end open for as long as it runs.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string bytes;
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
    if (errno == EINTR) continue;
    if (exited) break;  // all it wrote is taken
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Where the system gives no descriptor for the child's end, it is looked for every 10 ms.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {ended, POLLIN, 0}};
    const int wait = static_cast<int>(std::min<long long>(left.count(), ended >= 0 ? 1000 : 10));
    if (::poll(p, ended >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) break;
    if (ended < 0 || (p[1].revents & POLLIN) != 0) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      exited = r == pid || (r < 0 && errno == ECHILD);
    }
  }
  if (ended >= 0) ::close(ended);
  ::close(fds[0]);
  if (!exited && (timed_out || !reap(pid, status, deadline))) {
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

namespace halvorin::platform {

namespace {

// A descriptor moved above the ones the helper gets, closed on exec: moving a pipe onto 3 or 4 must not
// overwrite the other one.
int high_cloexec(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

}  // namespace

std::expected<Helper, std::string> Helper::start(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<int>& pass,
                                                 std::size_t answer_pipe_bytes) {
  int to[2];
  int from[2];
  const auto failed = [](int e) { return std::unexpected(std::string(std::strerror(e))); };
  if (::pipe2(to, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(from, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(to[0]);
    ::close(to[1]);
    return failed(e);
  }
  // Large answers (a render's audio) cross in fewer wake-ups through a larger pipe; where the system
  // refuses, the default serves.
  if (answer_pipe_bytes > 0)
    (void)::fcntl(from[0], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(answer_pipe_bytes, INT_MAX)));
  const int child_in = high_cloexec(to[0]);
  const int child_out = high_cloexec(from[1]);
  // Each passed descriptor goes to its place through a copy above them all, so that no move overwrites
  // another before it is moved.
  std::vector<int> passed;
  int copy_error = 0;
  for (const int fd : pass) {
    passed.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 10 + static_cast<int>(pass.size())));
    if (passed.back() < 0 && copy_error == 0) copy_error = errno;
  }
  std::vector<std::string> argv_text{program.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, child_in, kHelperIn);
  ::posix_spawn_file_actions_adddup2(&actions, child_out, kHelperOut);
  for (std::size_t i = 0; i < passed.size(); ++i)
    if (passed[i] >= 0)
      ::posix_spawn_file_actions_adddup2(&actions, passed[i], kHelperOut + 1 + static_cast<int>(i));
  ::posix_spawnattr_setpgroup(&attr, 0);
  // The helper starts with the default action for every signal, whatever this process ignores.
  sigset_t all;
  ::sigfillset(&all);
  ::sigdelset(&all, SIGKILL);
  ::sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  for (const int fd : passed)
    if (fd >= 0) ::close(fd);
  if (e == 0 && std::ranges::find(passed, -1) != passed.end()) {
    // A descriptor that could not be copied would leave the helper without it: it is ended unused.
    ::close(to[1]);
    ::close(from[0]);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(copy_error);
  }
  if (e != 0) {
    ::close(to[1]);
    ::close(from[0]);
    return failed(e);
  }
  ::fcntl(from[0], F_SETFL, ::fcntl(from[0], F_GETFL) | O_NONBLOCK);
  return Helper(pid, to[1], from[0]);
}

Helper::Helper(Helper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_(std::exchange(other.to_, -1)),
      from_(std::exchange(other.from_, -1)),
      ended_(std::move(other.ended_)) {}

Helper::~Helper() {
  if (pid_ >= 0) (void)finish(true);
}

bool Helper::send(std::string_view bytes) {
  return write_all(to_, bytes) == 0;
}

Helper::Got Helper::receive(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  return receive_more(data, size, done, deadline);
}

Helper::Got Helper::receive_more(char* data, std::size_t size, std::size_t& done,
                                 std::chrono::steady_clock::time_point deadline) {
  // The pipe does not block: what is there already is taken without waiting on it first (an answer a
  // block long arrives thousands of times a second).
  while (done < size) {
    const ssize_t n = ::read(from_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Got::Ended;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Got::Ended;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::TimedOut;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR)
      return Got::Ended;
  }
  return Got::Done;
}

std::string Helper::finish(bool kill) {
  if (pid_ < 0) return ended_;
  if (to_ >= 0) ::close(std::exchange(to_, -1));
  if (from_ >= 0) ::close(std::exchange(from_, -1));
  int status = 0;
  // A helper that closed its end is ending; one that has not within a second is ended here.
  const bool ended = !kill && reap(pid_, status, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (WIFSIGNALED(status))
    ended_ = fmt::format("signal {}", WTERMSIG(status));
  else
    ended_ = fmt::format("status {}", WEXITSTATUS(status));
  return ended_;
}

void helper_setup(pid_t parent, int passed) {
  ::close_range(static_cast<unsigned>(kHelperOut + 1 + std::max(passed, 0)), ~0U, 0);
  // Programs a plug-in starts do not get the pipes.
  ::fcntl(kHelperIn, F_SETFD, FD_CLOEXEC);
  ::fcntl(kHelperOut, F_SETFD, FD_CLOEXEC);
  try {
    std::thread([parent] {
      // The helper's pipes end with the process that started it, but a call into plug-in code may never
      // come back to read them.
      while (::getppid() == parent) ::usleep(100000);
      ::kill(0, SIGKILL);
      ::_exit(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare (a cap on processes): the system ends this process with its parent instead,
    // though not what the plug-ins started.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
  }
}

}  // namespace halvorin::platform
