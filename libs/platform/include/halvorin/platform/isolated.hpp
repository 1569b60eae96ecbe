#pragma once
// Running work we do not trust (asking a plug-in library what it holds) in a child process, so that a
// crash or a hang costs that work alone. The child is a copy of the caller made by fork: it runs the job,
// sends the job's bytes back through a pipe and ends without running exit handlers or destructors.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace halvorin::platform {

// Runs `job` in a child process and answers the bytes it returned, or why there are none: "threw: …"
// (the job let an exception out), "crashed (signal 11: Segmentation fault)", "did not finish within
// 2.5 s", "ended with status 3", or the system's reason when no child could be started. What the job
// prints on standard output goes to standard error. A job that does not finish in time is killed with
// every process it started.
std::expected<std::string, std::string> run_isolated(const std::function<std::string()>& job,
                                                     std::chrono::milliseconds timeout);

// A helper process started from a program file: a fresh image, never a copy of this (threaded) process.
// It reads what we send on its descriptor 3 and answers on its descriptor 4; its standard input is
// /dev/null and its standard output goes to our standard error, so nothing it prints reaches output that
// programs read. It runs in a process group of its own, which is killed with it.
class Helper {
 public:
  // Starts `program` with `args` (the arguments after the program's name), or the system's reason
  // ("Resource temporarily unavailable"). The
  // descriptors `pass` are the helper's too, from `kHelperOut + 1` on in their order. A helper whose
  // answers are large asks for `answer_pipe_bytes` of pipe (the system may give less); 0 leaves the pipe as
  // the system makes it, since every larger pipe counts against the user's share of pipe memory.
  static std::expected<Helper, std::string> start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<int>& pass = {},
                                                  std::size_t answer_pipe_bytes = 0);
  Helper(Helper&& other) noexcept;
  Helper& operator=(Helper&&) = delete;
  Helper(const Helper&) = delete;
  ~Helper();  // closes the pipes and ends the helper (killed if still running)

  enum class Got { Done, Ended, TimedOut };
  // Sends every byte; false when the helper is no longer reading.
  bool send(std::string_view bytes);
  // Fills `size` bytes, waiting until `deadline` at most.
  Got receive(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
  // The same, keeping what has arrived: `done` bytes of `data` are filled already, and more are added
  // until `size` or the deadline (then TimedOut, `done` counting what came).
  Got receive_more(char* data, std::size_t size, std::size_t& done,
                   std::chrono::steady_clock::time_point deadline);
  // Ends the helper (killing it and its group when `kill`), waits for it and says how it ended:
  // "signal 11", "status 3", "status 0". Later calls answer the same.
  std::string finish(bool kill);

 private:
  Helper(pid_t pid, int to, int from) : pid_(pid), to_(to), from_(from) {}
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string ended_;
};

// The helper's side: the descriptors Helper::start sets up.
inline constexpr int kHelperIn = 3;
inline constexpr int kHelperOut = 4;

// For the helper: closes every descriptor above the helper's pipes (and the `passed` ones after them), and ends this process and its group
// as soon as the process that started it (`parent`) is gone, whatever the helper is busy with.
void helper_setup(pid_t parent, int passed = 0);

}  // namespace halvorin::platform
