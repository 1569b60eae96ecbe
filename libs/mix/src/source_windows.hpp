#pragma once
// The windows of source files each worker keeps hold only within one render: the next render reads its
// files again, so that a file written over since is met by the read's check (and the command fails) rather
// than played from what a window kept of it.

namespace halvorin::mix::detail {

// Called as a render starts: every worker's windows read before it are let go when the worker next reads.
void forget_source_windows() noexcept;

}  // namespace halvorin::mix::detail
