// SPDX-License-Identifier: MIT
// The waiting clone: where the caller's memory cannot be shared without
// waiting, the caller waits for its child as with vfork.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "block.h"

namespace daemon_helper::detail {

// Where the caller's memory cannot be shared without waiting (valgrind
// refuses it; other architectures have no raw clone here): the caller waits
// as with vfork, and a close-on-exec pipe brings back the exec error, which
// also holds where the start is turned into a fork.
spawned_child spawn_waiting(start_block* block) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return spawned_child{-1, -1, errno, nullptr};
    if (!above_standard_streams(report[0]) || !above_standard_streams(report[1])) {
        const int error = errno;
        close_descriptor(report[0]);
        close_descriptor(report[1]);
        return spawned_child{-1, -1, error, nullptr};
    }
    block->report_fd = report[1];
    int pidfd = -1;
    const long pid = clone_blocked(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, block, &pidfd);
    close_descriptor(report[1]);
    close_caller_ends(block);
    int error = pid < 0 ? static_cast<int>(-pid) : 0;
    int step_report = -1;
    if (pid > 0 && block->child_started) {
        // The child ran in this memory, and the caller went on only at its
        // exec or exit: any error of its own is in the block. The pipe is
        // not waited on then, since a worker that the daemon forks
        // meanwhile holds its write end for as long as the worker lives; a
        // set-identity step's error is read from it, without waiting, once
        // the helper has exited (as after the shared-memory start).
        error = block->error;
        if (block->uses_step && error == 0 && ::fcntl(report[0], F_SETFL, O_NONBLOCK) == 0)
            step_report = std::exchange(report[0], -1);
    } else if (pid > 0) {
        // Turned into a fork (valgrind): the end of the pipe at exec, or the
        // error that stopped it.
        ssize_t got;
        while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got != sizeof error) error = 0;
    }
    close_descriptor(report[0]);
    if (pid < 0) return spawned_child{-1, -1, error, nullptr};
    if (error != 0) {
        reap_child(pidfd);
        close_descriptor(pidfd);
        return spawned_child{-1, -1, error, nullptr};
    }
    return spawned_child{pidfd, static_cast<pid_t>(pid), 0, nullptr, step_report};
}

#if defined(__x86_64__)
// Valgrind runs a child that shares the caller's memory without CLONE_VFORK
// nowhere: it ends the whole process at such a clone. So ask it first, with
// its documented client request "running on valgrind" (0x1001), which
// answers 0 (the default, left in rdx) when run natively.
bool under_valgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    asm volatile(
        "rolq $3, %%rdi; rolq $13, %%rdi\n\t"
        "rolq $61, %%rdi; rolq $51, %%rdi\n\t"
        "xchgq %%rbx, %%rbx"
        : "=d"(answer)
        : "a"(&request[0]), "0"(answer)
        : "cc", "memory");
    return answer != 0;
}
#elif defined(__i386__)
// The same request on i386: without it, valgrind's ENOSYS from
// pidfd_send_signal would be taken for a filter's refusal, and no request
// would start under it.
bool under_valgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    asm volatile(
        "roll $3, %%edi; roll $13, %%edi\n\t"
        "roll $29, %%edi; roll $19, %%edi\n\t"
        "xchgl %%ebx, %%ebx"
        : "=d"(answer)
        : "a"(&request[0]), "0"(answer)
        : "cc", "memory");
    return answer != 0;
}
#elif defined(__aarch64__)
// The same request on arm64, where it matters as on x86_64: the request's
// address in x4, the default answer in x3, where the answer comes.
bool under_valgrind() {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    asm volatile(
        "mov x3, %1\n\t"
        "mov x4, %2\n\t"
        "ror x12, x12, #3; ror x12, x12, #13\n\t"
        "ror x12, x12, #51; ror x12, x12, #61\n\t"
        "orr x10, x10, x10\n\t"
        "mov %0, x3"
        : "=r"(answer)
        : "r"(answer), "r"(&request[0])
        : "cc", "memory", "x3", "x4");
    return answer != 0;
}
#else
bool under_valgrind() { return false; }
#endif

// Valgrind (3.19 and others) implements no pidfd_send_signal: it answers
// ENOSYS, and kill_child() kills by pid instead. Anywhere else an ENOSYS is a
// filter's refusal, which stands.
bool kills_by_pid_only() {
    if (!under_valgrind()) return false;
    const int saved_errno = errno;
    const bool missing = ::syscall(SYS_pidfd_send_signal, INT_MAX, 0, nullptr, 0) != 0 && errno == ENOSYS;
    errno = saved_errno;
    return missing;
}

}  // namespace daemon_helper::detail
