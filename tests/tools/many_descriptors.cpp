// SPDX-License-Identifier: MIT
// A daemon holding 10,000 descriptors that asks the helper for "version" a
// few times through the client, for a test to watch from outside:
//
//   many-descriptors HELPER REQUESTS
//                    [untraceable|allowing-filter|killing-filter|receive-killing-filter|
//                     replace-a-stream|replace-a-sent-stream|
//                     replace-a-stream-by-its-inode-number|another-sends-first|
//                     another-sends-five-first|flooded-by-another-user|caller-gone]
//
// With "untraceable" it first makes itself a process that its children may
// not trace: not dumpable, and without CAP_SYS_PTRACE where it runs as root.
// With "allowing-filter" it runs under a seccomp filter that allows every
// call, with "killing-filter" under one that kills the process at
// pidfd_getfd, as a service manager's does, with "receive-killing-filter"
// under one that kills it at recvmsg; both with core dumps allowed (into a
// folder of its own, removed at the end): a child killed there must dump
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
// in pidfd_getfd. "replace-a-sent-stream" is the same under a filter that
// allows every call, where the child sends the streams to a thread of its
// own: the replacing comes while the child waits to send them by sendmsg.
// "replace-a-stream-by-its-inode-number" is "replace-a-stream" with, in
// place of /dev/null, a file of the stream's own inode number on a file
// system of its own (see same_inode_elsewhere()), which only the device
// tells apart; it takes root, a loop device and e2fsprogs (77 without).
//
// With "another-sends-first", under a filter that allows every call, once
// the child waits to send its streams, another process sends the child's
// thread files of its own first: see another_sends_first();
// "another-sends-five-first" sends five, more than a child ever sends.
//
// With "flooded-by-another-user", under a filter that allows every call,
// it makes REQUESTS requests (every other one with a deadline of 500 ms)
// while a process of uid 65534 floods every abstract socket name: see
// flooded().
//
// With "caller-gone" the request is made by a process that shares this
// one's descriptor table. Once a task of the child, in a table of its own,
// waits to open a pidfd (held up there by a tracer), the caller is killed
// and a new process of this one's takes its pid, in the same table: the
// very streams sit at the same numbers there. Exits 0 when the child ended
// with its caller (its death signal, SIGKILL), 1 when it ended otherwise
// (it gave up on its own, or ran the helper), 77 when the
// moment never came or no pid could be chosen (clone3's set_tid needs
// CAP_SYS_ADMIN).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A filter that kills the process at `killed` (-1: none).
bool enter_filter(long killed) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(killed), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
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

// Runs `argv` to its end, its output and errors dropped; true where it
// exited with 0.
bool succeeds(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const bool spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file numbered `inode` on a file system of its own, read-only: a sparse
// ext4 image in `folder` with one group of 32768 inodes for every 128 MiB
// (its groups' tables left unwritten), whose inode `inode` debugfs marks in
// use and names "f", mounted by a loop device in this process's own mount
// namespace (see missing_for_a_file_system()). -1 where any step fails.
int same_inode_elsewhere(const std::string& folder, unsigned long long inode) {
    const std::string image = folder + "/image", requests = folder + "/requests",
                      mounted = folder + "/mounted";
    const int file = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool sized = file >= 0 && ftruncate(file, static_cast<off_t>((inode / 32768 + 1) << 27)) == 0;
    if (file >= 0) close(file);
    const std::string n = "<" + std::to_string(inode) + ">";
    std::ofstream(requests) << "seti " << n << "\nsif " << n << " mode 0100644\nsif " << n
                            << " links_count 1\nlink " << n << " /f\n";
    if (!sized ||
        !succeeds({"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-O", "^has_journal,^resize_inode", "-b",
                   "4096", "-i", "4096", "-E", "lazy_itable_init=1,nodiscard", image.c_str()}) ||
        !succeeds({"/usr/sbin/debugfs", "-w", "-f", requests.c_str(), image.c_str()}) ||
        mkdir(mounted.c_str(), 0700) != 0 ||
        !succeeds({"/usr/bin/mount", "-o", "loop,ro", image.c_str(), mounted.c_str()}))
        return -1;
    return open((mounted + "/f").c_str(), O_RDONLY | O_CLOEXEC);
}

// What this process lacks to make and mount a file system of its own, in a
// mount namespace of its own that it enters here (before any thread of its
// own starts); nullptr for nothing.
const char* missing_for_a_file_system() {
    if (geteuid() != 0) return "root";
    if (access("/dev/loop-control", W_OK) != 0) return "a loop device";
    if (access("/usr/sbin/mke2fs", X_OK) != 0 || access("/usr/sbin/debugfs", X_OK) != 0) return "e2fsprogs";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "a mount namespace of its own";
    return nullptr;
}

// The file to put at the number of `stream`: /dev/null, or (with a
// `folder`) a file of the stream's inode number on another file system, as
// fstat shows it; -1 where none could be made.
int replacement(int stream, const char* folder) {
    if (folder == nullptr) return open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct stat original {};
    struct stat replaced {};
    if (syscall(SYS_fstat, stream, &original) != 0) return -1;
    const int foreign = same_inode_elsewhere(folder, original.st_ino);
    if (foreign >= 0 && syscall(SYS_fstat, foreign, &replaced) == 0 && replaced.st_ino == original.st_ino &&
        replaced.st_dev != original.st_dev)
        return foreign;
    std::printf("no file of inode %llu on another file system\n",
                static_cast<unsigned long long>(original.st_ino));
    if (foreign >= 0) close(foreign);
    return -1;
}

// `folder`: where a file of the stream's inode number is made (nullptr:
// the stream is replaced by /dev/null).
int replace_a_stream(const daemon_helper::helper_command& helper, int first_free, long held_up_in,
                     const char* folder = nullptr) {
    int outcome = 0;  // 1: replaced; 77: no child waited; 2: could not replace
    std::thread watcher([&] {
        if (!comes([&] { return child_in_call(getpid(), held_up_in) != 0; })) {
            outcome = 77;
            return;
        }
        const int stream = first_pipe_end(first_free, O_WRONLY);
        const int foreign = stream >= 0 ? replacement(stream, folder) : -1;
        // dup3, which every architecture has (arm64 has no dup2).
        outcome = foreign >= 0 && syscall(SYS_dup3, foreign, stream, 0) == stream ? 1 : 2;
        if (foreign >= 0) close(foreign);
    });
    daemon_helper::request_options options;
    options.timeout = 30s;
    daemon_helper::helper_request request(helper, daemon_helper::request_input({"version"}), options);
    watcher.join();
    const auto result = daemon_helper::run_to_end(request);
    if (outcome == 77) std::printf("no child waited in system call %ld\n", held_up_in);
    if (outcome != 1) return outcome;
    if (result.ending == daemon_helper::helper_ending::not_started && result.error == EBADF) return 0;
    std::printf("ending %d, error %d (%s), exit status %d, output '%s'\n", static_cast<int>(result.ending),
                result.error, std::strerror(result.error), result.exit_status, result.output.c_str());
    return 1;
}

// The name of the socket that `task` of process `pid` holds as descriptor
// 0, as /proc/net/unix gives it ("@" for an abstract one); "" for none.
std::string socket_name(pid_t pid, pid_t task) {
    char link[64] = "";
    const std::string fd0 = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/fd/0";
    if (readlink(fd0.c_str(), link, sizeof link - 1) <= 0) return "";
    constexpr std::string_view socket_link = "socket:[";
    if (std::string_view(link).substr(0, socket_link.size()) != socket_link) return "";
    const unsigned long inode = std::strtoul(link + socket_link.size(), nullptr, 10);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, path;
        unsigned long listed = 0;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> listed >> path &&
            listed == inode)
            return path;
    }
    return "";
}

// Sends `count` (at most 8) descriptors of /dev/null to the abstract socket
// `name` ("@...") from a process of its own: not the child's, whatever its
// rights.
bool send_from_another_process(const std::string& name, int count) {
    const pid_t sender = fork();
    if (sender == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        const int null = open("/dev/null", O_WRONLY);
        int fds[8];
        for (int& fd : fds) fd = null;
        const std::size_t size = static_cast<std::size_t>(count) * sizeof(int);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        char byte = 0;
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(size);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_len = CMSG_LEN(size);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        std::memcpy(CMSG_DATA(rights), fds, size);
        // sendmmsg: a tracer that holds the child up in sendmsg holds up this
        // process's sendmsg too.
        mmsghdr one{message, 0};
        const int socket_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        _exit(socket_fd >= 0 && sendmmsg(socket_fd, &one, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    return sender > 0 && waitpid(sender, &status, 0) == sender && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Once the child waits to send its streams (held up in sendmsg by a tracer),
// another process sends its thread `count` files of its own first. The
// kernel refuses them (the thread's socket takes the child's alone), or the
// thread takes none of them: the request answers, its streams sent or its
// table copied. Nor may that turn the way off, whatever the message's size:
// the next request's child sends its streams again. Exits 0 when both
// answered and the second child sent, 1 when either ended otherwise or the
// second copied, 77 when no child waited in sendmsg.
int another_sends_first(const daemon_helper::helper_command& helper, int count) {
    int outcome = 0;  // 1: tried to send; 77: no child waited
    std::thread watcher([&] {
        pid_t child = 0;
        std::string name;
        if (!comes([&] {
                child = child_in_call(getpid(), SYS_sendmsg);
                if (child == 0) return false;
                for_each_task(child, [&](const std::string& /*folder*/, pid_t thread) {
                    if (thread != child && name.empty()) name = socket_name(child, thread);
                });
                return name.size() > 1 && name[0] == '@';
            })) {
            outcome = 77;
            return;
        }
        const bool taken = send_from_another_process(name, count);
        std::printf("another process's %d files %s\n", count, taken ? "sent" : "refused");
        outcome = 1;
    });
    daemon_helper::request_options options;
    options.timeout = 30s;
    daemon_helper::helper_request request(helper, daemon_helper::request_input({"version"}), options);
    watcher.join();
    const auto result = daemon_helper::run_to_end(request);
    if (outcome == 77) std::printf("no child waited in sendmsg\n");
    if (outcome != 1) return outcome;
    if (result.ending != daemon_helper::helper_ending::exited || result.output != "1") {
        std::printf("ending %d, error %d (%s), exit status %d, output '%s'\n",
                    static_cast<int>(result.ending), result.error, std::strerror(result.error),
                    result.exit_status, result.output.c_str());
        return 1;
    }
    bool sent_again = false;
    std::thread second_watcher(
        [&] { sent_again = comes([] { return child_in_call(getpid(), SYS_sendmsg) != 0; }); });
    const auto second = daemon_helper::run_request(helper, {"version"}, 30s);
    second_watcher.join();
    if (second.ending == daemon_helper::helper_ending::exited && second.output == "1" && sent_again) return 0;
    std::printf("the next request: ending %d, output '%s', %s\n", static_cast<int>(second.ending),
                second.output.c_str(), sent_again ? "sent its streams" : "copied the table");
    return 1;
}

// Every abstract socket name of the network namespace, "@..." as
// /proc/net/unix lists it.
std::vector<std::string> abstract_names() {
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path &&
            path.size() > 1 && path[0] == '@')
            names.push_back(path);
    }
    return names;
}

// A process of uid and gid 65534 that sends 64 non-blocking datagrams to
// every abstract name it sees, over and over, until killed: what any local
// user may do to the handoff.
pid_t flood_as_nobody() {
    const pid_t flooder = fork();
    if (flooder != 0) return flooder;
    const pid_t daemon = getppid();
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
        _exit(2);
    // After the change of ids, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != daemon) _exit(2);
    const int socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    for (;;) {
        for (const std::string& name : abstract_names()) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data() + 1,
                        std::min(name.size() - 1, sizeof address.sun_path - 1));
            const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
            for (int i = 0; i < 64; ++i)
                sendto(socket_fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), size);
        }
    }
}

// Requests with and without deadlines while a process of another user
// floods every abstract socket it sees. Exits 0 when every request answered
// before its deadline and no process is left: as a subreaper, this process
// is handed whatever of its children's outlives them. 1 otherwise.
int flooded(const daemon_helper::helper_command& helper, long requests) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    pid_t flooders[4];
    for (pid_t& flooder : flooders) {
        if ((flooder = flood_as_nobody()) < 0) return 2;
    }
    std::this_thread::sleep_for(20ms);
    long wrong = 0;
    for (long i = 0; i < requests; ++i) {
        daemon_helper::request_options options;
        options.timeout = i % 2 == 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds(500);
        daemon_helper::helper_request request(helper, daemon_helper::request_input({"version"}), options);
        const auto result = daemon_helper::run_to_end(request);
        if (result.ending != daemon_helper::helper_ending::exited || result.output != "1") {
            std::printf("request %ld: ending %d, error %d\n", i, static_cast<int>(result.ending),
                        result.error);
            wrong++;
        }
    }
    for (const pid_t flooder : flooders) {
        int status = 0;
        if (waitpid(flooder, &status, WNOHANG) != 0) {
            std::printf("a flooder ended early, status %#x\n", status);
            wrong++;
        }
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
    }
    std::this_thread::sleep_for(100ms);
    // Any child at all, running or not, outlived its request.
    const bool left = waitpid(-1, nullptr, WNOHANG) != -1;
    if (left) std::printf("a process was left\n");
    return wrong == 0 && !left ? 0 : 1;
}

int caller_gone(const daemon_helper::helper_command& helper) {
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
    // It ends with its caller, by the death signal that holds it until its
    // exec: it neither gives up on its own nor runs the helper.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return 0;
    std::printf("the child outlived its caller: it ended with status %#x\n", status);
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
    const long killed = std::strcmp(mode, "killing-filter") == 0           ? SYS_pidfd_getfd
                        : std::strcmp(mode, "receive-killing-filter") == 0 ? SYS_recvmsg
                                                                           : -1;
    const bool killing = killed >= 0;
    char folder[] = "/tmp/many-descriptors-XXXXXX";
    if (killing) {
        const rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &cores) != 0 || mkdtemp(folder) == nullptr || chdir(folder) != 0) return 2;
    }
    const bool sent = std::strcmp(mode, "replace-a-sent-stream") == 0;
    const bool elsewhere = std::strcmp(mode, "replace-a-stream-by-its-inode-number") == 0;
    if (elsewhere) {
        const char* missing = missing_for_a_file_system();
        if (missing != nullptr) {
            std::printf("a file system of its own takes %s\n", missing);
            return 77;
        }
        if (mkdtemp(folder) == nullptr) return 2;
    }
    const bool another_sends = std::strcmp(mode, "another-sends-first") == 0;
    const bool another_sends_five = std::strcmp(mode, "another-sends-five-first") == 0;
    const bool flood = std::strcmp(mode, "flooded-by-another-user") == 0;
    if ((sent || another_sends || another_sends_five || flood || std::strstr(mode, "-filter") != nullptr) &&
        !enter_filter(killed))
        return 2;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    if (std::strcmp(mode, "replace-a-stream") == 0)
        return replace_a_stream(helper, first_free, SYS_pidfd_getfd);
    if (sent) return replace_a_stream(helper, first_free, SYS_sendmsg);
    if (elsewhere) {
        const int outcome = replace_a_stream(helper, first_free, SYS_pidfd_getfd, folder);
        const std::string mounted = std::string(folder) + "/mounted";
        umount2(mounted.c_str(), MNT_DETACH);
        rmdir(mounted.c_str());
        unlink((std::string(folder) + "/image").c_str());
        unlink((std::string(folder) + "/requests").c_str());
        rmdir(folder);
        return outcome;
    }
    if (another_sends || another_sends_five) return another_sends_first(helper, another_sends ? 3 : 5);
    if (flood) return flooded(helper, requests);
    if (std::strcmp(mode, "caller-gone") == 0) return caller_gone(helper);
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
