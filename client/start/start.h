// SPDX-License-Identifier: MIT
// Starting a helper and holding it by its pidfd: the only code of the client
// that touches processes. After spawn_child() the helper is known by its
// pidfd alone.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include "daemon_helper/client.h"

namespace daemon_helper::detail {

// Closes a descriptor and marks it closed; nothing happens for -1.
void close_descriptor(int& fd);

// Moves a descriptor above 0, 1 and 2, close-on-exec, so that a caller
// running with those closed cannot have the child's dup3 overwrite one
// stream with another; false on failure (errno set, `fd` left as it was).
bool above_standard_streams(int& fd);

// The memory a child started without waiting runs in until it has exec'd:
// its stack and its copies of argv and envp. See release_start_block().
struct start_block;

struct spawned_child {
    int pidfd = -1;
    pid_t pid = -1;
    int error = 0;                 // errno when the start failed
    start_block* block = nullptr;  // non-null while the child may still run in it
    // Where the set-identity step ran without the caller waiting: the read
    // end of its report, which holds its errno if it could not exec the
    // helper (see step_error()).
    int step_report = -1;
};

// Starts `command` with `streams` as its standard streams (each above 2)
// and no other, every signal at its default and none blocked, and
// its pidfd made with it (clone with CLONE_PIDFD), so that no pid is ever
// looked up. Where it can, it returns as soon as the child exists: the child
// then execs on its own, and a failed exec shows once it has exited,
// through release_start_block(). Elsewhere (valgrind, other architectures) it waits
// until the child has exec'd or failed, and a failed exec is its error; a
// traced caller waits for the exec too (see traced() in shared_memory_clone.cpp), its
// error still given through release_start_block().
// The child never writes anything of the caller's but the block.
// A start with resource limits, a group or a user execs the set-identity
// step first (client/set-identity/), which takes them and the working
// directory in a process of its own and then execs `command`; any other
// start enters the working directory itself just before its exec. The child
// that shares the caller's memory never changes its limits or ids: that
// would mark the caller's memory non-dumpable.
// `caller_ends` are the caller's descriptors that only the child needs (its
// pipes' far ends, -1 for none): they are taken over (set to -1) and closed
// once the child no longer shares the caller's descriptor table, at once or
// with the block.
spawned_child spawn_child(const helper_command& command, const request_options& options,
                          const int (&streams)[3], int (&caller_ends)[3]);

// Frees the block once the child has left the shared memory (the kernel
// clears a word in it at exec or exit), and sets the block to null; false
// while the child may still use it. A block that holds an exec error is kept
// unless `exec_errno` is given, which then receives the error (0: the child
// exec'd). Nothing happens for a null block.
bool release_start_block(start_block*& block, int* exec_errno = nullptr);

// Once the child has exited: the set-identity step's errno if it could not
// exec the helper, else 0; closes `report`, set to -1. 0 for -1.
int step_error(int& report);

struct child_exit {
    // settling: reaped by someone else, who has not finished releasing it;
    // ask again in a moment.
    enum { running, collected, settling, unknown } state = running;
    int wait_status = 0;  // as wait(2) gives it, when collected
    rusage usage{};       // when reaped here
};

// Reaps the child if it has exited, never blocking; if someone else reaped
// it first, asks the pidfd for the status the kernel kept.
child_exit collect_exit(int pidfd);

// SIGKILL through the pidfd: a reused pid can never be hit. Where the call
// is missing (valgrind), by `pid`, and only while the pidfd says the child
// has not exited.
void kill_child(int pidfd, pid_t pid);

// Blocks until the child has exited and reaps it (for destructors, after
// kill_child).
void reap_child(int pidfd);

}  // namespace daemon_helper::detail
