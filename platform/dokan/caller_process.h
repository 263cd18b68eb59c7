// The process a FUSE request comes from. libfuse names the calling thread
// (the kernel's task id), but a descriptor that one thread of a program
// opened and another closes is still the program's own: the drive's rules
// that tell the opener's closes from those of other processes (children
// that inherited a descriptor) compare thread groups, which this gives.
#pragma once

#include <sys/types.h>

// The thread group (the process id) of task tid, as /proc tells it; tid
// itself when that cannot be read (the task has ended).
pid_t ThreadGroupOf(pid_t tid);

// The process of the task that made the current FUSE request; 0 outside one.
pid_t CallerProcessId();
