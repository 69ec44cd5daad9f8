// SPDX-License-Identifier: MIT
// Parent-side client of daemon-helper, for daemons in C++. One helper
// process serves one request: the client starts it, hands it the request,
// collects its standard output and standard error, and learns how it ended,
// within a deadline.
//
// This header is a layer over the C interface (daemon_helper/client_c.h),
// the one ABI of libdaemon-helper-client.so.1: everything below is inline,
// so a C++ daemon depends on the C functions alone, and its objects hold
// nothing but a handle of the library's.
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
//   its own in the caller's memory (CLONE_VM, no CLONE_VFORK), makes its own
//   descriptor table (with many descriptors open, a thread of its own takes
//   just the three streams into an empty one with pidfd_getfd, whatever the
//   daemon's rights), and execs while the caller goes on. A caller under a
//   tracer (gdb, strace) starts with CLONE_VFORK, so that gdb keeps its
//   breakpoints: it waits for the exec, but an exec error still comes
//   through the result.
//   So a program that cannot be run (ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP,
//   E2BIG, ...) ends the request as not_started with that errno through its
//   result, like any other ending. Elsewhere, and with the caller under
//   valgrind, the start waits for the exec as vfork does, and such a failure
//   finishes the request at once, the same ending with the same errno.
// - Where an outer filter (a container's seccomp profile) refuses waitid or
//   pidfd_send_signal, a request could not be ended: it ends not_started
//   with the filter's errno, and no program is run. (Valgrind 3.19 has no
//   pidfd_send_signal: under valgrind alone the client kills by pid instead,
//   while the pidfd says the helper has not exited.)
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
//   as deadline_passed. A timeout of no_deadline (-1 ms, as in C) or
//   milliseconds::max() means none; one below -1 ms is refused.
// - The child gets the three standard streams and no other descriptor,
//   every signal at its default and none blocked, and exactly the
//   environment given (empty by default). The caller's thread keeps its
//   signal mask and its pending signals; SIGPIPE is never raised in it.
// - No descriptor and no zombie is left behind on any path; requests may run
//   in many threads at once, and helper_request objects never block. One
//   request object is used by one thread at a time: no two of its calls may
//   run at once, not even the const ones (descriptor(), deadline()); it may
//   move to another thread between calls. A result is a plain value.
// - The helper's output is untrusted, as a lookup taken over wrote it:
//   resolve_address and lookup_ending_of give a name only for what the C
//   library could have answered (1 to 1,024 bytes of letters, digits, '-',
//   '_' and '.'), and any other output of status 0 is a bad_answer, kept
//   byte for byte for a log that escapes it.
// - After fork(), the child process must not use or destroy a request it
//   inherited (destroying it would kill the parent's helper): every
//   descriptor of a request is close-on-exec, so exec or _exit.
//
// The C functions under this layer each have a manual page, from
// daemon-helper-client(3) on.
//
// Built with -fno-exceptions, nothing here throws: what would be
// std::bad_alloc is an error ENOMEM in the result, and request_input()
// aborts on a token with a NUL byte, as the standard library does with its
// own throws (run_request and resolve_address refuse one without it).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_helper/client_c.h"

namespace daemon_helper {

using clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// The program to start: the helper itself, or a wrapper that runs it (a
// debugger, valgrind). The helper ignores its arguments and environment; the
// child gets exactly the environment given here, empty by default, so that
// nothing in the caller's environment can steer the C library's resolver.
// A string with a NUL byte inside is refused: the request ends not_started
// with error EINVAL. The program is the path given to execve: it is not
// searched for in PATH, so give an absolute path (installed_helper_path()).
struct helper_command {
    std::string program;
    std::vector<std::string> arguments;    // argv[1] onwards
    std::vector<std::string> environment;  // "NAME=value" entries
};

// Where this library's installation put the helper, under libexec.
inline const char* installed_helper_path() { return daemon_helper_installed_path(); }

// The installed helper, started as it is.
inline helper_command installed_helper() { return helper_command{installed_helper_path(), {}, {}}; }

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

// The helper's exit statuses (helper_result::exit_status once it exited).
// exit_status 0 alone is no answer: only an ending of `exited` has one.
enum class helper_status : int {
    ok = DAEMON_HELPER_STATUS_OK,
    bad_command = DAEMON_HELPER_STATUS_BAD_COMMAND,      // no command, or one it does not know
    bad_arguments = DAEMON_HELPER_STATUS_BAD_ARGUMENTS,  // an argument missing, too many, or unparsable
    lookup_failed = DAEMON_HELPER_STATUS_LOOKUP_FAILED,  // see the diagnostic line
    output_failed = DAEMON_HELPER_STATUS_OUTPUT_FAILED,  // the answer could not be written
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

// The timeout for no deadline, as the C interface's -1; max() says it too.
inline constexpr std::chrono::milliseconds no_deadline{DAEMON_HELPER_NO_DEADLINE};

// {resource, soft, hard}, as setrlimit(2) takes it: RLIMIT_CORE, ...;
// DAEMON_HELPER_UNLIMITED for none.
using resource_limit = daemon_helper_limit;

struct request_options {
    // The same numbers as the C interface's timeout_ms: no_deadline (-1 ms)
    // or max(): no deadline; zero: the deadline is at once (the helper is
    // killed at the first advance() unless it has ended by then); below
    // -1 ms: refused, the request ends not_started with error EINVAL. A
    // time left that the caller computed must be clamped at zero by it.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    std::size_t output_limit = std::size_t{64} * 1024;
    std::size_t diagnostics_limit = std::size_t{64} * 1024;
    // The helper's ids; -1: unchanged. See daemon_helper_options in
    // client_c.h: with a group, the supplementary groups become that group
    // alone, then the group ids, then the user ids change, just before exec;
    // a caller that may not gets not_started with EPERM; a user without a
    // group is refused (EINVAL).
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    // Set in the child, in this order, before its ids change.
    std::vector<resource_limit> limits;
    // Entered after the ids changed; empty: the caller's own.
    std::string working_directory;
};

// The helper's standard input for these tokens: each followed by a NUL byte.
// A token that holds a NUL byte would change the request's framing: it is
// refused with std::invalid_argument (run_request refuses it as
// not_started, error EINVAL).
inline std::string request_input(const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
        if (token.find('\0') != std::string::npos) {
#if defined(__cpp_exceptions)
            throw std::invalid_argument("a request token holds a NUL byte");
#else
            std::abort();
#endif
        }
    }
    std::string input;
    for (const std::string& token : tokens) {
        input += token;
        input += '\0';
    }
    return input;
}

// The conversions between this header's types and the C interface's.
namespace c_interface {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A helper_command as the C functions take it, pointing into `command`,
// which must outlive it. Not valid() if a string holds a NUL byte.
class command {
public:
    explicit command(const helper_command& from)
        : arguments_(pointers(from.arguments)), environment_(pointers(from.environment)) {
        valid_ = !holds_nul(from.program) && arguments_.size() == from.arguments.size() + 1 &&
                 environment_.size() == from.environment.size() + 1;
        command_ = {from.program.c_str(), arguments_.data(), environment_.data()};
    }
    [[nodiscard]] bool valid() const { return valid_; }
    [[nodiscard]] const daemon_helper_command* get() const { return &command_; }

private:
    // NULL-terminated; cut short at a string with a NUL byte inside.
    static std::vector<const char*> pointers(const std::vector<std::string>& strings) {
        std::vector<const char*> list;
        list.reserve(strings.size() + 1);
        for (const std::string& item : strings) {
            if (holds_nul(item)) break;
            list.push_back(item.c_str());
        }
        list.push_back(nullptr);
        return list;
    }

    std::vector<const char*> arguments_, environment_;
    daemon_helper_command command_{};
    bool valid_ = false;
};

// Points into `from`, which must outlive it. A working directory with a NUL
// byte inside is the caller's to refuse first (C would cut it there).
inline daemon_helper_options options(const request_options& from) {
    daemon_helper_options converted;
    daemon_helper_options_init(&converted, sizeof converted);
    // The C numbers as they are: -1 is none there too, and below is refused.
    converted.timeout_ms =
        from.timeout == std::chrono::milliseconds::max() ? DAEMON_HELPER_NO_DEADLINE : from.timeout.count();
    converted.output_limit = from.output_limit;
    converted.diagnostics_limit = from.diagnostics_limit;
    converted.user = from.user;
    converted.group = from.group;
    converted.limits = from.limits.data();
    converted.limit_count = from.limits.size();
    converted.working_directory = from.working_directory.empty() ? nullptr : from.working_directory.c_str();
    return converted;
}

// CLOCK_MONOTONIC microseconds, rounded up; UINT64_MAX is none.
inline std::uint64_t microseconds_of(clock::time_point time) {
    if (time == clock::time_point::max()) return UINT64_MAX;
    const auto since_boot = std::chrono::ceil<std::chrono::microseconds>(time.time_since_epoch()).count();
    return since_boot < 0 ? 0 : static_cast<std::uint64_t>(since_boot);
}

inline clock::time_point time_of(std::uint64_t microseconds) {
    const auto largest =
        std::chrono::floor<std::chrono::microseconds>(clock::time_point::max().time_since_epoch());
    if (microseconds >= static_cast<std::uint64_t>(largest.count())) return clock::time_point::max();
    return clock::time_point(std::chrono::microseconds(microseconds));
}

// An error number of a C call that means an allocation failed, as C++ says
// it (without exceptions, the error number itself).
inline int unless_out_of_memory(int error) {
#if defined(__cpp_exceptions)
    if (error == ENOMEM) throw std::bad_alloc();
#endif
    return error;
}

}  // namespace c_interface

// Misuse, allocation failure and thread cancellation, for every call below:
//
// - A program, argument or environment entry holding a NUL byte (which exec
//   would cut there) is refused: the request ends not_started, error EINVAL.
// - std::bad_alloc is thrown where this header builds the C interface's
//   arguments or copies a result out of the library (the result is then
//   left there for another take_result()). A failed allocation in the start
//   ends the request not_started with error ENOMEM; once the helper runs, it
//   ends the request as client_failed: the helper is killed and reaped, and
//   nothing already read is lost, but nothing more is read.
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
                   const request_options& options = {}) {
        start(command, &input, options);
    }
    ~helper_request() { daemon_helper_request_free(handle_); }
    helper_request(const helper_request&) = delete;
    helper_request& operator=(const helper_request&) = delete;

    // One descriptor for the whole request (an epoll set of its own), the
    // same for the request's life: watch it for POLLIN. It stays open until
    // the request is destroyed, and once finished() it never becomes readable
    // again: take it out of the loop, then destroy the request. It is then
    // the only descriptor the request still holds: the helper's pipes and
    // pidfd are closed as it finishes. -1 only for a
    // request that could not start.
    [[nodiscard]] int descriptor() const {
        return handle_ != nullptr ? daemon_helper_request_fd(handle_) : -1;
    }
    // time_point::max() when there is none (also once the helper has been
    // killed, or the request has finished); a moment from now while the
    // status of a helper that the daemon reaped is still being released.
    // Read it again after every advance().
    [[nodiscard]] clock::time_point deadline() const {
        return handle_ != nullptr ? c_interface::time_of(daemon_helper_request_deadline_usec(handle_))
                                  : clock::time_point::max();
    }
    // Milliseconds from now to the deadline, rounded up, for poll() and
    // epoll_wait(): -1 when there is none.
    [[nodiscard]] int timeout_ms() const {
        return handle_ != nullptr ? daemon_helper_request_timeout_ms(handle_) : -1;
    }

    void advance() {
        if (handle_ != nullptr) daemon_helper_request_advance(handle_);
    }
    [[nodiscard]] bool finished() const {
        return handle_ == nullptr || daemon_helper_request_finished(handle_) != 0;
    }
    // The result once finished() (before: an empty one with error EBUSY). It
    // is copied out of the library: a failed allocation throws std::bad_alloc
    // (without exceptions: an empty result with error ENOMEM) and leaves the
    // result there for another try.
    helper_result take_result() {
        helper_result result;
        if (handle_ == nullptr) {
            result.error = start_error_;
            return result;
        }
        daemon_helper_result* taken = nullptr;
        result.error = c_interface::unless_out_of_memory(daemon_helper_request_result(handle_, &taken));
        if (taken == nullptr) return result;
        const std::unique_ptr<daemon_helper_result, void (*)(daemon_helper_result*)> owned(
            taken, daemon_helper_result_free);
        result.ending = static_cast<helper_ending>(taken->ending);
        result.exit_status = taken->exit_status;
        result.signal = taken->signal;
        result.error = taken->error;
        result.input_refused = taken->input_refused != 0;
        result.output.assign(taken->output, taken->output_length);
        result.diagnostics.assign(taken->diagnostics, taken->diagnostics_length);
        result.usage = taken->usage;
        return result;
    }

    // The helper's pid, for reading /proc and the like: the client itself
    // never uses it.
    [[nodiscard]] pid_t pid() const { return handle_ != nullptr ? daemon_helper_request_pid(handle_) : -1; }

private:
    friend class helper_process;
    friend helper_result run_to_end(helper_request& request);

    // No input: it stays open for helper_process, with no deadline and no
    // output limit.
    explicit helper_request(const helper_command& command) {
        request_options unlimited;
        unlimited.timeout = std::chrono::milliseconds::max();
        unlimited.output_limit = unlimited.diagnostics_limit = SIZE_MAX;
        start(command, nullptr, unlimited);
    }

    void start(const helper_command& command, const std::string_view* input, const request_options& options) {
        const c_interface::command converted(command);
        if (!converted.valid() || c_interface::holds_nul(options.working_directory)) {
            start_error_ = EINVAL;
            return;
        }
        const daemon_helper_options c_options = c_interface::options(options);
        start_error_ = input != nullptr ? daemon_helper_start_input(converted.get(), input->data(),
                                                                    input->size(), &c_options, &handle_)
                                        : daemon_helper_start_streamed(converted.get(), &c_options, &handle_);
    }

    // Blocks until the request has finished or `until` came: false then.
    bool wait(clock::time_point until) {
        if (handle_ == nullptr) return true;
        return c_interface::unless_out_of_memory(
                   daemon_helper_request_wait(handle_, c_interface::microseconds_of(until))) == 0;
    }

    daemon_helper_request* handle_ = nullptr;
    int start_error_ = 0;  // why it could not start, while handle_ is null
};

// Blocks the calling thread until the request has finished, and hands over
// its result.
inline helper_result run_to_end(helper_request& request) {
    request.wait(clock::time_point::max());
    return request.take_result();
}

// Runs one request to its end, blocking the calling thread: a small loop over
// helper_request. The helper is killed if it has not finished within
// options.timeout (or `timeout`). A token with a NUL byte inside is refused:
// the request ends not_started with error EINVAL.
inline helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                                 const request_options& options) {
    if (std::any_of(tokens.begin(), tokens.end(), c_interface::holds_nul)) {
        helper_result refused;
        refused.error = EINVAL;
        return refused;
    }
    helper_request request(command, request_input(tokens), options);
    return run_to_end(request);
}
inline helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                                 std::chrono::milliseconds timeout) {
    request_options options;
    options.timeout = timeout;
    return run_request(command, tokens, options);
}

// One running helper whose input is written in pieces or held open, for
// tests and for callers that stream a request. Its input is a pipe: a worker
// forked while it is open holds it open too. The destructor kills and reaps
// a helper still running.
class helper_process {
public:
    explicit helper_process(const helper_command& command) : request_(command) {}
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
    bool write_input(std::string_view bytes, clock::time_point deadline) {
        if (request_.handle_ == nullptr) return false;
        return c_interface::unless_out_of_memory(daemon_helper_request_write_input(
                   request_.handle_, bytes.data(), bytes.size(), c_interface::microseconds_of(deadline))) ==
               0;
    }
    void close_input() {
        if (request_.handle_ != nullptr) daemon_helper_request_close_input(request_.handle_);
    }

    // Collects output until the helper has exited. False if the deadline
    // came first; the helper is left running.
    bool wait(clock::time_point deadline) { return request_.wait(deadline); }

    // wait(), then kills a helper that is still running (deadline_passed),
    // and hands over everything collected.
    helper_result finish(clock::time_point deadline) {
        if (!wait(deadline)) {
            daemon_helper_request_kill(request_.handle_);
            wait(clock::time_point::max());
        }
        return request_.take_result();
    }

private:
    helper_request request_;
};

// What a lookup came to (resolve_address).
enum class lookup_ending {
    answered = DAEMON_HELPER_LOOKUP_ANSWERED,                // see `name`: a host name, never empty
    bad_address = DAEMON_HELPER_LOOKUP_BAD_ADDRESS,          // not a numeric IPv4 or IPv6 address
    no_name = DAEMON_HELPER_LOOKUP_NO_NAME,                  // DNS holds no name for it
    lookup_failed = DAEMON_HELPER_LOOKUP_FAILED,             // see `diagnostic`: the helper's line
    not_started = DAEMON_HELPER_LOOKUP_NOT_STARTED,          // see `error`
    deadline_passed = DAEMON_HELPER_LOOKUP_DEADLINE_PASSED,  // killed with SIGKILL at the deadline
    // Killed by a signal (see `signal`), or ended as a working helper never
    // does: another exit status, or a status that the daemon's own reaping
    // discarded.
    helper_crashed = DAEMON_HELPER_LOOKUP_HELPER_CRASHED,
    output_too_long = DAEMON_HELPER_LOOKUP_OUTPUT_TOO_LONG,  // past an output limit of the options
    // Exit status 0 with an output the C library could not have answered:
    // empty, past 1,024 bytes, or with a byte other than a letter, a digit,
    // '-', '_' and '.'. See `output`, and escape it before logging it.
    bad_answer = DAEMON_HELPER_LOOKUP_BAD_ANSWER,
};

struct lookup_result {
    lookup_ending ending = lookup_ending::not_started;
    std::string name;        // answered: the host name; empty otherwise
    std::string diagnostic;  // no_name, lookup_failed: the helper's line, with its newline
    std::string output;      // bad_answer: what the helper wrote, any byte; empty otherwise
    int error = 0;           // not_started: the errno (EINVAL for an address with a NUL byte)
    int exit_status = -1;    // when the helper exited
    int signal = 0;          // the signal that ended it
};

// Runs "resolve-address" for `address` and blocks until the name or the
// failure is known, within options.timeout: the C interface's
// daemon_helper_resolve_address, whose endings these are. A failed
// allocation throws std::bad_alloc (without exceptions: not_started with
// error ENOMEM).
inline lookup_result resolve_address(std::string_view address, const request_options& options = {},
                                     const helper_command& command = installed_helper()) {
    lookup_result result;
    const std::string text(address);
    const c_interface::command converted(command);
    if (c_interface::holds_nul(text) || !converted.valid() ||
        c_interface::holds_nul(options.working_directory)) {
        result.error = EINVAL;
        return result;
    }
    const daemon_helper_options c_options = c_interface::options(options);
    daemon_helper_lookup* taken = nullptr;
    result.error = c_interface::unless_out_of_memory(
        daemon_helper_resolve_address(converted.get(), text.c_str(), &c_options, &taken));
    if (taken == nullptr) return result;
    const std::unique_ptr<daemon_helper_lookup, void (*)(daemon_helper_lookup*)> owned(
        taken, daemon_helper_lookup_free);
    result.ending = static_cast<lookup_ending>(taken->ending);
    result.name.assign(taken->name, taken->name_length);
    result.diagnostic.assign(taken->diagnostic, taken->diagnostic_length);
    result.output.assign(taken->output, taken->output_length);
    result.error = taken->error;
    result.exit_status = taken->exit_status;
    result.signal = taken->signal;
    return result;
}

// The ending that resolve_address gives, for the result of a
// "resolve-address" request run another way (a helper_request in an event
// loop): the C interface's daemon_helper_lookup_ending_of. answered: the
// result's output is the name. A client_failed result, for which
// resolve_address fails, throws std::bad_alloc (without exceptions: it is
// not_started, and its error is ENOMEM).
inline lookup_ending lookup_ending_of(const helper_result& result) {
    daemon_helper_result c_result{};
    c_result.ending = static_cast<daemon_helper_ending>(result.ending);
    c_result.exit_status = result.exit_status;
    c_result.signal = result.signal;
    c_result.error = result.error;
    c_result.output = result.output.c_str();
    c_result.output_length = result.output.size();
    c_result.diagnostics = result.diagnostics.c_str();
    c_result.diagnostics_length = result.diagnostics.size();
    daemon_helper_lookup_ending ending = DAEMON_HELPER_LOOKUP_NOT_STARTED;
    c_interface::unless_out_of_memory(daemon_helper_lookup_ending_of(&c_result, &ending));
    return static_cast<lookup_ending>(ending);
}

}  // namespace daemon_helper
