// SPDX-License-Identifier: MIT
// The client in the conditions that real daemons create: SIGCHLD ignored or
// SA_NOCLDWAIT, handlers and threads that reap every child, a reaper that
// takes the helper itself and a pid handed on to another process, and
// workers forked while requests run. Each condition is set up in a fresh
// child process, so that no disposition leaks into the next case; there the
// same requests must end exactly as they would in a quiet process.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_helper/client.h"
#include "pidfd_info.h"
#include "support/harness.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using daemon_helper::clock;
using daemon_helper::helper_command;
using daemon_helper::helper_ending;
using daemon_helper::helper_result;

helper_command shell(const char* script) { return helper_command{"/bin/sh", {"-c", script}, {}}; }

// Runs `body` in a fresh child process and returns what it reported as
// wrong, one line a fault; empty when all was right.
std::string in_fresh_process(const std::function<void(std::ostream& faults)>& body) {
    int report[2];
    if (pipe(report) != 0) return "pipe() failed";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::ostringstream faults;
        body(faults);
        const std::string text = faults.str();
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "the test process died\n";
    return text;
}

// Linux 6.15 and later keep an exit status behind the pidfd after the reap.
bool kernel_keeps_exit_status() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    waitpid(child, nullptr, 0);
    daemon_helper::detail::pidfd_info info{};
    info.mask = daemon_helper::detail::pidfd_info_exit;
    const bool kept = ioctl(pidfd, daemon_helper::detail::pidfd_get_info, &info) == 0 &&
                      (info.mask & daemon_helper::detail::pidfd_info_exit) != 0;
    close(pidfd);
    return kept;
}

void expect_ending(std::ostream& faults, const char* what, const helper_result& got, helper_ending ending,
                   int status_or_signal, const std::string& output) {
    // Before 6.15 a discarded status is said to be unknown, promptly.
    static const bool exact = kernel_keeps_exit_status();
    if (!exact && got.ending == helper_ending::exit_status_unknown && got.output == output) return;
    const int value = ending == helper_ending::exited ? got.exit_status : got.signal;
    if (got.ending != ending || value != status_or_signal || got.output != output) {
        faults << what << ": ending " << int(got.ending) << " status " << got.exit_status << " signal "
               << got.signal << " output '" << got.output << "'; wanted ending " << int(ending) << ", "
               << status_or_signal << ", '" << output << "'\n";
    }
}

// What the child gets, under every condition: the three standard streams
// alone (ls opens one descriptor of its own for the folder), and not one of
// the 64 signals blocked or ignored.
void expect_a_clean_child(std::ostream& faults) {
    const auto fds = daemon_helper::run_request(helper_command{"/bin/ls", {"/proc/self/fd"}, {}}, {}, 20s);
    if (fds.output != "0\n1\n2\n3\n") faults << "the child's descriptors: '" << fds.output << "'\n";
    const auto status = daemon_helper::run_request(
        helper_command{"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}}, {}, 20s);
    if (status.output != "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
        faults << "the child's signals: '" << status.output << "'\n";
}

// The same requests under every condition: an answer, an exit status, a
// signal, each exact and prompt (a client that waited for a status the
// kernel had discarded would reach the 20 s deadline instead).
void run_the_requests(std::ostream& faults) {
    const auto deadline = 20s;
    const auto started = clock::now();
    for (int round = 0; round < 5; ++round) {
        expect_ending(faults, "version",
                      daemon_helper::run_request(test_support::helper_command(), {"version"}, deadline),
                      helper_ending::exited, 0, "1");
        expect_ending(faults, "exit 7", daemon_helper::run_request(shell("printf x; exit 7"), {}, deadline),
                      helper_ending::exited, 7, "x");
        expect_ending(faults, "SIGTERM", daemon_helper::run_request(shell("kill -TERM $$"), {}, deadline),
                      helper_ending::killed_by_signal, SIGTERM, "");
    }
    if (clock::now() - started > 10s * test_support::time_scale())
        faults << "the requests took " << (clock::now() - started) / 1s << " s\n";
}

void reap_every_child(int /*signal_number*/) {
    const int saved_errno = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

void set_sigchld(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigaction(SIGCHLD, &action, nullptr);
}

// A child of the daemon's own that lives until the case ends, so that its
// reapers have something to wait for (and block rather than spin).
pid_t own_child() {
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

struct daemon_condition {
    const char* name;
    std::function<void(std::ostream&)> run;
};

void PrintTo(const daemon_condition& c, std::ostream* os) { *os << c.name; }

class under_daemon_condition : public ::testing::TestWithParam<daemon_condition> {};

TEST_P(under_daemon_condition, requests_end_exactly_and_at_once) {
    const std::string faults = in_fresh_process(GetParam().run);
    if (faults.rfind("skip: ", 0) == 0) GTEST_SKIP() << faults;
    EXPECT_EQ(faults, "");
}

// A thread that reaps whatever it can, as some daemons' supervisors do;
// with `every_kind` it uses __WALL and so takes the helper too, whose status
// must then come from its pidfd.
void with_reaper_thread(std::ostream& faults, bool every_kind) {
    const pid_t mine = own_child();
    std::atomic<bool> stop{false};
    std::thread reaper([&] {
        while (!stop) {
            siginfo_t info{};
            waitid(P_ALL, 0, &info, WEXITED | (every_kind ? __WALL | WNOHANG : 0));
            if (every_kind) std::this_thread::sleep_for(100us);
        }
    });
    run_the_requests(faults);
    stop = true;
    kill(mine, SIGKILL);  // wakes a reaper blocked in waitid
    reaper.join();
}

// Handlers without SA_RESTART for SIGUSR1 and five real-time signals, sent
// to the process as fast as a thread can while requests start.
void with_signal_storm(std::ostream& faults) {
    static std::atomic<int> delivered{0};
    const int storm[] = {SIGUSR1, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2, SIGRTMIN + 3, SIGRTMIN + 4};
    for (int number : storm) {
        struct sigaction action {};
        action.sa_handler = [](int) { delivered++; };
        sigaction(number, &action, nullptr);
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (unsigned i = 0; !stop; ++i) {
            kill(getpid(), storm[i % std::size(storm)]);
            if (i % 16 == 0) std::this_thread::sleep_for(20us);
        }
    });
    run_the_requests(faults);
    expect_a_clean_child(faults);
    stop = true;
    sender.join();
    if (delivered < 100) faults << "only " << delivered << " signals were delivered\n";
}

// A daemon holding thousands of connections: 10,000 descriptors, none
// close-on-exec, must reach no child.
void hold_ten_thousand_descriptors(std::ostream& faults) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A hard limit below it (the kernel's own default for init is 4,096)
    // is raised where the daemon may.
    const rlimit wanted{std::max<rlim_t>(limit.rlim_cur, 10200), std::max<rlim_t>(limit.rlim_max, 10200)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit = wanted;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 10200));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 10200) faults << "the descriptor limit is " << limit.rlim_cur << "\n";
    const int open_before = test_support::open_descriptors();
    for (int i = 0; i < 10000 && dup(STDIN_FILENO) >= 0; ++i) {
    }
    if (test_support::open_descriptors() - open_before < 10000)
        faults << "could not open 10,000 descriptors\n";
}

void with_ten_thousand_descriptors(std::ostream& faults) {
    hold_ten_thousand_descriptors(faults);
    run_the_requests(faults);
    expect_a_clean_child(faults);
}

// The same from a thread with a descriptor table of its own, while the
// process's main table holds other files at the numbers of its pipes: a
// child that took its streams from the process by number would get those.
void with_ten_thousand_descriptors_in_a_thread_of_its_own_table(std::ostream& faults) {
    hold_ten_thousand_descriptors(faults);
    std::atomic<int> step{0};
    std::thread own_table([&] {
        if (unshare(CLONE_FILES) != 0) faults << "unshare(CLONE_FILES) failed\n";
        step = 1;
        while (step != 2) std::this_thread::yield();
        run_the_requests(faults);
        expect_a_clean_child(faults);
    });
    while (step != 1) std::this_thread::yield();
    for (int i = 0; i < 64; ++i) open("/dev/null", O_RDONLY);  // where the thread's pipes go
    step = 2;
    own_table.join();
}

void give_up_ptrace_capability(std::ostream& faults) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    syscall(SYS_capget, &header, capabilities);
    capabilities[CAP_SYS_PTRACE / 32].effective &= ~(1U << (CAP_SYS_PTRACE % 32));
    capabilities[CAP_SYS_PTRACE / 32].permitted &= ~(1U << (CAP_SYS_PTRACE % 32));
    if (syscall(SYS_capset, &header, capabilities) != 0) faults << "could not give up CAP_SYS_PTRACE\n";
}

// The same from a process that may not be traced by its children: not
// dumpable, and without CAP_SYS_PTRACE where it runs as root.
void with_ten_thousand_descriptors_and_no_tracing(std::ostream& faults) {
    hold_ten_thousand_descriptors(faults);
    give_up_ptrace_capability(faults);
    if (prctl(PR_SET_DUMPABLE, 0) != 0) faults << "could not give up tracing\n";
    run_the_requests(faults);
    expect_a_clean_child(faults);
}

// Starts `count` "version" requests one after the other, all in flight at
// once, then takes each to its end: every one must answer.
void version_requests_in_flight(std::ostream& faults, int count) {
    std::vector<std::unique_ptr<daemon_helper::helper_request>> requests;
    requests.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        requests.push_back(
            std::make_unique<daemon_helper::helper_request>(test_support::helper_command(), "version\0"s));
    for (auto& request : requests) {
        const auto result = daemon_helper::run_to_end(*request);
        if (result.ending != helper_ending::exited || result.exit_status != 0 || result.output != "1")
            faults << "a request in flight: ending " << int(result.ending) << " error " << result.error
                   << " output '" << result.output << "'\n";
    }
}

// A daemon with 10,000 descriptors that makes itself non-dumpable, from
// another thread, at a moment of its own while starts run: a start that
// overlaps the change must still have its request run. Forty daemons, each
// changing at another moment.
void with_tracing_given_up_while_starts_run(std::ostream& faults) {
    hold_ten_thousand_descriptors(faults);
    give_up_ptrace_capability(faults);
    for (int run = 0; run < 40; ++run) {
        faults << in_fresh_process([run](std::ostream& out) {
            std::thread changer([run] {
                std::this_thread::sleep_for(std::chrono::microseconds(50 * run));
                prctl(PR_SET_DUMPABLE, 0);
            });
            version_requests_in_flight(out, 24);
            changer.join();
        });
    }
}

// A daemon with 10,000 descriptors whose main thread ends (the thread
// alone, as a raw exit does) while a worker starts requests: a start that
// overlaps the leader's end must still have its request run. Forty daemons,
// each ending at another moment.
void with_the_main_thread_exiting_while_a_worker_starts(std::ostream& faults) {
    hold_ten_thousand_descriptors(faults);
    for (int run = 0; run < 40; ++run) {
        int report[2];
        if (pipe(report) != 0) {
            faults << "pipe() failed\n";
            return;
        }
        const pid_t daemon = fork();
        if (daemon == 0) {
            close(report[0]);
            const int to = report[1];
            std::thread([to] {
                std::ostringstream worker_faults;
                version_requests_in_flight(worker_faults, 24);
                const std::string text = worker_faults.str();
                (void)!write(to, text.data(), text.size());
                _exit(0);
            }).detach();
            std::this_thread::sleep_for(std::chrono::microseconds(50 * run));
            syscall(SYS_exit, 0);  // this thread alone, unwinding nothing
        }
        close(report[1]);
        char buffer[4096];
        for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) faults.write(buffer, got);
        close(report[0]);
        int status = 0;
        waitpid(daemon, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) faults << "the daemon died\n";
    }
}

// The same after the daemon has given up root for another user, with all
// its ids alike (setuid, which also makes it non-dumpable) or with the real
// one differing from the effective and saved ones (dumpable again).
void with_ten_thousand_descriptors_as_another_user(std::ostream& faults, bool ids_differ) {
    if (ids_differ && test_support::helper_is_sanitized()) {
        faults << "skip: LeakSanitizer, in the helper, fails its exit where its ids differ\n";
        return;
    }
    hold_ten_thousand_descriptors(faults);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, ids_differ ? 65533 : 65534, ids_differ ? 65533 : 65534) != 0) {
        faults << "skip: cannot change ids here (not root)\n";
        return;
    }
    if (ids_differ) prctl(PR_SET_DUMPABLE, 1);
    run_the_requests(faults);
    expect_a_clean_child(faults);
}

// A seccomp filter such as an outer sandbox installs: `number` answers
// `error`, every other call runs; with `error` 0 the call kills the process,
// as a service manager's filter does by default.
void refuse_call(long number, int error) {
    const unsigned action =
        error == 0 ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ERRNO | static_cast<unsigned>(error);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(3);
}

// A seccomp filter that allows everything, as one whose list holds every
// call the client makes.
void allow_every_call() {
    sock_filter program[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog filter{1, program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(3);
}

// A filter that lets pidfd_getfd through but kills the process at a clone
// that makes a thread: a child's thread must never be tried there.
void with_ten_thousand_descriptors_and_threads_killed(std::ostream& faults) {
    hold_ten_thousand_descriptors(faults);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),  // the flags' low half
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_THREAD),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_THREAD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(3);
    run_the_requests(faults);
    expect_a_clean_child(faults);
}

// A client that could neither kill nor reap its helper says so at once,
// and runs nothing: no sleeper outlives its deadline, no zombie is left.
void expect_refused_at_the_start(std::ostream& faults, int error) {
    const int zombies_before = test_support::zombie_children();
    const auto started = clock::now();
    for (const helper_command& command : {test_support::helper_command(), shell("sleep 3")}) {
        const auto result = daemon_helper::run_request(command, {"version"}, 50ms);
        if (result.ending != helper_ending::not_started || result.error != error)
            faults << "ending " << int(result.ending) << " error " << result.error << "; wanted not_started, "
                   << error << "\n";
    }
    if (clock::now() - started > 2s)
        faults << "the refusals took " << (clock::now() - started) / 1ms << " ms\n";
    if (test_support::zombie_children() > zombies_before) faults << "a child was left unreaped\n";
}

// A kernel before pidfds, as Linux 4.18 (the host of many containers)
// answers: no pidfd_open, pidfd_send_signal, pidfd_getfd or clone3
// (ENOSYS), and waitid knows no P_PIDFD (EINVAL). Every start ends
// not_started with ENOSYS, not with the EINVAL of a caller's misuse.
void as_linux_4_18(std::ostream& faults) {
    constexpr unsigned no_call = SECCOMP_RET_ERRNO | ENOSYS;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),  // the id type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, P_PIDFD, 2, 1),
        BPF_STMT(BPF_RET | BPF_K, no_call),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(3);
    expect_refused_at_the_start(faults, ENOSYS);
}

// waitid refused: no request starts; one started before the filter ends
// (its status lost, its zombie left), and never spins.
void with_waitid_refused(std::ostream& faults) {
    daemon_helper::helper_request before(shell("sleep 0.2"), "");
    refuse_call(SYS_waitid, EACCES);
    const auto started = clock::now();
    while (!before.finished() && clock::now() - started < 2s) {
        pollfd ready{before.descriptor(), POLLIN, 0};
        poll(&ready, 1, 100);
        before.advance();
    }
    if (!before.finished()) {
        faults << "the request started before the filter never ended\n";
    } else if (before.take_result().ending != helper_ending::exit_status_unknown) {
        faults << "the request started before the filter: not exit_status_unknown\n";
    }
    expect_refused_at_the_start(faults, EACCES);
}

// An outer filter that hides the helper's status from the client as a
// reaper still releasing it would: waitid answers ECHILD (but for the
// start's own check on no pidfd), the pidfd's kept status ESRCH. The
// request takes the pidfd out of its set and asks again in a moment, then
// ends exit_status_unknown; a loop that sleeps until deadline() alone, as
// a daemon with a timer per request does, must be woken for that, not left
// until the deadline.
void with_the_status_still_settling(std::ostream& faults) {
    constexpr auto argument_1 = offsetof(seccomp_data, args) + sizeof(std::uint64_t);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_1),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, INT_MAX, 4, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ECHILD),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_1),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(daemon_helper::detail::pidfd_get_info), 1,
                 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ESRCH),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(3);

    daemon_helper::request_options options;
    options.timeout = 30s;
    daemon_helper::helper_request request(test_support::helper_command(), "version", options);
    const auto started = clock::now();
    const auto give_up = started + 10s;
    int wakeups = 0;
    for (; !request.finished() && clock::now() < give_up; ++wakeups) {
        const auto wake_up = std::min(request.deadline(), give_up);
        pollfd ready{request.descriptor(), POLLIN, 0};
        poll(&ready, 1,
             static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_up - clock::now()).count()));
        request.advance();
    }
    if (!request.finished() || clock::now() - started > 5s) {
        faults << "a loop on deadline() was left asleep while the status settled\n";
        return;
    }
    // One wakeup a moment (a millisecond) while it settles, not a spin.
    if (wakeups > 500) faults << "the loop woke " << wakeups << " times while the status settled\n";
    const auto result = request.take_result();
    if (result.ending != helper_ending::exit_status_unknown || result.output != "1")
        faults << "ending " << int(result.ending) << " output '" << result.output
               << "'; wanted exit_status_unknown with '1'\n";
}

// An outer filter that answers clone with CLONE_VM but without CLONE_VFORK
// EINVAL, as a kernel or an emulator without that start would: the client
// falls back to its start that waits for the exec, whose every request must
// end as the other's do, and where a program that cannot be exec'd ends the
// request at once.
void with_the_waiting_start(std::ostream& faults) {
    if (test_support::helper_is_sanitized()) {
        faults << "skip: LeakSanitizer stops the helper's threads with a clone that this filter refuses\n";
        return;
    }
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),  // the flags' low half
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_VM | CLONE_VFORK | CLONE_THREAD),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_VM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(3);
    const int descriptors_before = test_support::open_descriptors();
    {
        const daemon_helper::helper_request missing(helper_command{"/nonexistent/program", {}, {}}, "");
        if (!missing.finished()) faults << "a program that cannot be exec'd did not end the start at once\n";
    }
    const auto missing = daemon_helper::run_request(helper_command{"/nonexistent/program", {}, {}}, {}, 20s);
    if (missing.ending != helper_ending::not_started || missing.error != ENOENT)
        faults << "a missing program: ending " << int(missing.ending) << " error " << missing.error << "\n";
    run_the_requests(faults);
    expect_a_clean_child(faults);
    if (test_support::open_descriptors() != descriptors_before) faults << "descriptors were left open\n";
    if (test_support::zombie_children() != 0) faults << "a child was left unreaped\n";
}

// A child that dumps core: its status says so (WCOREDUMP), and the signal
// must still come out exact, reaped here and read from the pidfd. The dumps
// land in a folder of the case's own; where this machine dumps no core (its
// core pattern or limits), the case cannot be made and is skipped.
void with_a_core_dump(std::ostream& faults) {
    char folder[] = "/tmp/daemon-helper-core-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
        faults << "no folder for the core\n";
        return;
    }
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    const pid_t probe = fork();
    if (probe == 0) {
        signal(SIGQUIT, SIG_DFL);
        kill(getpid(), SIGQUIT);
        _exit(0);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WCOREDUMP(status)) {
        faults << "skip: this machine dumps no core (kernel.core_pattern, limits)\n";
    } else {
        for (int round = 0; round < 2; ++round) {
            if (round == 1) signal(SIGCHLD, SIG_IGN);  // the status from the pidfd
            expect_ending(faults, "SIGQUIT with a core",
                          daemon_helper::run_request(shell("kill -QUIT $$"), {}, 20s),
                          helper_ending::killed_by_signal, SIGQUIT, "");
        }
    }
    if (DIR* dumps = opendir(".")) {
        while (const dirent* entry = readdir(dumps)) {
            if (entry->d_name[0] != '.') unlink(entry->d_name);
        }
        closedir(dumps);
    }
    if (chdir("/") != 0 || rmdir(folder) != 0) faults << "could not remove " << folder << "\n";
}

// The small daemon (tests/tools/small_daemon.cpp) run under a tool that a
// daemon's author runs it under, with `tool` as its command line: its five
// requests must answer exactly and its deadline must kill. What the tool
// said on its standard output, for the row to look at.
std::string small_daemon_under(std::vector<std::string> tool, std::ostream& faults) {
    if (DAEMON_HELPER_ANY_SANITIZER) {
        faults << "skip: a sanitized daemon runs under no other tool\n";
        return {};
    }
    if (access(tool[0].c_str(), X_OK) != 0) {
        faults << "skip: no " << tool[0] << "\n";
        return {};
    }
    helper_command command{tool[0], {tool.begin() + 1, tool.end()}, {}};
    command.arguments.insert(command.arguments.end(),
                             {DAEMON_HELPER_SMALL_DAEMON, test_support::helper_command().program, "5"});
    const auto result = daemon_helper::run_request(command, {}, 300s);
    if (result.ending != helper_ending::exited || result.exit_status != 0)
        faults << tool[0] << ": ending " << int(result.ending) << " status " << result.exit_status << "\n"
               << result.output << result.diagnostics;
    return result.output;
}

void under_valgrind(const char* tool, std::ostream& faults) {
#if defined(__clang__) && __clang_major__ >= 14
    // The client and the daemon as clang builds them here carry DWARF 5,
    // whose forms valgrind 3.19 cannot read: it gives up before main.
    (void)tool;
    faults << "skip: valgrind cannot read this build's debug information (clang's DWARF 5)\n";
#else
    small_daemon_under({"/usr/bin/valgrind", "--tool="s + tool, "-q", "--error-exitcode=99",
                        "--child-silent-after-fork=yes", "--run-libc-freeres=no"},
                       faults);
#endif
}

// A breakpoint before each of the five requests, hit each time: every start
// leaves the daemon's breakpoints armed (a start that gdb took for a fork
// would have it take them out of the shared memory for good).
void under_gdb(std::ostream& faults) {
    std::vector<std::string> gdb{"/usr/bin/gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off"};
    const std::string commands[] = {"set startup-with-shell off", "break before_request", "run"};
    for (const std::string& command : commands) gdb.insert(gdb.end(), {"-ex", command});
    for (int hit = 1; hit <= 5; ++hit) gdb.insert(gdb.end(), {"-ex", "continue"});
    gdb.insert(gdb.end(), {"-ex", "info breakpoints", "--args"});
    const std::string said = small_daemon_under(gdb, faults);
    if (said.empty()) return;
    if (said.find("exited normally") == std::string::npos) faults << "the daemon ended badly under gdb\n";
    if (said.find("breakpoint already hit 5 times") == std::string::npos)
        faults << "the breakpoint was not hit 5 times:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(
    daemons, under_daemon_condition,
    ::testing::Values(
        daemon_condition{"quiet", run_the_requests},
        daemon_condition{"sigchld_ignored",
                         [](std::ostream& faults) {
                             signal(SIGCHLD, SIG_IGN);
                             run_the_requests(faults);
                         }},
        daemon_condition{"sa_nocldwait",
                         [](std::ostream& faults) {
                             set_sigchld(SIG_DFL, SA_NOCLDWAIT);
                             run_the_requests(faults);
                         }},
        daemon_condition{"handler_reaping_every_child",
                         [](std::ostream& faults) {
                             set_sigchld(reap_every_child, SA_RESTART);
                             // Children of its own keep the handler busy meanwhile.
                             std::atomic<bool> stop{false};
                             std::thread spawner([&] {
                                 while (!stop) {
                                     if (fork() == 0) _exit(0);
                                     std::this_thread::sleep_for(1ms);
                                 }
                             });
                             run_the_requests(faults);
                             stop = true;
                             spawner.join();
                         }},
        daemon_condition{"thread_blocked_in_waitpid_any",
                         [](std::ostream& faults) { with_reaper_thread(faults, false); }},
        daemon_condition{"thread_reaping_with_wall",
                         [](std::ostream& faults) { with_reaper_thread(faults, true); }},
        daemon_condition{"thread_forking_and_execing_during_starts",
                         [](std::ostream& faults) {
                             std::atomic<bool> stop{false};
                             std::thread spawner([&] {
                                 while (!stop) {
                                     const pid_t child = fork();
                                     if (child == 0) {
                                         execl("/bin/true", "true", nullptr);
                                         _exit(127);
                                     }
                                     waitpid(child, nullptr, 0);
                                 }
                             });
                             run_the_requests(faults);
                             expect_a_clean_child(faults);
                             stop = true;
                             spawner.join();
                         }},
        daemon_condition{"signal_storm_during_starts", with_signal_storm},
        daemon_condition{"ten_thousand_descriptors_open", with_ten_thousand_descriptors},
        daemon_condition{"ten_thousand_descriptors_in_a_thread_with_a_table_of_its_own",
                         with_ten_thousand_descriptors_in_a_thread_of_its_own_table},
        daemon_condition{"ten_thousand_descriptors_in_a_caller_that_may_not_be_traced",
                         with_ten_thousand_descriptors_and_no_tracing},
        daemon_condition{"tracing_given_up_while_starts_run_with_ten_thousand_descriptors",
                         with_tracing_given_up_while_starts_run},
        daemon_condition{"main_thread_exiting_while_a_worker_starts",
                         with_the_main_thread_exiting_while_a_worker_starts},
        daemon_condition{
            "ten_thousand_descriptors_after_setuid_to_another_user",
            [](std::ostream& faults) { with_ten_thousand_descriptors_as_another_user(faults, false); }},
        daemon_condition{
            "ten_thousand_descriptors_with_real_and_effective_ids_differing",
            [](std::ostream& faults) { with_ten_thousand_descriptors_as_another_user(faults, true); }},
        daemon_condition{"ten_thousand_descriptors_under_a_filter_that_allows_every_call",
                         [](std::ostream& faults) {
                             hold_ten_thousand_descriptors(faults);
                             allow_every_call();
                             run_the_requests(faults);
                             expect_a_clean_child(faults);
                         }},
        // The probe is the child's own child, which the child reaps: a
        // daemon that is a subreaper is never handed it.
        daemon_condition{"ten_thousand_descriptors_in_a_subreaper_under_a_filter_that_allows_every_call",
                         [](std::ostream& faults) {
                             prctl(PR_SET_CHILD_SUBREAPER, 1);
                             hold_ten_thousand_descriptors(faults);
                             allow_every_call();
                             run_the_requests(faults);
                             std::this_thread::sleep_for(50ms);
                             if (waitpid(-1, nullptr, WNOHANG) > 0)
                                 faults << "the daemon was handed a child it did not start\n";
                         }},
        daemon_condition{"ten_thousand_descriptors_under_a_filter_that_kills_threads",
                         with_ten_thousand_descriptors_and_threads_killed},
        daemon_condition{"ten_thousand_descriptors_under_a_filter_that_kills_at_pidfd_getfd",
                         [](std::ostream& faults) {
                             hold_ten_thousand_descriptors(faults);
                             refuse_call(SYS_pidfd_getfd, 0);
                             run_the_requests(faults);
                             expect_a_clean_child(faults);
                         }},
        daemon_condition{"every_signal_ignored_and_blocked_in_the_caller",
                         [](std::ostream& faults) {
                             // Real-time ones included: the child must reset all 64.
                             for (int number = 1; number < NSIG; ++number) signal(number, SIG_IGN);
                             signal(SIGCHLD, SIG_DFL);
                             sigset_t all;
                             sigfillset(&all);
                             pthread_sigmask(SIG_SETMASK, &all, nullptr);
                             run_the_requests(faults);
                             expect_a_clean_child(faults);
                         }},
        daemon_condition{"close_range_refused_by_an_outer_filter",
                         [](std::ostream& faults) {
                             refuse_call(SYS_close_range, EPERM);
                             const int kept_open = dup(STDIN_FILENO);  // not close-on-exec
                             run_the_requests(faults);
                             expect_a_clean_child(faults);
                             close(kept_open);
                         }},
        daemon_condition{"pidfd_send_signal_refused_by_an_outer_filter",
                         [](std::ostream& faults) {
                             refuse_call(SYS_pidfd_send_signal, EPERM);
                             expect_refused_at_the_start(faults, EPERM);
                         }},
        daemon_condition{"pidfd_send_signal_missing_under_an_outer_filter",
                         [](std::ostream& faults) {
                             refuse_call(SYS_pidfd_send_signal, ENOSYS);
                             expect_refused_at_the_start(faults, ENOSYS);
                         }},
        daemon_condition{"waitid_refused_by_an_outer_filter", with_waitid_refused},
        daemon_condition{"kernel_before_pidfds_as_linux_4_18", as_linux_4_18},
        daemon_condition{"clone_without_vfork_refused_by_a_filter", with_the_waiting_start},
        daemon_condition{"status_still_settling_behind_the_pidfd", with_the_status_still_settling},
        daemon_condition{"core_dumping_child", with_a_core_dump},
        daemon_condition{"caller_under_valgrind_memcheck",
                         [](std::ostream& faults) { under_valgrind("memcheck", faults); }},
        daemon_condition{"caller_under_valgrind_helgrind",
                         [](std::ostream& faults) { under_valgrind("helgrind", faults); }},
        daemon_condition{"caller_under_gdb_with_a_breakpoint_before_each_request", under_gdb},
        daemon_condition{"worker_forked_while_requests_run",
                         [](std::ostream& faults) {
                             // Each worker holds every descriptor of the moment
                             // for a second: the pipes of requests in flight.
                             std::atomic<bool> stop{false};
                             std::thread forker([&] {
                                 while (!stop) {
                                     if (fork() == 0) {
                                         usleep(1000000);
                                         _exit(0);
                                     }
                                     std::this_thread::sleep_for(2ms);
                                 }
                             });
                             signal(SIGCHLD, SIG_IGN);  // the workers reap themselves
                             run_the_requests(faults);
                             stop = true;
                             forker.join();
                         }}),
    [](const auto& row) { return std::string(row.param.name); });

// How a start takes its streams with 10,000 descriptors open, seen in its
// children's system calls. Three pidfd_getfd a start, one a stream, by a
// thread of the child from its own process, whether or not the caller may
// be traced by its children. Under a seccomp filter none: the thread is sent
// them in one message instead, after a probe of the child's own has found
// that its calls pass (a recvmsg each), also where the filter kills at
// pidfd_getfd, and under systemd's own @system-service, as a unit that
// also lets the helper confine itself has it (killing or refusing with
// EPERM what it leaves out). Under one that kills at recvmsg, the first
// child's probe alone asks, is killed without a core dump, and no later
// child asks again.
TEST(many_descriptors, children_take_just_their_streams_whatever_the_callers_rights) {
    if (!test_support::start_returns_before_the_exec)
        GTEST_SKIP() << "the start waits for the exec here: no child shares the caller's table";
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    if (test_support::helper_is_wrapped()) GTEST_SKIP() << "the helper runs under a wrapper";
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "LeakSanitizer cannot run under strace";
    std::set<std::string> service_calls = test_support::system_service_calls();
    for (const char* call :
         {"seccomp", "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"})
        service_calls.insert(call);
    char service_names[] = "/tmp/system-service-calls-XXXXXX";
    const int names_file = mkstemp(service_names);
    ASSERT_GE(names_file, 0);
    close(names_file);
    std::string names;
    for (const std::string& call : service_calls) names += call + "\n";
    test_support::write_file(service_names, names);
    constexpr int requests = 5;
    struct row {
        const char* caller;
        const char* service_filter;  // the unit's action for what it leaves out, or none
        int fetches, receives, kills;
        // Threads that cleared their clear-on-exit address before their exec,
        // so that their exit, after the caller has freed the block, writes
        // nothing there: each request's fetching thread.
        int cleared;
    };
    for (const row& r : {
             row{"traceable", nullptr, 3 * requests, 0, 0, requests},
             row{"untraceable", nullptr, 3 * requests, 0, 0, requests},
             row{"allowing-filter", nullptr, 0, 2 * requests, 0, requests},
             row{"killing-filter", nullptr, 0, 2 * requests, 0, requests},
             row{"traceable", "kill", 0, 2 * requests, 0, requests},
             row{"traceable", "eperm", 0, 2 * requests, 0, requests},
             row{"receive-killing-filter", nullptr, 0, 1, 1, 0},
         }) {
        if (r.service_filter != nullptr && service_calls.size() < 100) {
            ADD_FAILURE() << "no @system-service from systemd-analyze, which the tests install";
            continue;
        }
        std::vector<std::string> words{"-f", "-qq", "-e", "trace=pidfd_getfd,recvmsg,set_tid_address"};
        if (r.service_filter != nullptr)
            words.insert(words.end(), {DAEMON_HELPER_OUTER_FILTER, r.service_filter, service_names});
        words.insert(words.end(), {DAEMON_HELPER_MANY_DESCRIPTORS, test_support::helper_command().program,
                                   std::to_string(requests), r.caller});
        const std::string name =
            std::string(r.caller) +
            (r.service_filter ? std::string(" under @system-service, ") + r.service_filter : "");
        const auto result = daemon_helper::run_request(helper_command{"/usr/bin/strace", words, {}}, {}, 60s);
        int fetches = 0, receives = 0, refused = 0, killed = 0, cleared = 0;
        std::istringstream lines(result.diagnostics);
        for (std::string line; std::getline(lines, line);) {
            killed += line.find("killed by SIGSYS") != std::string::npos;
            cleared += line.find("set_tid_address(0)") != std::string::npos;
            const bool fetch = line.find("pidfd_getfd(") != std::string::npos;
            const bool receive = line.find("recvmsg(") != std::string::npos;
            fetches += fetch;
            receives += receive;
            refused += (fetch || receive) && line.find(" = -1 ") != std::string::npos;
        }
        EXPECT_EQ(result.diagnostics.find("core dumped"), std::string::npos) << name << ":\n"
                                                                             << result.diagnostics;
        EXPECT_EQ(result.ending, helper_ending::exited) << name;
        EXPECT_EQ(result.exit_status, 0) << name << ":\n" << result.diagnostics;
        EXPECT_EQ(fetches, r.fetches) << name << ":\n" << result.diagnostics;
        EXPECT_EQ(receives, r.receives) << name << ":\n" << result.diagnostics;
        EXPECT_EQ(refused, 0) << name << ":\n" << result.diagnostics;
        EXPECT_EQ(killed, r.kills) << name << ":\n" << result.diagnostics;
        EXPECT_EQ(cleared, r.cleared) << name << ":\n" << result.diagnostics;
    }
    unlink(service_names);
}

// Races that only a delay provokes, in a caller with 10,000 descriptors:
// strace holds the child up in one call while the caller changes under it.
// A stream the caller replaces while the child takes it, or sends it, must
// end the request not_started with EBADF, also where the replacement has the
// stream's inode number on another file system (a file system image of the
// test's own, made while the child is held); files that another process sends
// the child's thread first must be left, and the request answer; a caller
// that dies while the child opens a pidfd, its pid taken by a process in
// the same descriptor table, takes the child with it (its death signal);
// never may a helper run with files that were not its streams, or that
// came from another process.
TEST(many_descriptors, a_caller_that_changes_while_its_child_takes_its_streams_is_never_mistaken) {
    if (!test_support::start_returns_before_the_exec)
        GTEST_SKIP() << "the start waits for the exec here: no child shares the caller's table";
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    if (test_support::helper_is_wrapped()) GTEST_SKIP() << "the helper runs under a wrapper";
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "LeakSanitizer cannot run under strace";
    struct race {
        const char* mode;  // of tests/tools/many_descriptors.cpp
        std::string held_up;
        std::string delay = "200000";  // microseconds in each call held up: long enough for the change
    };
    std::string skipped;
    for (const race& r : {race{"replace-a-stream", "pidfd_getfd"}, race{"replace-a-sent-stream", "sendmsg"},
                          race{"replace-a-stream-by-its-inode-number", "pidfd_getfd", "500000"},
                          race{"another-sends-first", "sendmsg"}, race{"another-sends-five-first", "sendmsg"},
                          race{"caller-gone", "pidfd_open"}}) {
        const helper_command traced{
            "/usr/bin/strace",
            {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + r.held_up, "-e",
             "inject=" + r.held_up + ":delay_enter=" + r.delay, DAEMON_HELPER_MANY_DESCRIPTORS,
             test_support::helper_command().program, "1", r.mode},
            {}};
        const auto result = daemon_helper::run_request(traced, {}, 60s);
        if (result.exit_status == 77) {
            skipped += std::string(r.mode) + ": " + result.output;
            continue;
        }
        EXPECT_EQ(result.ending, helper_ending::exited) << r.mode;
        EXPECT_EQ(result.exit_status, 0) << r.mode << ": " << result.output << result.diagnostics;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Any local user sees the handoff's socket names (/proc/net/unix). A
// process of uid 65534 that floods every one of them with datagrams, while
// a daemon with 10,000 descriptors under a filter makes requests with and
// without deadlines, may neither hang a start nor delay it to its deadline,
// nor leave a process of the daemon's image behind.
TEST(many_descriptors, a_flood_from_another_user_neither_jams_nor_outlives_a_start) {
    if (geteuid() != 0) GTEST_SKIP() << "a flood as another user takes root";
    const auto result = daemon_helper::run_request(
        helper_command{DAEMON_HELPER_MANY_DESCRIPTORS,
                       {test_support::helper_command().program, "300", "flooded-by-another-user"},
                       {}},
        {}, 60s);
    EXPECT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 0) << result.output << result.diagnostics;
}

// The harness counts the descriptors of a table that is full, where no
// descriptor is left to list /proc/self/fd with.
TEST(harness, counts_the_descriptors_of_a_full_table) {
    const std::string faults = in_fresh_process([](std::ostream& out) {
        // Nothing above the limit (what a caller may leave open there).
        syscall(SYS_close_range, 64u, ~0u, 0u);
        const rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return void(out << "setrlimit failed\n");
        while (dup(STDIN_FILENO) >= 0) {
        }
        if (const int open = test_support::open_descriptors(); open != 64)
            out << "counted " << open << " descriptors in a full table of 64\n";
        close(STDIN_FILENO);
        if (const int open = test_support::open_descriptors(); open != 63)
            out << "counted " << open << " descriptors of 64 with one free\n";
    });
    EXPECT_EQ(faults, "");
}

// A process of the daemon's own made with a chosen pid (clone3 with set_tid,
// which needs CAP_SYS_ADMIN); it runs `child_body`. -1 where that is refused.
pid_t process_with_pid(pid_t wanted, void (*child_body)()) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        child_body();
        _exit(0);
    }
    return static_cast<pid_t>(pid);
}

// The daemon reaps the helper itself, and the kernel hands the helper's pid
// to another process of the daemon's before the client looks: the client
// must report its own helper's status, and neither reap nor kill the other:
// neither when it finds the helper gone, nor when its deadline has passed
// first and it kills (through the pidfd, which still names the helper).
struct pid_reuse_case {
    const char* name;
    std::chrono::milliseconds deadline;  // from the daemon's reap on; 0: passed, so the client kills
};

void PrintTo(const pid_reuse_case& c, std::ostream* os) { *os << c.name; }

class pid_reuse : public ::testing::TestWithParam<pid_reuse_case> {};

TEST_P(pid_reuse, client_reports_its_helper_and_leaves_the_new_owner_alone) {
    const std::string faults = in_fresh_process([](std::ostream& out) {
        daemon_helper::helper_process helper(shell("exit 3"));
        const pid_t pid = helper.pid();
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | __WALL);  // the daemon's own reap
        const pid_t impostor = process_with_pid(pid, [] {
            for (;;) pause();
        });
        if (impostor < 0) {
            out << "skip: clone3 with set_tid refused (" << std::strerror(errno) << ")\n";
            return;
        }
        const auto result = helper.finish(clock::now() + GetParam().deadline);
        expect_ending(out, "the reaped helper", result, helper_ending::exited, 3, "");
        if (waitpid(impostor, nullptr, WNOHANG) != 0)
            out << "the new owner of the pid was reaped or killed\n";
        kill(impostor, SIGKILL);
        int status = 0;
        waitpid(impostor, &status, 0);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            out << "the new owner died of something else\n";
    });
    if (faults.rfind("skip: ", 0) == 0) GTEST_SKIP() << faults;
    EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(daemons, pid_reuse,
                         ::testing::Values(pid_reuse_case{"client_looks_before_its_deadline", 200ms},
                                           pid_reuse_case{"client_kills_at_its_deadline", 0ms}),
                         [](const auto& row) { return std::string(row.param.name); });

// The exit status behind a pidfd, as the kernel lays it out: the fields that
// the client reads sit where the kernel writes them.
TEST(pidfd_info, layout_matches_the_kernel) {
    const pid_t child = fork();
    if (child == 0) _exit(42);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    daemon_helper::detail::pidfd_info info{};
    info.mask = daemon_helper::detail::pidfd_info_pid;
    if (ioctl(pidfd, daemon_helper::detail::pidfd_get_info, &info) != 0) {
        close(pidfd);
        waitpid(child, nullptr, 0);
        GTEST_SKIP() << "no PIDFD_GET_INFO on this kernel (before 6.13): " << std::strerror(errno);
    }
    EXPECT_EQ(info.pid, static_cast<unsigned>(child));
    EXPECT_EQ(info.tgid, static_cast<unsigned>(child));
    EXPECT_EQ(info.ppid, static_cast<unsigned>(getpid()));
    EXPECT_EQ(info.ruid, getuid());
    EXPECT_EQ(info.egid, getegid());

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    info = {};
    info.mask = daemon_helper::detail::pidfd_info_exit;
    ASSERT_EQ(ioctl(pidfd, daemon_helper::detail::pidfd_get_info, &info), 0) << std::strerror(errno);
    close(pidfd);
    ASSERT_NE(info.mask & daemon_helper::detail::pidfd_info_exit, 0u) << "no exit status kept (before 6.15)";
    EXPECT_EQ(info.exit_code, status);
    EXPECT_TRUE(WIFEXITED(info.exit_code) && WEXITSTATUS(info.exit_code) == 42);
}

}  // namespace
