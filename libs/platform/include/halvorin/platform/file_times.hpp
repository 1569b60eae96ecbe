#pragma once
// How `ReadFile` tells a file's states apart by their times, made testable. Every read of a `ReadFile`
// checks device, inode, size, modification and change time (a modification time put back by `touch -r`
// or `rsync -t` still moves the change time); a file changed so lately that another write could still
// leave its times as they are is waited out on opening (a tick of the clock, or a second or two where
// the file system keeps whole seconds).

namespace halvorin::platform::faults {

// File times are seen in whole seconds, as a file system that keeps no finer ones shows them; off again
// with `false` (and with `faults::clear`).
void whole_second_times(bool on);

}  // namespace halvorin::platform::faults
