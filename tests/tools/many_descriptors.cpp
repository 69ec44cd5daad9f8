// SPDX-License-Identifier: MIT
// A daemon holding 10,000 descriptors that asks the helper for "version" a
// few times through the client, for a test to watch from outside:
//
//   many-descriptors HELPER REQUESTS
//                    [untraceable|allowing-filter|killing-filter|replace-a-stream|caller-gone]
//
// With "untraceable" it first makes itself a process that its children may
// not trace: not dumpable, and without CAP_SYS_PTRACE where it runs as root.
// With "allowing-filter" it runs under a seccomp filter that allows every
// call, with "killing-filter" under one that kills the process at
// pidfd_getfd, as a service manager's does, with core dumps allowed (into
// a folder of its own, removed at the end): a child killed there must dump
// no core of the daemon's memory.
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
// one's descriptor table. Once a task of the child, in a table of its own,
// waits to open a pidfd (held up there by a tracer), the caller is killed
// and a new process of this one's takes its pid, in the same table: the
// very streams sit at the same numbers there. Exits 0 when the child gave
// up without running the helper, or ran it with its own streams (its answer
// in the caller's output pipe), 1 when it ended otherwise, 77 when the
// moment never came or no pid could be chosen (clone3's set_tid needs
// CAP_SYS_ADMIN).
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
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

bool enter_filter(bool killing) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, killing ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The first pipe end open for `access` alone from `from` on: for writing,
// the caller's copy of the child's output stream (a request given whole has
// no other); for reading, the request's end of it. By raw system calls,
// as the replacement below: the race with the client's own calls is the
// point, and ThreadSanitizer, which follows the C library's, would end the
// run for it.
int first_pipe_end(int from, int access) {
    for (int fd = from; fd < from + 64; ++fd) {
        struct stat status {};
        const long flags = syscall(SYS_fcntl, fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == access && syscall(SYS_fstat, fd, &status) == 0 &&
            S_ISFIFO(status.st_mode))
            return fd;
    }
    return -1;
}

// The threads of process `pid`, by the folders of /proc/PID/task: each
// one's folder, and its tid.
template <typename Visit>
void for_each_task(pid_t pid, Visit visit) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) return;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            visit(tasks + "/" + entry->d_name, static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    closedir(folder);
}

// The task of process `pid` that is in `call`, as its
// /proc/PID/task/TID/syscall names the call a stopped or blocked task is in
// (a thread of the child's own may make it); 0 for none.
pid_t task_in_call(pid_t pid, long call) {
    pid_t found = 0;
    for_each_task(pid, [&](const std::string& task, pid_t tid) {
        std::ifstream file(task + "/syscall");
        long number = -1;
        if (file >> number && number == call) found = tid;
    });
    return found;
}

// A child process of `parent` (of any of its threads) with a task in `call`,
// and that task; 0 for none. A traced caller waits in its start until the
// child has exec'd, so the child is found here rather than by its pid.
pid_t child_in_call(pid_t parent, long call, pid_t* task = nullptr) {
    pid_t found = 0;
    for_each_task(parent, [&](const std::string& thread, pid_t /*tid*/) {
        std::ifstream children(thread + "/children");
        for (pid_t child = 0; found == 0 && children >> child;) {
            const pid_t in_call = task_in_call(child, call);
            if (in_call != 0) {
                found = child;
                if (task != nullptr) *task = in_call;
            }
        }
    });
    return found;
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

bool holds_no_descriptor(pid_t pid, pid_t task) {
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/fd").c_str());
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
    int outcome = 0;  // 1: replaced; 77: no child waited; 2: could not replace
    std::thread watcher([&] {
        if (!comes([&] { return child_in_call(getpid(), SYS_pidfd_getfd) != 0; })) {
            outcome = 77;
            return;
        }
        const int stream = first_pipe_end(first_free, O_WRONLY);
        const int foreign = open("/dev/null", O_WRONLY | O_CLOEXEC);
        outcome = stream >= 0 && foreign >= 0 && syscall(SYS_dup2, foreign, stream) == stream ? 1 : 2;
        close(foreign);
    });
    daemon_helper::request_options options;
    options.timeout = 30s;
    daemon_helper::helper_request request(helper, daemon_helper::request_input({"version"}), options);
    watcher.join();
    const auto result = daemon_helper::run_to_end(request);
    if (outcome == 77) std::printf("no child waited in pidfd_getfd\n");
    if (outcome != 1) return outcome;
    if (result.ending == daemon_helper::helper_ending::not_started && result.error == EBADF) return 0;
    std::printf("ending %d, error %d (%s), exit status %d, output '%s'\n", static_cast<int>(result.ending),
                result.error, std::strerror(result.error), result.exit_status, result.output.c_str());
    return 1;
}

int caller_gone(const daemon_helper::helper_command& helper, int first_free) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    const pid_t caller = process_in_this_table();
    if (caller < 0) return 2;
    if (caller == 0) {
        daemon_helper::request_options options;
        options.timeout = 30s;
        // Never destroyed: the caller is killed before its helper ends.
        new daemon_helper::helper_request(helper, daemon_helper::request_input({"version"}), options);
        for (;;) pause();
    }
    pid_t child = 0;
    if (!comes([&] {
            pid_t task = 0;
            child = child_in_call(caller, SYS_pidfd_open, &task);
            return child != 0 && holds_no_descriptor(child, task);
        })) {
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
    // Or it ran the helper with its very streams, taken from its own
    // process: the answer is in the dead caller's output pipe, in this table
    // (the pipe's number is not known: this process's own look at /proc may
    // have taken numbers between the caller's).
    std::string answer;
    for (int fd = first_free; fd < first_free + 64 && answer.empty(); ++fd) {
        struct stat stream {};
        int holds = 0;
        const long flags = syscall(SYS_fcntl, fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || syscall(SYS_fstat, fd, &stream) != 0 ||
            !S_ISFIFO(stream.st_mode) || ioctl(fd, FIONREAD, &holds) != 0 || holds <= 0)
            continue;
        answer.resize(static_cast<size_t>(holds));
        if (read(fd, answer.data(), answer.size()) != holds) answer.clear();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer == "1") return 0;
    std::printf("the child ended with status %#x, the answer '%s'\n", status, answer.c_str());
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
    const bool killing = std::strcmp(mode, "killing-filter") == 0;
    char folder[] = "/tmp/many-descriptors-XXXXXX";
    if (killing) {
        const rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &cores) != 0 || mkdtemp(folder) == nullptr || chdir(folder) != 0) return 2;
    }
    if (std::strstr(mode, "-filter") != nullptr && !enter_filter(killing)) return 2;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    if (std::strcmp(mode, "replace-a-stream") == 0) return replace_a_stream(helper, first_free);
    if (std::strcmp(mode, "caller-gone") == 0) return caller_gone(helper, first_free);
    bool right = true;
    for (long i = 0; i < requests && right; ++i) {
        const auto result = daemon_helper::run_request(helper, {"version"}, std::chrono::seconds(20));
        right = result.ending == daemon_helper::helper_ending::exited && result.output == "1";
    }
    if (killing) {
        unlink("core");
        right = rmdir(folder) == 0 && right;  // fails where anything else was dumped
    }
    return right ? 0 : 1;
}
