// SPDX-License-Identifier: MIT
// A daemon holding 10,000 descriptors that asks the helper for "version" a
// few times through the client, for a test to watch from outside:
//
//   many-descriptors HELPER REQUESTS [untraceable|replace-a-stream|caller-gone]
//
// With "untraceable" it first makes itself a process that its children may
// not trace: not dumpable, and without CAP_SYS_PTRACE where it runs as root.
// Exits 0 when every answer was right, 1 otherwise, 2 when it could not set
// itself up.
//
// With "replace-a-stream" it makes one request, and once the child waits to
// take a stream from it by pidfd_getfd (held up there by a tracer such as
// strace's delay_enter), puts /dev/null on the number of the child's output
// stream, as another thread of a daemon may at any moment. Exits 0 when the
// request ended not_started with EBADF, 1 when it ended otherwise (the
// helper ran with a file that was not its stream), 77 when no child waited
// in pidfd_getfd.
//
// With "caller-gone" the request is made by a process that shares this
// one's descriptor table. Once the child, in a table of its own, waits to
// open a pidfd of that caller (held up there by a tracer), the caller is
// killed and a new process of this one's takes its pid, in the same table:
// the very streams sit at the same numbers there. Exits 0 when the child
// gave up without running the helper, 1 when it ran it with files taken
// from a process that was not its caller, 77 when the moment never came or
// no pid could be chosen (clone3's set_tid needs CAP_SYS_ADMIN).
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "daemon_helper/client.h"

namespace {

using namespace std::chrono_literals;

// The lowest number above them all.
int hold_ten_thousand_descriptors() {
    const rlimit limit{10200, 10200};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    int highest = -1;
    for (int i = 0; i < 10000; ++i) {
        if ((highest = dup(STDIN_FILENO)) < 0) return -1;
    }
    return highest + 1;
}

bool give_up_tracing() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    if (syscall(SYS_capget, &header, capabilities) != 0) return false;
    for (auto& set : {&__user_cap_data_struct::effective, &__user_cap_data_struct::permitted})
        capabilities[CAP_SYS_PTRACE / 32].*set &= ~(1U << (CAP_SYS_PTRACE % 32));
    return syscall(SYS_capset, &header, capabilities) == 0 && prctl(PR_SET_DUMPABLE, 0) == 0;
}

// The first pipe end open for writing alone from `from` on: the caller's
// copy of the child's output stream (a request given whole has no other).
int first_write_end(int from) {
    for (int fd = from; fd < from + 64; ++fd) {
        struct stat status {};
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && fstat(fd, &status) == 0 &&
            S_ISFIFO(status.st_mode))
            return fd;
    }
    return -1;
}

// /proc/PID/syscall names the call a stopped or blocked process is in.
bool in_call(pid_t pid, long call) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return file >> number && number == call;
}

// Waits up to 10 s for `ready`.
template <typename Condition>
bool comes(Condition ready) {
    for (const auto until = daemon_helper::clock::now() + 10s; daemon_helper::clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
        if (ready()) return true;
    }
    return false;
}

bool holds_no_descriptor(pid_t pid) {
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) return false;
    int count = 0;
    while (const dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
    return count == 0;
}

// A process in this one's descriptor table, as fork makes one otherwise,
// with `pid` where that is not 0; -1 where it is refused.
pid_t process_in_this_table(pid_t pid = 0) {
    clone_args args{};
    args.flags = CLONE_FILES;
    args.exit_signal = SIGCHLD;
    if (pid != 0) {
        args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
        args.set_tid_size = 1;
    }
    return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

int replace_a_stream(const daemon_helper::helper_command& helper, int first_free) {
    daemon_helper::request_options options;
    options.timeout = 30s;
    daemon_helper::helper_request request(helper, daemon_helper::request_input({"version"}), options);
    const int stream = first_write_end(first_free);
    if (stream < 0 || !comes([&] { return in_call(request.pid(), SYS_pidfd_getfd); })) {
        std::printf("no child waited in pidfd_getfd\n");
        return 77;
    }
    const int foreign = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (foreign < 0 || dup2(foreign, stream) != stream) return 2;
    close(foreign);
    const auto result = daemon_helper::run_to_end(request);
    if (result.ending == daemon_helper::helper_ending::not_started && result.error == EBADF) return 0;
    std::printf("ending %d, error %d (%s), exit status %d, output '%s'\n", static_cast<int>(result.ending),
                result.error, std::strerror(result.error), result.exit_status, result.output.c_str());
    return 1;
}

int caller_gone(const daemon_helper::helper_command& helper) {
    int report[2];
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(report, O_CLOEXEC) != 0) return 2;
    const pid_t caller = process_in_this_table();
    if (caller < 0) return 2;
    if (caller == 0) {
        daemon_helper::request_options options;
        options.timeout = 30s;
        // Never destroyed: the caller is killed before its helper ends.
        const auto* request =
            new daemon_helper::helper_request(helper, daemon_helper::request_input({"version"}), options);
        const pid_t child = request->pid();
        (void)!write(report[1], &child, sizeof child);
        for (;;) pause();
    }
    pid_t child = -1;
    if (read(report[0], &child, sizeof child) != sizeof child || child <= 0) return 2;
    if (!comes([&] { return in_call(child, SYS_pidfd_open) && holds_no_descriptor(child); })) {
        std::printf("the child never waited in pidfd_open with a table of its own\n");
        kill(caller, SIGKILL);
        return 77;
    }
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    const pid_t impostor = process_in_this_table(caller);
    if (impostor == 0) {
        for (;;) pause();
    }
    if (impostor < 0) {
        std::printf("clone3 with set_tid refused: %s\n", std::strerror(errno));
        kill(child, SIGKILL);
        return 77;
    }
    int status = 0;
    waitpid(child, &status, 0);  // this process's now, as the subreaper
    kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return 0;
    std::printf("the child ended with status %#x: it ran the helper\n", status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const long requests = std::strtol(argv[2], nullptr, 10);
    const int first_free = hold_ten_thousand_descriptors();
    if (first_free < 0) return 2;
    const char* mode = argc > 3 ? argv[3] : "";
    if (std::strcmp(mode, "untraceable") == 0 && !give_up_tracing()) return 2;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    if (std::strcmp(mode, "replace-a-stream") == 0) return replace_a_stream(helper, first_free);
    if (std::strcmp(mode, "caller-gone") == 0) return caller_gone(helper);
    for (long i = 0; i < requests; ++i) {
        const auto result = daemon_helper::run_request(helper, {"version"}, std::chrono::seconds(20));
        if (result.ending != daemon_helper::helper_ending::exited || result.output != "1") return 1;
    }
    return 0;
}
