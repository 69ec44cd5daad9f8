// SPDX-License-Identifier: MIT
// The waiting clone: where the caller's memory cannot be shared without
// waiting, the caller waits for its child as with vfork.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "block.h"

namespace daemon_helper::detail {

namespace {

// The kernel marks a process whose ids change non-dumpable, and with it its
// memory: for a child that changes its ids in the caller's memory, that is
// the caller's, which would then write no core file and refuse its own
// user's debugger. It stays so until the child has exec'd (a process of the
// new user must not trace a child that holds the caller's memory); then the
// caller's own flag is put back. Starts that overlap share the flag: the
// first one notes it, the last one puts it back.
class dumpable_kept {
public:
    dumpable_kept() {
        const std::lock_guard<std::mutex> hold(lock);
        if (starts++ == 0) dumpable_before = ::prctl(PR_GET_DUMPABLE);
    }
    ~dumpable_kept() {
        const std::lock_guard<std::mutex> hold(lock);
        if (--starts == 0 && dumpable_before == 1 && ::prctl(PR_GET_DUMPABLE) != 1)
            ::prctl(PR_SET_DUMPABLE, 1);
    }
    dumpable_kept(const dumpable_kept&) = delete;
    dumpable_kept& operator=(const dumpable_kept&) = delete;

private:
    static inline std::mutex lock;
    static inline int starts = 0;
    static inline int dumpable_before = 1;
};

}  // namespace

// Where the caller's memory cannot be shared without waiting (valgrind
// refuses it; other architectures have no raw clone here): the caller waits
// as with vfork, and a close-on-exec pipe brings back the exec error, which
// also holds where the start is turned into a fork.
spawned_child spawn_waiting(start_block* block, bool changes_ids) {
    std::optional<dumpable_kept> dumpable;
    if (changes_ids) dumpable.emplace();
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
    if (pid > 0) {
        // The end of the pipe at exec, or the error that stopped it.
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
    return spawned_child{pidfd, static_cast<pid_t>(pid), 0, nullptr};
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
