#pragma once
// Running work we do not trust (asking a plug-in library what it holds) in a child process, so that a
// crash or a hang costs that work alone. The child is a copy of the caller made by fork: it runs the job,
// sends the job's bytes back through a pipe and ends without running exit handlers or destructors.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace halvorin::platform {

// Runs `job` in a child process and answers the bytes it returned, or why there are none: "threw: …"
// (the job let an exception out), "crashed (signal 11: Segmentation fault)", "did not finish within
// 2.5 s", "ended with status 3", or the system's reason when no child could be started. What the job
// prints on standard output goes to standard error. A job that does not finish in time is killed with
// every process it started.
std::expected<std::string, std::string> run_isolated(const std::function<std::string()>& job,
                                                     std::chrono::milliseconds timeout);

}  // namespace halvorin::platform
