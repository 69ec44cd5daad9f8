// SPDX-License-Identifier: MIT
#include "child.h"

#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "pidfd_info.h"

namespace daemon_helper::detail {
namespace {

// What the kernel's rt_sigaction and rt_sigprocmask take: raw system calls,
// because the C library's wrappers refuse its own internal signals and a
// sanitizer's interceptors must not run in the child.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
using kernel_sigset = std::uint64_t;
constexpr int kernel_signals = 64;

struct child_arguments {
    const char* program;
    char* const* argv;
    char* const* envp;
    int streams[3];
    int error;  // written by the child when it cannot exec
};

// Runs in the child, on a stack of its own, in the parent's memory (the
// parent waits, as with vfork, until it has exec'd or exited): system calls
// only. Every signal is blocked on entry, so no handler of the parent can run
// here before the dispositions are reset.
__attribute__((no_sanitize("address", "undefined"))) int start_in_child(void* raw) {
    auto* arguments = static_cast<child_arguments*>(raw);
    const kernel_sigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int signal_number = 1; signal_number <= kernel_signals; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, sizeof(kernel_sigset));
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (::syscall(SYS_dup3, arguments->streams[fd], fd, 0) < 0) {
            arguments->error = errno;
            ::_exit(127);
        }
    }
    if (::syscall(SYS_close_range, 3, UINT_MAX, 0) < 0) {
        arguments->error = errno;
        ::_exit(127);
    }
    const kernel_sigset no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    ::syscall(SYS_execve, arguments->program, arguments->argv, arguments->envp);
    arguments->error = errno;
    ::_exit(127);
}

std::vector<char*> null_terminated(const std::string* first, const std::vector<std::string>& rest) {
    std::vector<char*> pointers;
    pointers.reserve(rest.size() + 2);
    if (first != nullptr) pointers.push_back(const_cast<char*>(first->c_str()));
    for (const std::string& item : rest) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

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

// The child's stack: only exec's few frames run on it.
constexpr std::size_t child_stack_size = std::size_t{32} * 1024;

}  // namespace

void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

spawned_child spawn_child(const helper_command& command, int input_fd, int output_fd, int diagnostics_fd) {
    const std::vector<char*> argv = null_terminated(&command.program, command.arguments);
    const std::vector<char*> envp = null_terminated(nullptr, command.environment);
    child_arguments arguments{
        command.program.c_str(), argv.data(), envp.data(), {input_fd, output_fd, diagnostics_fd}, 0};
    const int saved_errno = errno;
    void* stack = ::mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) return spawned_child{-1, -1, errno};

    const kernel_sigset all_signals = ~kernel_sigset{0};
    kernel_sigset previous_mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, &previous_mask, sizeof previous_mask);
    int pidfd = -1;
    // The pidfd comes with the child itself: even a child that exits and is
    // reaped at once (SIGCHLD ignored) cannot be mistaken for another process.
    const pid_t pid = ::clone(start_in_child, static_cast<char*>(stack) + child_stack_size,
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &arguments, &pidfd);
    const int clone_errno = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_mask, nullptr, sizeof previous_mask);
    ::munmap(stack, child_stack_size);
    errno = saved_errno;

    if (pid < 0) return spawned_child{-1, -1, clone_errno};
    if (arguments.error != 0) {  // the child exited with 127 without exec'ing
        reap_child(pidfd);
        close_descriptor(pidfd);
        return spawned_child{-1, -1, arguments.error};
    }
    return spawned_child{pidfd, pid, 0};
}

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
    const bool reaped_elsewhere = errno == ECHILD;
    errno = saved_errno;
    if (!reaped_elsewhere) return exit;  // EINTR and the like: ask again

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

void kill_child(int pidfd) {
    const int saved_errno = errno;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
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
