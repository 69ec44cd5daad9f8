// SPDX-License-Identifier: MIT
// Parent-side client of daemon-helper, for daemons in C++ (C daemons use
// daemon_helper/client_c.h, the same machinery). One helper process serves
// one request: the client starts it, hands it the request, collects its
// standard output and standard error, and learns how it ended, within a
// deadline.
//
// What it guarantees, whatever the daemon does with its signals, children
// and threads (Linux 5.9 or later):
//
// - The helper is started with clone(CLONE_PIDFD), so its pidfd comes with
//   it, and after the start the bare pid is never used again: the helper is
//   signalled and waited for through its pidfd. The client never reaps, kills
//   or reports on any process but its own helper, even if the daemon reaped
//   it and its pid went to another process.
// - A start holds the calling thread only for its own system calls, however
//   many descriptors the daemon holds: on x86_64 the child runs on a stack of
//   its own in the caller's memory (CLONE_VM, no CLONE_VFORK), copies what it
//   needs of the descriptor table itself, and execs while the caller goes on.
//   So a program that cannot be run (ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP,
//   E2BIG, ...) ends the request as not_started with that errno through its
//   result, like any other ending. Elsewhere, and with the caller under
//   valgrind, the start waits for the exec as vfork does, and such a failure
//   finishes the request at once, the same ending with the same errno.
// - Where an outer filter (a container's seccomp profile) refuses waitid or
//   pidfd_send_signal, a request could not be ended: it ends not_started
//   with the filter's errno, and no program is run. (Valgrind 3.19 has no
//   pidfd_send_signal: under it every request ends so, with ENOSYS.)
// - The request ends as soon as the helper has, under every SIGCHLD regime.
//   With SIGCHLD at its default, or handled without reaping, the status is
//   exact on every kernel. With SIG_IGN or SA_NOCLDWAIT, a handler that reaps
//   every child with waitpid(-1), a thread blocked in waitpid(-1), or any
//   reap of the helper by the daemon, the kernel discards the status for the
//   client: Linux 6.15 and later keep it behind the pidfd, and the client
//   reads it there, exact. Before 6.15 such a request ends as
//   exit_status_unknown, with the output as received: never a made-up
//   status, never a wait to the deadline.
// - A request given whole (run_request, helper_request) is put in an
//   anonymous in-memory file that the helper reads as its standard input, so
//   the helper sees the end of its input at once; a worker that the daemon
//   forks meanwhile cannot hold it open. Once the helper has exited, what its
//   output pipes hold is read and the result is final: a descendant or a
//   forked worker that keeps the pipes open cannot delay it.
// - Each output stream is kept up to a limit (64 KiB by default, far above
//   the longest answer of 1024 bytes); past it the helper is killed and the
//   request ends as output_limit_exceeded. Nothing is thrown for it.
// - At the deadline the helper is killed with SIGKILL and the request ends
//   as deadline_passed. A timeout of milliseconds::max() means no deadline.
// - The child gets the three standard streams and no other descriptor,
//   every signal at its default and none blocked, and exactly the
//   environment given (empty by default). The caller's thread keeps its
//   signal mask and its pending signals; SIGPIPE is never raised in it.
// - No descriptor and no zombie is left behind on any path; requests may run
//   in many threads at once, and helper_request objects never block.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace daemon_helper {
namespace detail {
struct start_block;
}

using clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// The program to start: the helper itself, or a wrapper that runs it (a
// debugger, valgrind). The helper ignores its arguments and environment; the
// child gets exactly the environment given here, empty by default, so that
// nothing in the caller's environment can steer the C library's resolver.
struct helper_command {
    std::string program;
    std::vector<std::string> arguments;    // argv[1] onwards
    std::vector<std::string> environment;  // "NAME=value" entries
};

// Where this library's installation put the helper, under libexec.
const char* installed_helper_path();

// The installed helper, started as it is.
helper_command installed_helper();

enum class helper_ending {
    not_started,            // the helper could not be started: see `error`
    exited,                 // see `exit_status`
    killed_by_signal,       // see `signal`
    deadline_passed,        // killed with SIGKILL at the deadline
    output_limit_exceeded,  // killed with SIGKILL: an output passed its limit
    exit_status_unknown,    // ended, but the kernel discarded its status (before Linux 6.15)
    client_failed,          // the client could not carry on (error ENOMEM): the helper was killed
                            // and reaped, and what output was kept may be incomplete
};

struct helper_result {
    helper_ending ending = helper_ending::not_started;
    int exit_status = -1;        // when the helper exited; -1 otherwise
    int signal = 0;              // the signal that ended it
    int error = 0;               // errno of a failed start; ENOMEM for client_failed
    bool input_refused = false;  // the helper exited before reading all of its input
    std::string output;          // standard output, byte for byte, up to its limit
    std::string diagnostics;     // standard error, byte for byte, up to its limit
    // The helper's CPU time and faults, zero where its status came from the
    // pidfd. ru_maxrss is always 0: for a child started with CLONE_VM the
    // kernel counts the caller's own peak as the child's.
    rusage usage{};
};

struct request_options {
    // max(): no deadline; zero or less: the deadline is at once (the helper
    // is killed at the first advance() unless it has ended by then).
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    std::size_t output_limit = std::size_t{64} * 1024;
    std::size_t diagnostics_limit = std::size_t{64} * 1024;
};

// The helper's standard input for these tokens: each followed by a NUL byte.
// A token that holds a NUL byte would change the request's framing: it is
// refused with std::invalid_argument (run_request refuses it as
// not_started, error EINVAL).
std::string request_input(const std::vector<std::string>& tokens);

// Misuse, allocation failure and thread cancellation, for every call below:
//
// - A program, argument or environment entry holding a NUL byte (which exec
//   would cut there) is refused: the request ends not_started, error EINVAL.
// - std::bad_alloc is thrown only before a request exists (building its
//   input or its command). A failed allocation in the start ends the request
//   not_started with error ENOMEM; once the helper runs, it ends the request
//   as client_failed: the helper is killed and reaped, and nothing already
//   read is lost, but nothing more is read.
// - The cancellation points are the waits of the blocking calls (run_request,
//   run_to_end, helper_process's write_input, wait and finish) and nothing
//   else: a thread cancelled there (pthread_cancel) unwinds, and the
//   request's destructor kills and reaps the helper and closes every
//   descriptor. The constructors, advance(), take_result() and the
//   destructors are no cancellation points: they hold cancellation off
//   while they run. None of the calls is async-cancel-safe.

// One request that never blocks its caller, for event loops. The helper is
// started by the constructor; then the caller watches descriptor() for
// POLLIN (EPOLLIN) until deadline(), and calls advance() when it is readable
// or the deadline has come. advance() does only the I/O that is ready and
// never blocks; once finished() is true, take_result() hands over the
// result. Destroying a request that has not finished kills its helper and
// reaps it.
class helper_request {
public:
    // Runs `command` with `input` (request_input(tokens)) as its whole
    // standard input. If the start fails, the request is finished at once
    // with ending not_started; if the program cannot be exec'd, it ends
    // not_started with that errno, at once or through the result (see above).
    helper_request(const helper_command& command, std::string_view input,
                   const request_options& options = {});
    ~helper_request();
    helper_request(const helper_request&) = delete;
    helper_request& operator=(const helper_request&) = delete;

    // One descriptor for the whole request (an epoll set of its own), the
    // same for the request's life: watch it for POLLIN. It stays open until
    // the request is destroyed, and once finished() it never becomes readable
    // again: take it out of the loop, then destroy the request. It is then
    // the only descriptor the request still holds: the helper's pipes and
    // pidfd are closed as it finishes. -1 only for a request that could not
    // start.
    [[nodiscard]] int descriptor() const { return events_fd_; }
    [[nodiscard]] clock::time_point deadline() const { return deadline_; }
    // Milliseconds from now to the deadline, rounded up, for poll() and
    // epoll_wait(): -1 when there is none.
    [[nodiscard]] int timeout_ms() const;

    void advance();
    [[nodiscard]] bool finished() const { return finished_; }
    // Once finished(): the result, left in place (for a copy that may fail).
    [[nodiscard]] const helper_result& result() const { return result_; }
    helper_result take_result();

    // The helper's pid, for reading /proc and the like: the client itself
    // never uses it.
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    friend class helper_process;
    struct open_input {};  // the input stays open for write_input()
    helper_request(const helper_command& command, open_input tag);

    void start_as_given(const helper_command& command, std::string_view input, bool input_stays_open);
    void start(const helper_command& command, std::string_view input, bool input_stays_open);
    void watch(int fd, unsigned events) const;
    void stop_watching(int& fd) const;
    void queue_input(std::string_view bytes);
    void close_input();
    void write_pending_input();
    void read_output(int& fd, std::string& into, std::size_t limit, bool all_it_holds);
    void kill_helper();
    void give_up();
    void collect_exit();
    void finish();

    int events_fd_ = -1;
    int exit_fd_ = -1;        // pidfd
    int input_fd_ = -1;       // a pipe, for input written in pieces
    int input_file_fd_ = -1;  // the in-memory file of a request given whole
    int output_fd_ = -1;
    int diagnostics_fd_ = -1;
    pid_t pid_ = -1;
    detail::start_block* start_block_ = nullptr;  // the child's until it has exec'd
    clock::time_point deadline_ = clock::time_point::max();
    std::size_t output_limit_ = 0;
    std::size_t diagnostics_limit_ = 0;
    std::size_t input_size_ = 0;
    std::string pending_input_;
    std::size_t pending_written_ = 0;
    bool close_input_when_written_ = false;
    bool kill_sent_ = false;
    bool deadline_passed_ = false;
    bool output_overflowed_ = false;
    bool client_failed_ = false;  // an allocation failed: see give_up()
    bool settling_ = false;       // reaped elsewhere, its status not yet behind the pidfd
    clock::time_point settling_since_{};
    bool exited_ = false;
    bool status_known_ = false;
    int wait_status_ = 0;
    bool finished_ = false;
    helper_result result_;
};

// Blocks the calling thread until the request has finished, and hands over
// its result.
helper_result run_to_end(helper_request& request);

// Runs one request to its end, blocking the calling thread: a small loop over
// helper_request. The helper is killed if it has not finished within
// options.timeout (or `timeout`).
helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          const request_options& options);
helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          std::chrono::milliseconds timeout);

// One running helper whose input is written in pieces or held open, for
// tests and for callers that stream a request. Its input is a pipe: a worker
// forked while it is open holds it open too. The destructor kills and reaps
// a helper still running.
class helper_process {
public:
    explicit helper_process(const helper_command& command);
    ~helper_process() = default;
    helper_process(const helper_process&) = delete;
    helper_process& operator=(const helper_process&) = delete;

    // The process was made; a program that it could not exec ends
    // not_started in finish().
    [[nodiscard]] bool started() const { return request_.pid() > 0; }
    [[nodiscard]] pid_t pid() const { return request_.pid(); }

    // Writes bytes to the helper's standard input, collecting its output
    // meanwhile. False if the deadline came first or the helper stopped
    // reading (its input is then closed).
    bool write_input(std::string_view bytes, clock::time_point deadline);
    void close_input();

    // Collects output until the helper has exited. False if the deadline
    // came first; the helper is left running.
    bool wait(clock::time_point deadline);

    // wait(), then kills a helper that is still running (deadline_passed),
    // and hands over everything collected.
    helper_result finish(clock::time_point deadline);

private:
    helper_request request_;
};

}  // namespace daemon_helper
