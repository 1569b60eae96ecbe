#pragma once
// The render's worker pool under limits on threads or memory.

namespace halvorin::mix {

// Under a cap on the address space or on the number of processes, starts the worker pool's threads now,
// as many as the limit leaves room for beside the render's own helper threads, and keeps the pool to
// them. The pool starts its threads when work first comes, some from threads of its own, where a thread
// that cannot start ends the process; started up front, while the cap still has room, none is started
// later. Without such a limit it does nothing. Call once, early, before any rendering.
void start_workers_within_limits();

}  // namespace halvorin::mix
