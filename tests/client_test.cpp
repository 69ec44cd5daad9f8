// SPDX-License-Identifier: MIT
// The client's own guarantees, with system programs and the helper as
// children: deadlines, early exits, no SIGPIPE, EINTR, descriptors, zombies,
// what the child inherits, many requests at once, misuse and a cancelled
// thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon_helper.h"
#include "daemon_helper/client.h"
#include "support/harness.h"

namespace {

// The headers name the statuses the helper itself returns.
using daemon_helper::helper_status;
static_assert(static_cast<int>(helper_status::ok) == status_ok &&
              static_cast<int>(helper_status::bad_command) == status_bad_command &&
              static_cast<int>(helper_status::bad_arguments) == status_bad_arguments &&
              static_cast<int>(helper_status::lookup_failed) == status_lookup_failed &&
              static_cast<int>(helper_status::output_failed) == status_output_failed);

using namespace std::string_literals;
using namespace std::chrono_literals;
using daemon_helper::clock;
using daemon_helper::helper_command;
using daemon_helper::helper_ending;
using daemon_helper::run_request;

bool is_reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Waits until a child has exited, leaving it unreaped for the client, which
// has not looked yet.
bool exited_unreaped(pid_t pid) {
    for (const auto until = clock::now() + 10s; clock::now() < until; std::this_thread::sleep_for(1ms)) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
    }
    return false;
}

helper_command system_program(std::string path, std::vector<std::string> arguments = {}) {
    return helper_command{std::move(path), std::move(arguments), {}};
}

// Restores a signal's disposition when the test ends.
struct signal_disposition {
    int signal_number;
    struct sigaction previous {};
    signal_disposition(int number, void (*handler)(int), int flags = 0) : signal_number(number) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigaction(number, &action, &previous);
    }
    ~signal_disposition() { sigaction(signal_number, &previous, nullptr); }
};

TEST(client, deadline_kills_and_reaps_a_helper_that_never_finishes) {
    const int descriptors_before = test_support::open_descriptors();
    {  // input held open: the helper waits for the rest of its request
        daemon_helper::helper_process helper(test_support::helper_command());
        ASSERT_TRUE(helper.write_input("version\0"s, clock::now() + 5s));
        const auto started = clock::now();
        const auto result = helper.finish(clock::now() + 200ms);
        EXPECT_EQ(result.ending, helper_ending::deadline_passed);
        EXPECT_EQ(result.signal, SIGKILL);
        EXPECT_LT(clock::now() - started, 5s);
        EXPECT_TRUE(is_reaped(helper.pid()));
        EXPECT_EQ(test_support::open_descriptors(), descriptors_before + 1)
            << "more than its epoll set once finished";
    }
    {  // exited by itself just before the kill at the deadline landed: its own ending stands
        daemon_helper::helper_process helper(system_program("/bin/sh", {"-c", "exit 3"}));
        ASSERT_TRUE(exited_unreaped(helper.pid()));
        const auto result = helper.finish(clock::now());  // the deadline has come: the client kills
        EXPECT_EQ(result.ending, helper_ending::exited);
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.signal, 0);
    }
    {  // a child that ignores its input and outputs altogether
        const auto started = clock::now();
        const auto result = run_request(system_program("/bin/sleep", {"30"}), {}, 200ms);
        EXPECT_EQ(result.ending, helper_ending::deadline_passed);
        EXPECT_LT(clock::now() - started, 5s);
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

TEST(client, destroying_a_running_helper_kills_and_reaps_it) {
    pid_t pid;
    {
        daemon_helper::helper_process helper(system_program("/bin/sleep", {"30"}));
        ASSERT_TRUE(helper.started());
        pid = helper.pid();
    }
    EXPECT_TRUE(is_reaped(pid));
}

TEST(client, helper_exiting_before_reading_its_input_raises_no_sigpipe_here) {
    // SIGPIPE at its default: if the client let it through, this process
    // would die here.
    const signal_disposition default_sigpipe(SIGPIPE, SIG_DFL);
    const int descriptors_before = test_support::open_descriptors();
    const std::vector<std::string> tokens = {"no-such-command", std::string(8 << 20, 'x')};
    const auto result = run_request(test_support::helper_command(), tokens, 10s);
    EXPECT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.input_refused);
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

TEST(client, large_output_on_both_streams_does_not_deadlock) {
    // The child writes 4 MiB to each stream before reading any input, while
    // the client writes 4 MiB to it: only a client that does both at once
    // finishes.
    const auto command =
        system_program("/bin/sh", {"-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; wc -c"});
    daemon_helper::request_options options;
    options.timeout = 20s;
    options.output_limit = options.diagnostics_limit = 8 << 20;
    const auto result = run_request(command, {std::string(4 << 20, 'y')}, options);
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output.size(), (4u << 20) + std::string("4194305\n").size());
    EXPECT_EQ(result.output.substr(4u << 20), "4194305\n");
    EXPECT_EQ(result.diagnostics.size(), 4u << 20);
}

TEST(client, interrupting_signals_do_not_break_a_request) {
    static std::atomic<int> interruptions{0};
    const signal_disposition on_alarm(SIGALRM, [](int) { interruptions++; });  // no SA_RESTART
    itimerval every_millisecond{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
    const auto result = run_request(system_program("/bin/sh", {"-c", "sleep 0.3; cat"}), {"a", "b"}, 10s);
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    EXPECT_GT(interruptions.load(), 10);
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.output, "a\0b\0"s);
}

TEST(client, child_gets_only_the_standard_streams_and_default_signals) {
    const int inheritable = dup(STDIN_FILENO);  // no close-on-exec
    ASSERT_GE(inheritable, 0);
    const signal_disposition ignored_sigpipe(SIGPIPE, SIG_IGN);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);

    // ls opens one descriptor of its own for the folder.
    const auto fds = run_request(system_program("/bin/ls", {"/proc/self/fd"}), {}, 10s);
    const auto status =
        run_request(system_program("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}), {}, 10s);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(inheritable);

    EXPECT_EQ(fds.output, "0\n1\n2\n3\n");
    // Signals 1 to 31; the C library keeps its own internal ones to itself.
    std::istringstream fields(status.output);
    std::string blocked_label, ignored_label;
    unsigned long long blocked_mask = ~0ull, ignored_mask = ~0ull;
    fields >> blocked_label >> std::hex >> blocked_mask >> ignored_label >> ignored_mask;
    ASSERT_EQ(blocked_label + ignored_label, "SigBlk:SigIgn:") << status.output;
    EXPECT_EQ(blocked_mask & 0x7fffffffu, 0u) << status.output;
    EXPECT_EQ(ignored_mask & 0x7fffffffu, 0u) << status.output;
}

// The start returns as soon as the child exists, and the child execs on
// its own: here its execve is held by a seccomp filter of the requesting
// thread's (the child inherits it), which hands each execve to this test,
// and the test lets it go on once the start has returned, or after 2 s. A
// start that waited for the exec would return only after those 2 s.
TEST(client, the_start_returns_before_the_childs_exec) {
    if (!test_support::start_returns_before_the_exec)
        GTEST_SKIP() << "the start waits for the exec on this architecture";
    if (test_support::caller_under_valgrind()) GTEST_SKIP() << "under valgrind the start waits for the exec";
    std::promise<int> listener_made;
    std::atomic<bool> started{false};
    daemon_helper::helper_result result;
    std::thread requester([&] {
        sock_filter execve_to_listener[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{sizeof execve_to_listener / sizeof execve_to_listener[0],
                                 execve_to_listener};
        const bool confined = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
        const long listener = confined ? syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                 SECCOMP_FILTER_FLAG_NEW_LISTENER, &program)
                                       : -1;
        listener_made.set_value(listener < 0 ? -errno : static_cast<int>(listener));
        if (listener < 0) return;
        daemon_helper::request_options options;
        options.timeout = 10s;
        daemon_helper::helper_request request(system_program("/bin/echo", {"exec'd"}), {}, options);
        started = true;
        result = daemon_helper::run_to_end(request);
    });
    const int listener = listener_made.get_future().get();
    if (listener < 0) {
        requester.join();
        GTEST_SKIP() << "no seccomp listener here: " << std::strerror(-listener);
    }
    // Whatever fails here, the listener is closed before the join: the
    // child's execve then fails rather than wait on.
    pollfd notified{listener, POLLIN, 0};
    seccomp_notif call{};
    const bool called =
        poll(&notified, 1, 10000) == 1 && ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) == 0;
    for (const auto until = clock::now() + 2s; called && !started && clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    const bool returned_first = started;
    seccomp_notif_resp go_on{};
    go_on.id = call.id;
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    EXPECT_TRUE(called && ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on) == 0) << std::strerror(errno);
    close(listener);
    requester.join();
    EXPECT_TRUE(returned_first) << "the start returned only once its child had exec'd";
    EXPECT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.output, "exec'd\n");
}

TEST(client, child_gets_exactly_the_environment_given) {
    // printenv prints its environment; an entry that also reached its
    // arguments would be a name to look up, and it would print nothing.
    auto command = system_program("/usr/bin/printenv");
    EXPECT_EQ(run_request(command, {}, 10s).output, "");
    command.environment = {"ONLY=this", "AND=that"};
    const auto result = run_request(command, {}, 10s);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "ONLY=this\nAND=that\n");
}

TEST(client, reports_a_program_that_cannot_start) {
    const int descriptors_before = test_support::open_descriptors();
    const auto result = run_request(system_program("/nonexistent/daemon-helper"), {"version"}, 10s);
    EXPECT_EQ(result.ending, helper_ending::not_started);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

TEST(client, reports_every_kind_of_exec_failure_with_its_errno) {
    char folder[] = "/tmp/daemon-helper-exec-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string at = folder;
    const auto file = [&](const char* name, const char* contents, mode_t mode) {
        const int fd = open((at + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        EXPECT_EQ(write(fd, contents, strlen(contents)), ssize_t(strlen(contents)));
        close(fd);
    };
    file("not-executable", "#!/bin/sh\n", 0644);
    file("no-format", "neither a script nor a program\n", 0755);
    file("missing-interpreter", "#!/nonexistent/sh\n", 0755);
    ASSERT_EQ(symlink("loop-b", (at + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (at + "/loop-b").c_str()), 0);
    struct exec_failure {
        const char* name;
        helper_command command;
        int error;
        // Valgrind finds no fault in the file before its own exec, which then
        // fails where it cannot go back: the child exits with status 101.
        bool seen_by_valgrind = true;
    };
    const exec_failure failures[] = {
        {"no such file", system_program(at + "/missing"), ENOENT},
        {"a missing interpreter", system_program(at + "/missing-interpreter"), ENOENT, false},
        {"not executable", system_program(at + "/not-executable"), EACCES},
        {"a folder", system_program(at), EACCES},
        {"no executable format", system_program(at + "/no-format"), ENOEXEC},
        {"a file taken for a folder", system_program(at + "/not-executable/x"), ENOTDIR},
        {"a loop of links", system_program(at + "/loop-a"), ELOOP},
        {"an argument too long", system_program("/bin/true", {std::string(200000, 'x')}), E2BIG, false},
        {"an empty path", system_program(""), ENOENT},
    };
    const int descriptors_before = test_support::open_descriptors();
    for (const exec_failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        if (!failure.seen_by_valgrind && test_support::caller_under_valgrind()) continue;
        const auto result = run_request(failure.command, {"version"}, 10s);
        EXPECT_EQ(result.ending, helper_ending::not_started);
        EXPECT_EQ(result.error, failure.error) << strerror(result.error);
        EXPECT_EQ(result.exit_status, -1);
        EXPECT_FALSE(result.input_refused);
        EXPECT_EQ(result.output + result.diagnostics, "");
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    EXPECT_EQ(test_support::zombie_children(), 0);
    for (const char* name : {"not-executable", "no-format", "missing-interpreter", "loop-a", "loop-b"})
        unlink((at + "/" + name).c_str());
    rmdir(folder);
}

// A daemon that closes the request's descriptor, or puts another file or
// another epoll set at its number, gets the request ended as client_failed
// with EBADF at its next advance (its helper killed and reaped), and the
// request's free leaves that number, now another file's, alone.
TEST(client, a_request_whose_descriptor_was_closed_or_replaced_ends_with_ebadf) {
    struct misuse {
        const char* name;
        int (*replacement)();  // the file put at the number, or -1: left closed
    };
    for (const misuse& m :
         {misuse{"closed", [] { return -1; }},
          misuse{"replaced by a file", [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }},
          misuse{"replaced by another epoll set", [] { return epoll_create1(EPOLL_CLOEXEC); }}}) {
        SCOPED_TRACE(m.name);
        const int zombies_before = test_support::zombie_children();
        auto request =
            std::make_unique<daemon_helper::helper_request>(system_program("/bin/sleep", {"5"}), "");
        const int number = request->descriptor();
        ASSERT_GE(number, 0);
        const pid_t helper = request->pid();
        const int replacement = m.replacement();
        if (replacement >= 0) {
            ASSERT_EQ(dup3(replacement, number, O_CLOEXEC), number);
            close(replacement);
        } else {
            close(number);
        }
        const auto started = daemon_helper::clock::now();
        while (!request->finished() && daemon_helper::clock::now() - started < 2s) {
            request->advance();
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(request->finished()) << "the request went on with another file at its number";
        const auto result = request->take_result();
        EXPECT_EQ(result.ending, helper_ending::client_failed);
        EXPECT_EQ(result.error, EBADF);
        EXPECT_EQ(kill(helper, 0), -1) << "the helper was left running";
        if (replacement < 0) {  // the number reused meanwhile
            ASSERT_EQ(dup3(STDIN_FILENO, number, O_CLOEXEC), number);
        }
        request.reset();
        EXPECT_NE(fcntl(number, F_GETFD), -1) << "the free closed another file at the request's number";
        close(number);
        EXPECT_EQ(test_support::zombie_children(), zombies_before);
    }
}

TEST(client, a_request_destroyed_right_after_its_start_leaves_nothing) {
    // The child may not have exec'd yet: it is killed and reaped, and the
    // memory it started in is released only after.
    const int descriptors_before = test_support::open_descriptors();
    const helper_command commands[] = {system_program("/bin/sleep", {"30"}), system_program("/nonexistent"),
                                       test_support::helper_command()};
    for (int i = 0; i < 300; ++i) {
        const daemon_helper::helper_request request(commands[i % 3], "version\0"s);
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    EXPECT_EQ(test_support::zombie_children(), 0);
}

TEST(client, reports_exit_status_and_signal) {
    EXPECT_EQ(run_request(system_program("/bin/sh", {"-c", "exit 7"}), {}, 10s).exit_status, 7);
    const auto killed = run_request(system_program("/bin/sh", {"-c", "kill -TERM $$"}), {}, 10s);
    EXPECT_EQ(killed.ending, helper_ending::killed_by_signal);
    EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(client, works_when_the_caller_has_no_standard_streams) {
    // A daemon may run with 0, 1 and 2 closed: the client's pipes must not
    // land on them and be overwritten in the child, and no file of a
    // request may be left on them after.
    const int saved[3] = {dup(0), dup(1), dup(2)};
    close(0);
    close(1);
    close(2);
    const auto first = run_request(test_support::helper_command(), {"version"}, 10s);
    const auto second = run_request(test_support::helper_command(), {"version"}, 10s);
    bool left_open[3];
    for (int fd = 0; fd < 3; ++fd) left_open[fd] = fcntl(fd, F_GETFD) >= 0;
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    for (const auto& result : {first, second}) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, "1");
    }
    for (int fd = 0; fd < 3; ++fd) EXPECT_FALSE(left_open[fd]) << "descriptor " << fd;
}

TEST(client, many_threads_at_once) {
    const int descriptors_before = test_support::open_descriptors();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const auto result =
                    run_request(test_support::helper_command(), {"version"}, test_support::request_timeout());
                if (result.exit_status != 0 || result.output != "1" || !result.diagnostics.empty()) wrong++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

// The calling thread's signal mask and pending set, as the client must leave them.
struct thread_signals {
    sigset_t mask, pending;
    static thread_signals now() {
        thread_signals state;
        pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
        sigpending(&state.pending);
        return state;
    }
    bool operator==(const thread_signals& other) const {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (sigismember(&mask, signal_number) != sigismember(&other.mask, signal_number) ||
                sigismember(&pending, signal_number) != sigismember(&other.pending, signal_number)) {
                return false;
            }
        }
        return true;
    }
};

TEST(client, leaves_the_callers_signal_mask_and_pending_signals_as_they_were) {
    const signal_disposition default_sigpipe(SIGPIPE, SIG_DFL);
    const auto refused_input = [] {  // the helper exits unread: the write meets EPIPE
        daemon_helper::helper_process helper(test_support::helper_command());
        const bool written =
            helper.write_input("no-such-command\0"s + std::string(4 << 20, 'x'), clock::now() + 10s);
        helper.close_input();
        const auto result = helper.finish(clock::now() + 10s);
        return !written && result.input_refused && result.exit_status == 1;
    };
    const auto answered = [] {
        const auto result = run_request(test_support::helper_command(), {"version"}, 10s);
        return result.exit_status == 0 && result.output == "1";
    };
    struct caller_state {
        const char* name;
        std::vector<int> blocked, pending;  // pending ones are raised in this thread, blocked
    };
    const caller_state states[] = {
        {"nothing blocked", {}, {}},
        {"SIGUSR1 blocked and pending", {SIGUSR1}, {SIGUSR1}},
        {"SIGPIPE blocked", {SIGPIPE}, {}},
        {"SIGPIPE blocked and pending", {SIGPIPE}, {SIGPIPE}},
    };
    for (const caller_state& state : states) {
        SCOPED_TRACE(state.name);
        sigset_t set, previous;
        sigemptyset(&set);
        for (int signal_number : state.blocked) sigaddset(&set, signal_number);
        pthread_sigmask(SIG_BLOCK, &set, &previous);
        for (int signal_number : state.pending) pthread_kill(pthread_self(), signal_number);

        const thread_signals before = thread_signals::now();
        EXPECT_TRUE(answered());
        EXPECT_TRUE(thread_signals::now() == before) << "after an answered request";
        EXPECT_TRUE(refused_input());
        EXPECT_TRUE(thread_signals::now() == before) << "after a write that met EPIPE";

        // Take back what the case raised, then unblock.
        for (int signal_number : state.pending) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal_number);
            const timespec no_wait{};
            sigtimedwait(&one, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

TEST(client, each_output_is_kept_to_its_limit_and_the_helper_killed_past_it) {
    const int descriptors_before = test_support::open_descriptors();
    constexpr std::size_t default_limit = std::size_t{64} * 1024;
    constexpr std::size_t no_limit = SIZE_MAX;
    struct flood {
        const char* script;
        std::size_t limit;
        std::size_t output, diagnostics;  // the bytes kept of each
        helper_ending ending;
        bool exits_unread = false;  // the client first looks once the helper has exited by itself
    };
    const flood floods[] = {
        {"yes", default_limit, default_limit, 0, helper_ending::output_limit_exceeded},
        {"yes >&2", default_limit, 0, default_limit, helper_ending::output_limit_exceeded},
        {"yes", 1 << 20, 1 << 20, 0, helper_ending::output_limit_exceeded},
        {"head -c 4096 /dev/zero", 4096, 4096, 0, helper_ending::exited},  // exactly at its limit
        {"head -c 4096 /dev/zero >&2", 4096, 0, 4096, helper_ending::exited},
        {"head -c 4097 /dev/zero", 4096, 4096, 0, helper_ending::output_limit_exceeded},  // one byte over
        {"head -c 4097 /dev/zero >&2", 4096, 0, 4096, helper_ending::output_limit_exceeded},
        // Over its limit, then exited by itself before the kill: the output is still cut.
        {"head -c 4097 /dev/zero", 4096, 4096, 0, helper_ending::output_limit_exceeded, true},
        {"head -c 4097 /dev/zero >&2", 4096, 0, 4096, helper_ending::output_limit_exceeded, true},
        // An answer of the longest kind fits the default limit with room to spare.
        {"head -c 1024 /dev/zero", default_limit, 1024, 0, helper_ending::exited},
        // helper_process, which has no limit at all.
        {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", no_limit, 1 << 20, 1 << 20,
         helper_ending::exited},
    };
    for (const flood& f : floods) {
        SCOPED_TRACE(std::string(f.script) + ", limit " + std::to_string(f.limit) +
                     (f.exits_unread ? ", exits unread" : ""));
        daemon_helper::request_options options;
        options.timeout = 20s;
        options.output_limit = options.diagnostics_limit = f.limit;
        const auto started = clock::now();
        const helper_command command = system_program("/bin/sh", {"-c", f.script});
        std::optional<daemon_helper::helper_request> request;
        std::optional<daemon_helper::helper_process> process;
        daemon_helper::helper_result result;
        pid_t pid = -1;
        if (f.limit == no_limit) {
            process.emplace(command);
            process->close_input();
            pid = process->pid();
            result = process->finish(clock::now() + 20s);
        } else {
            request.emplace(command, "", options);
            pid = request->pid();
            if (f.exits_unread) {
                ASSERT_TRUE(exited_unreaped(pid));
            }
            result = daemon_helper::run_to_end(*request);
        }
        EXPECT_EQ(result.ending, f.ending);
        const std::string& kept = result.output.empty() ? result.diagnostics : result.output;
        const std::string pattern = f.script[0] == 'y' ? "y\n" : "\0"s;
        std::string expected;
        while (expected.size() < kept.size()) expected += pattern;
        EXPECT_TRUE(kept == expected) << "not the stream's first bytes";
        EXPECT_EQ(result.output.size(), f.output);
        EXPECT_EQ(result.diagnostics.size(), f.diagnostics);
        EXPECT_LT(clock::now() - started, 10s) << "not killed at the limit";
        EXPECT_TRUE(is_reaped(pid));
        EXPECT_EQ(test_support::open_descriptors(), descriptors_before + 1)
            << "more than its epoll set once finished";
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

TEST(client, input_refused_says_whether_the_helper_read_all_of_its_input) {
    const int descriptors_before = test_support::open_descriptors();
    const helper_command helper = test_support::helper_command();
    const std::string pending(1 << 20, 'x');  // more than a pipe holds
    const auto through_a_pipe = [](const helper_command& command, std::string_view input, auto written_for) {
        daemon_helper::helper_process process(command);
        process.write_input(input, clock::now() + written_for);
        process.close_input();
        return process.finish(clock::now() + 10s);
    };
    struct feeding {
        const char* name;
        std::function<daemon_helper::helper_result()> run;
        bool refused;
        const char* output = nullptr;  // the program's answer, where it matters
    };
    const feeding feedings[] = {
        {"in-memory file, read to its end", [&] { return run_request(helper, {"version"}, 10s); }, false},
        {"in-memory file, empty", [] { return run_request(system_program("/bin/true"), {}, 10s); }, false},
        {"in-memory file, left unread", [] { return run_request(system_program("/bin/true"), {"x"}, 10s); },
         true},
        {"pipe, read to its end", [&] { return through_a_pipe(helper, "version\0"s, 10s); }, false},
        {"pipe, more than it holds, read to its end",
         [&] { return through_a_pipe(system_program("/usr/bin/wc", {"-c"}), pending, 10s); }, false,
         "1048576\n"},
        {"pipe, the helper exits and its reader is gone",
         [&] { return through_a_pipe(system_program("/bin/true"), pending, 10s); }, true},
        // A process the helper left holds the pipe open: no EPIPE ever
        // comes, and the bytes still pending say it.
        {"pipe, still pending when the helper exits",
         [&] {
             return through_a_pipe(
                 system_program("/bin/sh", {"-c", "exec 3<&0; sleep 1 >/dev/null 2>&1 & exit 0"}), pending,
                 300ms);
         },
         true},
    };
    for (const feeding& f : feedings) {
        SCOPED_TRACE(f.name);
        const auto result = f.run();
        EXPECT_EQ(result.ending, helper_ending::exited);
        EXPECT_EQ(result.input_refused, f.refused);
        if (f.output != nullptr) {
            EXPECT_EQ(result.output, f.output);
        }
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

TEST(client, a_nul_byte_inside_a_string_is_refused_rather_than_cut) {
    const int descriptors_before = test_support::open_descriptors();
    const helper_command helper = test_support::helper_command();
    helper_command program = helper, argument = helper, environment = helper;
    program.program += "\0-surplus"s;
    argument.arguments.push_back("a\0b"s);
    environment.environment.push_back("A=\0B=c"s);
    for (const helper_command& command : {program, argument, environment}) {
        const auto refused = run_request(command, {"version"}, 10s);
        EXPECT_EQ(refused.ending, helper_ending::not_started);
        EXPECT_EQ(refused.error, EINVAL);
        daemon_helper::helper_process process(command);
        EXPECT_FALSE(process.started());
        EXPECT_EQ(process.finish(clock::now() + 10s).error, EINVAL);
    }
    // A token may never add a token: "version" and an empty surplus token.
    const auto token = run_request(helper, {"version\0"s}, 10s);
    EXPECT_EQ(token.ending, helper_ending::not_started);
    EXPECT_EQ(token.error, EINVAL);
    EXPECT_THROW(daemon_helper::request_input({"version\0"s}), std::invalid_argument);
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

// A thread cancelled in each blocking call, at moments from before the start
// to the wait: it unwinds, and no helper, zombie or descriptor is left.
TEST(client, a_thread_cancelled_in_a_blocking_call_leaves_nothing_behind) {
    // AddressSanitizer clears the stack marks of the frames that an exception
    // leaves, but not of those that a cancellation unwinds: it would report
    // the destructors run there.
    if (test_support::helper_is_sanitized())
        GTEST_SKIP() << "AddressSanitizer does not follow a cancellation's unwind";
    struct blocking_call {
        const char* name;
        void (*run)();
    };
    static const auto sleeper = [] { return system_program("/bin/sleep", {"30"}); };
    static const blocking_call calls[] = {
        {"run_request", [] { run_request(sleeper(), {}, 30s); }},
        {"run_to_end",
         [] {
             daemon_helper::helper_request request(sleeper(), "", {});
             daemon_helper::run_to_end(request);
         }},
        {"helper_process::write_input",
         [] {
             const std::string input(1 << 20, 'x');  // more than the pipe holds: it waits
             daemon_helper::helper_process process(sleeper());
             process.write_input(input, clock::now() + 30s);
         }},
        {"helper_process::wait",
         [] {
             daemon_helper::helper_process process(sleeper());
             process.wait(clock::now() + 30s);
         }},
        {"helper_process::finish",
         [] {
             daemon_helper::helper_process process(sleeper());
             process.finish(clock::now() + 30s);
         }},
    };
    const int descriptors_before = test_support::open_descriptors();
    for (const blocking_call& call : calls) {
        for (int moment = 0; moment < 20; ++moment) {
            const auto after = std::chrono::microseconds(150 * moment);  // a start takes about 1 ms
            SCOPED_TRACE(std::string(call.name) + ", cancelled after " + std::to_string(after.count()) +
                         " us");
            pthread_t thread;
            const auto body = [](void* run) -> void* {
                static_cast<const blocking_call*>(run)->run();
                return nullptr;
            };
            ASSERT_EQ(pthread_create(&thread, nullptr, body, const_cast<blocking_call*>(&call)), 0);
            std::this_thread::sleep_for(after);
            pthread_cancel(thread);
            void* ended = nullptr;
            pthread_join(thread, &ended);
            EXPECT_EQ(ended, PTHREAD_CANCELED);
            EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper is left running or unreaped";
            EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
        }
    }
}

// With a cancel already pending, the calls that are no cancellation points
// run to their end: none may begin an unwind in a destructor, in the start
// (a helper started but not yet held) or in the caller's event loop.
TEST(client, the_calls_that_do_not_block_are_no_cancellation_points) {
    struct quick_call {
        const char* name;
        void (*run)();
        bool ran_to_its_end = false;
    };
    static const auto sleeper = [] { return system_program("/bin/sleep", {"30"}); };
    quick_call calls[] = {
        {"start and destruction", [] { daemon_helper::helper_request request(sleeper(), "", {}); }},
        {"advance",
         [] {
             daemon_helper::helper_request request(sleeper(), "", {});
             request.advance();
         }},
        {"a start that fails",
         [] { daemon_helper::helper_process process(system_program("/nonexistent/helper")); }},
        {"a start of a held input, and its close",
         [] {
             daemon_helper::helper_process process(sleeper());
             process.close_input();
         }},
    };
    const int descriptors_before = test_support::open_descriptors();
    for (quick_call& call : calls) {
        SCOPED_TRACE(call.name);
        pthread_t thread;
        const auto body = [](void* raw) -> void* {
            auto* running = static_cast<quick_call*>(raw);
            pthread_cancel(pthread_self());  // pending from here on
            running->run();
            running->ran_to_its_end = true;
            pthread_testcancel();
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, nullptr, body, &call), 0);
        void* ended = nullptr;
        pthread_join(thread, &ended);
        EXPECT_TRUE(call.ran_to_its_end);
        EXPECT_EQ(ended, PTHREAD_CANCELED);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper is left running or unreaped";
        EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    }
}

// The kernel marks a process whose ids change non-dumpable, and with it its
// memory. Starts that change ids never touch this process's flag, not even
// for a moment: a watcher sees it as the caller set it while eight threads
// start such helpers at once, and workers forked meanwhile have it too;
// whether the caller is dumpable, made itself non-dumpable before (say
// after loading a key), or does so while the starts overlap.
TEST(client, starts_that_change_ids_never_change_the_callers_dumpable_flag) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the child's ids takes root";
    struct flag_case {
        const char* name;
        int before;
        bool dropped_meanwhile;
    };
    for (const flag_case& c : {flag_case{"dumpable", 1, false}, flag_case{"non-dumpable already", 0, false},
                               flag_case{"made non-dumpable while the starts overlap", 1, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(prctl(PR_SET_DUMPABLE, c.before), 0);
        daemon_helper::request_options options;
        options.user = options.group = 65534;
        std::atomic<int> exited{0}, started{0};
        std::atomic<bool> done{false};
        std::atomic<int> phase{0};  // 1 while the caller drops its flag, 2 after
        std::atomic<int> unexpected_flag{-1}, unexpected_worker_flag{-1};
        const auto expected = [&](int at) { return at == 2 ? 0 : c.before; };
        // A flag read between two looks at the phase that agree.
        const auto check = [&](const std::function<int()>& read_flag, std::atomic<int>& unexpected) {
            const int at = phase.load();
            const int flag = read_flag();
            if (at != 1 && at == phase.load() && flag != expected(at)) unexpected = flag;
        };
        std::thread watcher([&] {
            while (!done.load()) check([] { return prctl(PR_GET_DUMPABLE); }, unexpected_flag);
        });
        std::thread forker([&] {
            while (!done.load())
                check(
                    [] {
                        int report[2];
                        if (pipe(report) != 0) return -1;
                        const pid_t worker = fork();
                        if (worker == 0) {
                            const char flag = static_cast<char>(prctl(PR_GET_DUMPABLE));
                            (void)!write(report[1], &flag, 1);
                            _exit(0);
                        }
                        close(report[1]);
                        char flag = -1;
                        (void)!read(report[0], &flag, 1);
                        close(report[0]);
                        waitpid(worker, nullptr, 0);
                        return static_cast<int>(flag);
                    },
                    unexpected_worker_flag);
        });
        std::vector<std::thread> threads;
        threads.reserve(8);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    if (c.dropped_meanwhile && started++ == 100) {
                        phase = 1;
                        prctl(PR_SET_DUMPABLE, 0);
                        phase = 2;
                    }
                    if (run_request(system_program("/bin/true"), {}, options).ending == helper_ending::exited)
                        exited++;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        done = true;
        watcher.join();
        forker.join();
        EXPECT_EQ(exited.load(), 8 * 25);
        EXPECT_EQ(unexpected_flag.load(), -1) << "the caller's flag changed under its starts";
        EXPECT_EQ(unexpected_worker_flag.load(), -1) << "a worker forked mid-start has another flag";
        EXPECT_EQ(prctl(PR_GET_DUMPABLE), expected(phase.load()));
    }
    prctl(PR_SET_DUMPABLE, 1);
}

// A timeout means the same number in C++ as timeout_ms in C: -1 and the
// largest are no deadline, 0 is at once, below -1 is refused.
TEST(client, a_timeout_means_what_the_same_number_means_in_c) {
    using std::chrono::milliseconds;
    enum class meaning { none, at_once, refused };
    struct timeout_case {
        milliseconds timeout;
        meaning expected;
    };
    const timeout_case cases[] = {
        {milliseconds::max(), meaning::none},    {daemon_helper::no_deadline, meaning::none},
        {milliseconds(0), meaning::at_once},     {milliseconds(-2), meaning::refused},
        {milliseconds::min(), meaning::refused},
    };
    for (const timeout_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout.count()) + " ms");
        daemon_helper::request_options options;
        options.timeout = c.timeout;
        daemon_helper::helper_request request(system_program("/bin/sleep", {"0.3"}), "", options);
        EXPECT_EQ(request.timeout_ms(), c.expected == meaning::at_once ? 0 : -1);
        EXPECT_EQ(request.deadline() == clock::time_point::max(), c.expected != meaning::at_once);
        const auto result = daemon_helper::run_to_end(request);
        const helper_ending ending = c.expected == meaning::none      ? helper_ending::exited
                                     : c.expected == meaning::at_once ? helper_ending::deadline_passed
                                                                      : helper_ending::not_started;
        EXPECT_EQ(result.ending, ending);
        EXPECT_EQ(result.error, c.expected == meaning::refused ? EINVAL : 0);

        // The C interface, given the same number.
        daemon_helper_options c_options;
        daemon_helper_options_init(&c_options, sizeof c_options);
        c_options.timeout_ms = c.timeout == milliseconds::max() ? INT64_MAX : c.timeout.count();
        daemon_helper_request* c_request = nullptr;
        const char* none[] = {nullptr};
        const daemon_helper_command sleeper{"/bin/true", none, nullptr};
        const int started = daemon_helper_start(&sleeper, none, &c_options, &c_request);
        EXPECT_EQ(started, c.expected == meaning::refused ? EINVAL : 0);
        if (started == 0) {
            EXPECT_EQ(daemon_helper_request_deadline_usec(c_request) == UINT64_MAX,
                      c.expected != meaning::at_once);
        }
        daemon_helper_request_free(c_request);
    }
}

// The lines of a /proc file that start with one of `labels`, as grep -E
// '^(label|...)' prints them.
std::string lines_of(const std::string& path, std::initializer_list<std::string_view> labels) {
    std::ifstream file(path);
    std::string line, kept;
    while (std::getline(file, line)) {
        for (std::string_view label : labels) {
            if (line.compare(0, label.size(), label) == 0) kept += line + "\n";
        }
    }
    return kept;
}

std::string limit_line(const char* name, const char* soft, const char* hard, const char* unit) {
    char line[128];
    std::snprintf(line, sizeof line, "%-25s %-20s %-20s %-10s\n", name, soft, hard, unit);
    return line;
}

// What the child runs with, as a program there reads it from /proc: the ids
// and groups, the limits and the folder asked for, each refusal ending the
// request before anything ran; also from a caller that may not change them
// (a thread of this process with ids of its own).
TEST(client, the_child_runs_with_the_ids_limits_and_folder_asked_for) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the child's ids takes root";
    char made[] = "/tmp/daemon-helper-folder-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string folder = made;  // 0700, root's: closed to uid 65534
    ASSERT_EQ(chmod(made, 0755), 0);
    const std::string closed = folder + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);

    const auto ids = system_program("/bin/grep", {"-E", "^(Uid|Gid|Groups):", "/proc/self/status"});
    const auto limits =
        system_program("/bin/grep", {"-E", "^Max (core file size|open files)", "/proc/self/limits"});
    const auto folder_of = system_program("/bin/pwd", {"-P"});
    const auto nobody = [](daemon_helper::request_options& o) { o.user = o.group = 65534; };
    const auto no_core_and_few_files = [](daemon_helper::request_options& o) {
        o.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 64, 128}};
    };
    rlimit own_files{};
    getrlimit(RLIMIT_NOFILE, &own_files);
    const std::string raised_files = std::to_string(own_files.rlim_max + 1);
    // A container's root may lack CAP_SYS_RESOURCE (capability 24), and
    // with it the right to raise a hard limit.
    const bool may_raise =
        std::stoull(lines_of("/proc/self/status", {"CapEff:"}).substr(7), nullptr, 16) >> 24 & 1;
    enum class caller_thread {
        as_it_is,
        uid_65534,       // with no capability at all
        without_setuid,  // root, but without CAP_SETUID
        // with 100 descriptors more open: the child takes its streams into
        // a table of its own, and execs from another thread
        many_descriptors,
    };

    struct setup {
        const char* name;
        helper_command command;
        std::function<void(daemon_helper::request_options&)> options;
        std::string output;  // when it ran
        int error = 0;       // when it could not start
        caller_thread caller = caller_thread::as_it_is;
    };
    const std::string nobody_ids =
        "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\t65534 \n";
    const setup setups[] = {
        {"ids unchanged", ids, [](auto&) {}, lines_of("/proc/self/status", {"Uid:", "Gid:", "Groups:"})},
        {"user and group 65534", ids, nobody, nobody_ids},
        {"group 65534 alone", ids, [](auto& o) { o.group = 65534; },
         "Uid:\t0\t0\t0\t0\nGid:\t65534\t65534\t65534\t65534\nGroups:\t65534 \n"},
        {"limits unchanged", limits, [](auto&) {},
         lines_of("/proc/self/limits", {"Max core file size", "Max open files"})},
        {"no core file, 64 files (128 hard)", limits, no_core_and_few_files,
         limit_line("Max core file size", "0", "0", "bytes") +
             limit_line("Max open files", "64", "128", "files")},
        {"a hard limit raised, then the ids changed", limits,
         [&](auto& o) {
             nobody(o);
             o.limits = {{RLIMIT_CORE, DAEMON_HELPER_UNLIMITED, DAEMON_HELPER_UNLIMITED},
                         {RLIMIT_NOFILE, own_files.rlim_max + 1, own_files.rlim_max + 1}};
         },
         may_raise ? limit_line("Max core file size", "unlimited", "unlimited", "bytes") +
                         limit_line("Max open files", raised_files.c_str(), raised_files.c_str(), "files")
                   : "",
         may_raise ? 0 : EPERM},
        {"folder unchanged", folder_of, [](auto&) {}, std::string(here) + "\n"},
        {"folder /", folder_of, [](auto& o) { o.working_directory = "/"; }, "/\n"},
        {"folder /, from a caller with many descriptors", folder_of,
         [](auto& o) { o.working_directory = "/"; }, "/\n", 0, caller_thread::many_descriptors},
        {"limits, from a caller with many descriptors", limits, no_core_and_few_files,
         limit_line("Max core file size", "0", "0", "bytes") +
             limit_line("Max open files", "64", "128", "files"),
         0, caller_thread::many_descriptors},
        {"folder, as 65534", folder_of,
         [&](auto& o) {
             nobody(o);
             o.working_directory = folder;
         },
         folder + "\n"},
        {"a relative program, from the folder", system_program("./pwd", {"-P"}),
         [](auto& o) { o.working_directory = "/bin"; }, "/usr/bin\n"},

        {"a user without a group", ids, [](auto& o) { o.user = 65534; }, "", EINVAL},
        {"a folder that is not there", folder_of, [&](auto& o) { o.working_directory = folder + "/none"; },
         "", ENOENT},
        {"a folder closed to the new user", folder_of,
         [&](auto& o) {
             nobody(o);
             o.working_directory = closed;
         },
         "", EACCES},
        {"a resource that does not exist", limits,
         [](auto& o) {
             o.limits = {{RLIM_NLIMITS, 1, 1}};
         },
         "", EINVAL},
        {"a soft limit above its hard one", limits,
         [](auto& o) {
             o.limits = {{RLIMIT_NOFILE, 64, 32}};
         },
         "", EINVAL},
        {"ids changed by a caller that may not", ids, [](auto& o) { o.user = o.group = 0; }, "", EPERM,
         caller_thread::uid_65534},
        {"only the group, by a caller that may not", ids, [](auto& o) { o.group = 65534; }, "", EPERM,
         caller_thread::uid_65534},
        {"the user, by a caller that may change the group alone", ids, nobody, "", EPERM,
         caller_thread::without_setuid},
        {"a hard limit raised by a caller that may not", limits,
         [&](auto& o) {
             o.limits = {{RLIMIT_NOFILE, own_files.rlim_max + 1, own_files.rlim_max + 1}};
         },
         "", EPERM, caller_thread::uid_65534},
    };
    const int descriptors_before = test_support::open_descriptors();
    for (const setup& s : setups) {
        SCOPED_TRACE(s.name);
        daemon_helper::request_options options;
        options.timeout = 10s;
        s.options(options);
        daemon_helper::helper_result result;
        if (s.caller == caller_thread::as_it_is || s.caller == caller_thread::many_descriptors) {
            std::vector<int> more;
            for (int i = 0; s.caller == caller_thread::many_descriptors && i < 100; ++i)
                more.push_back(dup(0));
            result = run_request(s.command, {}, options);
            for (const int fd : more) close(fd);
            // A child that changed its ids in this process's memory would
            // have made the whole of it non-dumpable: no core file for the
            // daemon.
            EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
        } else {
            // Ids and capabilities are the thread's own to the kernel: this
            // thread alone drops them, by system calls of its own.
            std::thread([&] {
                __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct capabilities[2]{};
                const bool dropped = s.caller == caller_thread::uid_65534
                                         ? syscall(SYS_setresuid, 65534, 65534, 65534) == 0
                                         : syscall(SYS_capget, &header, capabilities) == 0 &&
                                               (capabilities[0].effective &= ~(1u << CAP_SETUID), true) &&
                                               syscall(SYS_capset, &header, capabilities) == 0;
                if (dropped) result = run_request(s.command, {}, options);
            }).join();
            prctl(PR_SET_DUMPABLE, 1);  // which the thread's own change of ids took away
        }
        if (s.error == 0) {
            EXPECT_EQ(result.ending, helper_ending::exited) << strerror(result.error);
            EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
        } else {
            EXPECT_EQ(result.ending, helper_ending::not_started);
            EXPECT_EQ(result.error, s.error) << strerror(result.error);
        }
        EXPECT_EQ(result.output, s.output);
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    EXPECT_EQ(test_support::zombie_children(), 0);
    rmdir(closed.c_str());
    rmdir(made);
}

TEST(client, a_string_with_a_nul_byte_inside_is_refused_before_anything_starts) {
    const std::string nul = "a\0b"s;
    struct refused {
        const char* what;
        helper_command command;
        std::vector<std::string> tokens;
    };
    const refused cases[] = {
        {"token", test_support::helper_command(), {"version", nul}},
        {"program", system_program("/bin/true" + nul), {}},
        {"argument", system_program("/bin/echo", {"x", nul}), {}},
        {"environment", helper_command{"/bin/true", {}, {"A=" + nul}}, {}},
    };
    for (const refused& r : cases) {
        SCOPED_TRACE(r.what);
        const auto result = run_request(r.command, r.tokens, 10s);
        EXPECT_EQ(result.ending, helper_ending::not_started);
        EXPECT_EQ(result.error, EINVAL);
    }
    daemon_helper::helper_process streamed(system_program("/bin/cat" + nul));
    EXPECT_FALSE(streamed.started());
    EXPECT_FALSE(streamed.write_input("x", clock::now() + 1s));
    const auto result = streamed.finish(clock::now() + 1s);
    EXPECT_EQ(result.ending, helper_ending::not_started);
    EXPECT_EQ(result.error, EINVAL);
}

TEST(client, an_exit_is_final_though_a_descendant_holds_the_outputs_open) {
    // The program answers and exits at once; a process it left behind keeps
    // both output pipes open for half a minute.
    const auto started = clock::now();
    const auto result = run_request(
        system_program("/bin/sh", {"-c", "printf answer; printf note >&2; sleep 30 & exit 0"}), {}, 20s);
    EXPECT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.output, "answer");
    EXPECT_EQ(result.diagnostics, "note");
    EXPECT_LT(clock::now() - started, 10s);
}

TEST(client, usage_holds_no_peak_memory_of_the_callers) {
    // Once this process has touched 256 MiB, the kernel's figure for a
    // CLONE_VM child starts there; the result must not pass it off as the
    // helper's peak.
    std::vector<char> touched(256u << 20, 1);
    const auto result =
        run_request(system_program("/bin/sh", {"-c", "i=0; while [ $i -lt 2000 ]; do i=$((i+1)); done"}),
                    {touched.empty() ? "" : "x"}, 10s);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.usage.ru_maxrss, 0);
    EXPECT_GT(result.usage.ru_utime.tv_sec * 1000000 + result.usage.ru_utime.tv_usec +
                  result.usage.ru_stime.tv_sec * 1000000 + result.usage.ru_stime.tv_usec,
              0)
        << "the helper's CPU time is reported";
}

}  // namespace
