// SPDX-License-Identifier: MIT
// The probe: before a child under a seccomp filter has its streams sent to
// its fetching thread, a process of its own makes the same calls, so that a
// filter that kills or refuses them costs that process alone.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <climits>
#include <cstdint>

#include "block.h"
#include "sending_socket.h"

namespace daemon_helper::detail {

namespace {

// The probe's own frames fit in this much of the second stack; its thread's
// stack is below them.
constexpr std::size_t probe_stack_size = 4096;

// A process of the child's own, sharing its memory and table while the
// child waits as for vfork, that makes the calls of a fetching thread that
// is sent its streams, and of the leader that sends them, under the seccomp
// filter in place (the child's, the calling thread's): it sets probe_passed
// if they passed, and is killed or refused if not, with no core dump (a
// core of memory it shares with the caller). A filter looks at the calls
// and their arguments, not at what a message carries, so one byte with
// nothing else stands in for the streams. Its thread, made as the fetching
// thread is, ends at once, on a stack below the probe's.
CHILD_CODE void return_in_child_thread(start_block* /*block*/) {}

CHILD_CODE void probe_in_child(start_block* block) {
    raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);  // it ends with the child
    static constexpr std::uint64_t no_core[2] = {0, 0};
    if (raw_call(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(no_core), 0) != 0) return;
    if (close_range_call(0, UINT_MAX, close_range_unshare) != 0) return;
    // The leader's socket first, above a socket that holds 0 meanwhile for
    // the thread's, as the empty table holds it.
    if (raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) != 0) return;
    const long sender = bind_sending_socket(block);
    raw_call(SYS_close, 0);
    if (sender < 0 || !connect_receiving_socket(block) || send_to_fetcher(block, sender, nullptr, 0) != 1)
        return;
    std::size_t no_control = 0;
    int flags = 0;
    if (receive_from(0, nullptr, no_control, flags) != 1) return;
    volatile int& running = block->fetcher_tid;
    running = thread_running;
    if (clone_from_child<return_in_child_thread>(fetching_thread, second_stack(block) - probe_stack_size,
                                                 &block->fetcher_tid, block) < 0)
        return;
    for (int seen; (seen = running) != 0;)
        raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);
    *static_cast<volatile int*>(&block->probe_passed) = 1;
}

}  // namespace

// Under a seccomp filter, whether the probe's calls passed it; without
// one there is nothing to probe.
CHILD_CODE bool fetching_passes_the_filter(start_block* block) {
    if (!block->receives) return true;
    *static_cast<volatile int*>(&block->probe_passed) = 0;
    const long probe = clone_from_child<probe_in_child>(CLONE_VM | CLONE_VFORK | CLONE_FILES,
                                                        second_stack(block), nullptr, block);
    if (probe < 0) return false;
    raw_call(SYS_wait4, probe, 0, __WALL, 0);
    return *static_cast<volatile int*>(&block->probe_passed) != 0;
}

}  // namespace daemon_helper::detail
