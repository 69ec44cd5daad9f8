// SPDX-License-Identifier: MIT
// Holding a started child by its pidfd: its exit, its kill, its reap.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "../pidfd_info.h"
#include "block.h"

namespace daemon_helper::detail {

namespace {

int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_DUMPED:
            return info.si_status | 0x80;
        default:
            return info.si_status;  // CLD_KILLED
    }
}

}  // namespace

child_exit collect_exit(int pidfd) {
    child_exit exit;
    siginfo_t info{};
    const int saved_errno = errno;
    if (::syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG | __WALL, &exit.usage) == 0) {
        if (info.si_pid != 0) {
            exit.state = child_exit::collected;
            exit.wait_status = wait_status_of(info);
        }
        return exit;
    }
    const int wait_errno = errno;
    errno = saved_errno;
    if (wait_errno == EINTR) return exit;  // ask again
    if (wait_errno != ECHILD) {
        // Refused (a filter installed since the start): the pidfd says the
        // child has exited, and asking again would only spin.
        exit.state = child_exit::unknown;
        return exit;
    }

    // Someone else reaped the helper; the kernel may have kept its status.
    exit.usage = rusage{};
    pidfd_info kept{};
    kept.mask = pidfd_info_exit;
    errno = 0;
    if (::ioctl(pidfd, pidfd_get_info, &kept) == 0 && (kept.mask & pidfd_info_exit) != 0) {
        exit.state = child_exit::collected;
        exit.wait_status = kept.exit_code;
    } else {
        // ESRCH while the reaper is still releasing it (or, on 6.13 and
        // 6.14, for good); before 6.13 there is no such request at all.
        exit.state = errno == ESRCH || errno == 0 ? child_exit::settling : child_exit::unknown;
    }
    errno = saved_errno;
    return exit;
}

void kill_child(int pidfd, pid_t pid) {
    const int saved_errno = errno;
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS &&
        kills_by_pid_only()) {
        // The pid names the child for as long as it has not been reaped, and
        // it has not even exited while its pidfd is not readable. Only a reap
        // elsewhere (SIGCHLD ignored, a thread reaping every child) in the
        // moment between the two calls could hand the pid on first.
        pollfd exited{pidfd, POLLIN, 0};
        if (::poll(&exited, 1, 0) == 0) ::kill(pid, SIGKILL);
    }
    errno = saved_errno;
}

void reap_child(int pidfd) {
    const int saved_errno = errno;
    siginfo_t info{};
    while (::syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | __WALL, nullptr) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

}  // namespace daemon_helper::detail
