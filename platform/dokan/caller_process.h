// The process a FUSE request comes from. libfuse names the calling thread
// (the kernel's task id), but a descriptor that one thread of a program
// opened and another closes is still the program's own: the drive's rules
// that tell the opener's closes from those of other processes (children
// that inherited a descriptor) compare thread groups, which this gives.
#pragma once

#include <sys/types.h>

#include <string>

// The thread group (the process id) of task tid, as /proc tells it; tid
// itself when that cannot be read (the task has ended).
pid_t ThreadGroupOf(pid_t tid);

// The process of the task that made the current FUSE request; 0 outside one.
pid_t CallerProcessId();

// How many descriptors of process pid hold the file at path (its full path
// as the kernel names it, on the mount) open for writing, as /proc/PID/fd and
// fdinfo tell without a call into the mount, among the first
// kMaxDescriptorsLooked it holds. 0 when that cannot be told: the process has
// ended or closes its last descriptors (it exits), or the links do not show
// the file under the mount's path.
constexpr int kMaxDescriptorsLooked = 256;
int WritingDescriptorsOf(pid_t pid, const std::string& path);
