// SPDX-License-Identifier: MIT
// Which way a start takes, and why. In the caller: the shared-memory clone
// (shared_memory_clone.cpp) wherever it can run, else the waiting clone
// (waiting_clone.cpp). In the child that shares the caller's table: beyond
// its first descriptors a fetching thread (fetching_thread.cpp), by
// pidfd_getfd or, under a seccomp filter that the probe (probe.cpp) finds
// passable, by the sending socket (sending_socket.h); else a copy of the
// table up to its streams.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "block.h"

namespace daemon_helper::detail {

namespace {

// Beyond the kernel's first table of 64 descriptors, the child takes its
// streams one by one rather than copy the table up to them.
constexpr int fetch_streams_from = 64;

// Whether the fetching thread may be tried: without a seccomp filter, by
// pidfd_getfd; under one, by being sent its streams. Where a way has failed
// once, no later child of the process tries it again (see
// allow_fetching()), so that a filter that logs each kill logs one.
CHILD_INLINE inline bool fetching_allowed(start_block* block) {
    block->receives = raw_call(SYS_prctl, PR_GET_SECCOMP) != 0;
    return block->receives ? block->may_receive : block->may_fetch;
}

// Where an outer filter (a container's seccomp profile, valgrind's list)
// refuses pidfd_send_signal or waitid, a request could never be ended: no
// kill at its deadline, or no reap. Such a filter refuses the call for a
// descriptor that does not exist too, which the kernel itself answers EBADF;
// any other answer is the refusal. waitid is asked here, before any child
// exists (none could be reaped); pidfd_send_signal is asked by the child,
// whose refusal then comes back as its exec error, reaped as usual. A
// kernel before pidfds (before Linux 5.4, which made waitid take them)
// knows no P_PIDFD: EINVAL, which a start gives as ENOSYS, as it gives a
// missing pidfd_send_signal (before 5.1).
int waitid_refused() {
    siginfo_t info;
    const long result =
        raw_call(SYS_waitid, P_PIDFD, INT_MAX, reinterpret_cast<long>(&info), WEXITED | WNOHANG, 0);
    if (result == -EINVAL) return ENOSYS;
    return result == -EBADF ? 0 : result < 0 ? static_cast<int>(-result) : EINVAL;
}

}  // namespace

// Runs in the child on its own stack in the block, in the caller's memory,
// while the caller runs on: system calls only. Every signal is blocked on
// entry, so no handler of the caller's can run here before the dispositions
// are reset.
CHILD_CODE void start_in_child(start_block* block) {
    block->child_started = true;
    // Until its exec the child holds the caller's memory: it ends with the
    // thread that started it (and with the caller, should that have ended
    // before the signal was asked for).
    raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (raw_call(SYS_getppid) != block->caller_pid) fail_in_child(block, -ESRCH);

    // A client that cannot kill its helper must not run one (see
    // waitid_refused()); here, where the error comes back as an exec error.
    long result = raw_call(SYS_pidfd_send_signal, INT_MAX, 0, 0, 0);
    if (result != -EBADF && !(result == -ENOSYS && block->kills_by_pid))
        fail_in_child(block, result < 0 ? result : -EINVAL);

    // A table of its own, copied from the caller's up to its streams; or,
    // when that copy would be long, only the streams themselves, by a
    // thread that execs in its place.
    if (block->shares_table) {
        int highest = block->streams[0];
        for (int i = 1; i < carried_count(block); ++i)
            highest = carried(block, i) > highest ? carried(block, i) : highest;
        if (highest >= fetch_streams_from && fetching_allowed(block)) {
            if (fetching_passes_the_filter(block)) exec_by_a_fetching_thread(block);
            // It returned: later children copy at once, unless only another
            // process's message stood in its way, which must not turn the
            // way off for the daemon.
            block->fetch_refused = !*static_cast<volatile bool*>(&block->foreign_message);
        }
        result = take_own_table(block);
        if (result < 0) fail_in_child(block, result);
    }
    for (long fd = 0; fd < 3; ++fd) {
        result = raw_call(SYS_dup3, block->streams[fd], fd, 0);
        if (result < 0) fail_in_child(block, result);
    }
    // The step's report as its descriptor 3, open across the exec.
    if (block->uses_step) {
        result = block->report_fd == 3 ? raw_call(SYS_fcntl, 3, F_SETFD, 0)
                                       : raw_call(SYS_dup3, block->report_fd, 3, 0);
        if (result < 0) fail_in_child(block, result);
        block->report_fd = 3;
    }
    result = close_the_rest(block->report_fd);
    if (result < 0) fail_in_child(block, result);
    exec_in_child(block);
}

// The set-identity step: installed beside the library, or named by
// $DAEMON_HELPER_SET_IDENTITY (a tree not installed yet; not in a process
// that runs set-id).
const char* set_identity_step() {
    const char* named = ::secure_getenv("DAEMON_HELPER_SET_IDENTITY");
    return named != nullptr && named[0] != '\0' ? named : DAEMON_HELPER_SET_IDENTITY_PATH;
}

spawned_child spawn_child(const helper_command& command, const request_options& options,
                          const int (&streams)[3], int (&caller_ends)[3]) {
    const int saved_errno = errno;
    // Limits, groups and ids are taken by the set-identity step in a process
    // of its own, never by a child that shares the caller's memory.
    const bool uses_step = options.user != static_cast<uid_t>(-1) ||
                           options.group != static_cast<gid_t>(-1) || !options.limits.empty();
    start_block* block =
        new_start_block(command, options, streams, uses_step ? set_identity_step() : nullptr);
    if (block == nullptr) {
        for (int& fd : caller_ends) close_descriptor(fd);
        return spawned_child{-1, -1, ENOMEM, nullptr};
    }
    for (int i = 0; i < 3; ++i) block->caller_ends[i] = std::exchange(caller_ends[i], -1);
    const auto fail = [&](int error) {
        close_caller_ends(block);
        std::free(block);
        errno = saved_errno;
        return spawned_child{-1, -1, error, nullptr};
    };
    if (const int refused = waitid_refused(); refused != 0) return fail(refused);
    // The caller runs on at once wherever the child can share its memory:
    // not under valgrind, which ends the process at such a clone, and not
    // once the kernel has refused it. The step's error then comes back
    // through a pipe of its own, which the request reads once the helper
    // has exited.
    if (shared_memory_start && !memory_sharing_refused() && !under_valgrind()) {
        int report[2] = {-1, -1};
        if (uses_step) {
            if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno);
            block->caller_ends[3] = report[1];  // closed once the child has its own table
            if (!above_standard_streams(report[0]) || !above_standard_streams(block->caller_ends[3])) {
                const int error = errno;
                close_descriptor(report[0]);
                return fail(error);
            }
            block->report_fd = block->caller_ends[3];
        }
        int pidfd = -1;
        const long pid = clone_sharing_memory(block, &pidfd);
        if (pid > 0) return spawned_child{pidfd, static_cast<pid_t>(pid), 0, block, report[0]};
        close_descriptor(report[0]);
        close_descriptor(block->caller_ends[3]);
        block->report_fd = -1;
        if (pid != -EINVAL) return fail(static_cast<int>(-pid));
    }
    block->kills_by_pid = kills_by_pid_only();
    const spawned_child child = spawn_waiting(block);
    std::free(block);
    errno = saved_errno;
    return child;
}

}  // namespace daemon_helper::detail
