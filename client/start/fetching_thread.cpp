// SPDX-License-Identifier: MIT
// The fetching thread: where the caller holds many descriptors, a thread of
// the child takes just its three streams into an empty table and execs,
// rather than have the child copy the caller's table up to them. Without a
// seccomp filter it takes them by pidfd_getfd; under one it is sent them
// (sending_socket.h).
#include <sys/syscall.h>

#include <atomic>
#include <climits>

#include "block.h"
#include "sending_socket.h"

namespace daemon_helper::detail {

namespace {

// The streams by pidfd_getfd from its own process: the leader's pidfd is 0,
// the streams arrive as 1, 2 and 3 (and the step's report as 4). No seccomp filter lets this through but
// an allow-all one, so it is taken only where there is none.
CHILD_INLINE inline bool take_streams(start_block* block) {
    if (raw_call(SYS_pidfd_open, raw_call(SYS_getpid), 0) != 0) return false;
    for (int i = 0; i < carried_count(block); ++i) {
        if (raw_call(SYS_pidfd_getfd, 0, carried(block, i), 0) != i + 1) return false;
    }
    return true;
}

// A thread of the child's own process, on its own stack in the block, that
// takes the child's streams into an empty table and execs; the child, the
// leader of its process, holds the caller's table meanwhile. Taking a file
// from a thread of one's own process, or being sent it, is no trace of
// another: no ptrace right is asked for (dumpable or not, whatever the ids,
// Yama, an LSM), and the caller's own rights may change at any moment. Its
// exec ends the leader, whose pid and pidfd the exec'd program keeps. Where
// a step fails it returns, and so ends alone: the leader goes on the copying
// way. Only a stream that is not the file the child saw ends the start
// (EBADF).
CHILD_CODE void fetch_in_child_thread(start_block* block) {
    if (close_range_call(0, UINT_MAX, close_range_unshare) != 0) return;
    // An empty table from here on, where each new descriptor is the lowest
    // free one, so that each dup3 below replaces only what has already moved.
    if (!(block->receives ? receive_streams(block) : take_streams(block))) return;
    for (int i = 0; i < carried_count(block); ++i) {
        // Another file at a stream's number since the child looked: the
        // caller's table changed under it, and a copy would take that file
        // as well.
        if (!same_file(identity_of(i + 1), block->carried_files[i])) fail_in_child(block, -EBADF);
    }
    // Each one down, the step's report to 3 (open at its exec).
    for (long fd = 0; fd < carried_count(block); ++fd) {
        if (raw_call(SYS_dup3, fd + 1, fd, 0) < 0) return;
    }
    raw_call(SYS_close, carried_count(block));
    // No word of the block cleared at this thread's exec: the leader dies
    // first, and with it the caller may free the block.
    raw_call(SYS_set_tid_address, 0);
    exec_in_child(block);
}

// Set once a child could not take its streams by pidfd_getfd, or (under a
// seccomp filter) be sent them: no later child tries that way again, so
// that a policy that logs each refusal (a filter's log, an LSM) logs one.
// The two apart, so that one thread's filter leaves the others' starts as
// they were.
std::atomic<bool> fetching_refused{false};
std::atomic<bool> receiving_refused{false};

}  // namespace

// Where the caller holds many descriptors, copying its table up to the
// streams would take a reference to every file in it, and drop it again,
// under the lock that the caller's own opening and closing takes. Instead a
// thread of the child takes just the three streams (see
// fetch_in_child_thread()); the child waits for it, sends the streams when
// the thread asks for them, and returns only if the thread could not go on.
// (A plain volatile word, not an atomic, which a sanitizer would make a call
// of.)
CHILD_CODE void exec_by_a_fetching_thread(start_block* block) {
    for (int i = 0; i < carried_count(block); ++i) block->carried_files[i] = identity_of(carried(block, i));
    const long sender = block->receives ? bind_sending_socket(block) : -1;
    if (block->receives && sender < 0) return;
    volatile int& running = block->fetcher_tid;
    running = thread_running;
    if (clone_from_child<fetch_in_child_thread>(fetching_thread, second_stack(block), &block->fetcher_tid,
                                                block) >= 0) {
        for (int seen; (seen = running) != 0;) {
            if (seen == address_published) {
                send_streams(block, sender);
                running = streams_sent;
                wake(&block->fetcher_tid);
                continue;
            }
            raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);
        }
    }
    if (sender >= 0) raw_call(SYS_close, sender);
}

void allow_fetching(start_block* block) {
    block->may_fetch = !fetching_refused.load(std::memory_order_relaxed);
    block->may_receive = !receiving_refused.load(std::memory_order_relaxed);
}

void note_fetching_refused(const start_block* block) {
    if (block->fetch_refused)
        (block->receives ? receiving_refused : fetching_refused).store(true, std::memory_order_relaxed);
}

}  // namespace daemon_helper::detail
