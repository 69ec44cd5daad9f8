// SPDX-License-Identifier: MIT
// Parent-side client of daemon-helper: starts one helper process per request,
// writes the request as NUL-terminated tokens, closes its input, collects its
// standard output and standard error, and reaps it before a deadline.
//
// It never deadlocks on full pipes, never raises SIGPIPE in the caller,
// restarts on EINTR, leaks no descriptor, and leaves no zombie, on every path.
// Calls from many threads at once are fine.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace daemon_helper {

using clock = std::chrono::steady_clock;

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
    not_started,       // posix_spawn (or pidfd_open) failed: see `error`
    exited,            // see `exit_status`
    killed_by_signal,  // see `signal`
    deadline_passed,   // killed with SIGKILL at the deadline and reaped
};

struct helper_result {
    helper_ending ending = helper_ending::not_started;
    int exit_status = -1;
    int signal = 0;
    int error = 0;
    bool input_refused = false;  // the helper exited before reading all of its input
    std::string output;          // standard output, byte for byte
    std::string diagnostics;     // standard error, byte for byte
    rusage usage{};              // of the helper alone: CPU time, peak resident memory
};

// Runs one request: every token is written followed by a NUL byte, then the
// helper's input is closed. The helper is killed if it has not finished
// within `timeout`.
helper_result run_request(const helper_command& command, const std::vector<std::string>& tokens,
                          std::chrono::milliseconds timeout);

// One running helper, for callers that write the request in pieces or hold
// its input open. The destructor kills and reaps a helper still running.
class helper_process {
public:
    explicit helper_process(const helper_command& command);
    ~helper_process();
    helper_process(const helper_process&) = delete;
    helper_process& operator=(const helper_process&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Writes bytes to the helper's standard input, collecting its output
    // meanwhile. False if the deadline came first or the helper stopped
    // reading (its input is then closed).
    bool write_input(std::string_view bytes, clock::time_point deadline);
    void close_input();

    // Collects output until the helper has exited and closed both outputs.
    // False if the deadline came first; the helper is left running.
    bool wait(clock::time_point deadline);

    // wait(), then kills and reaps a helper that is still running, and hands
    // over everything collected.
    helper_result finish(clock::time_point deadline);

private:
    bool pump(std::string_view* pending_input, clock::time_point deadline);
    void reap(int wait_flags);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int diagnostics_fd_ = -1;
    int exit_fd_ = -1;  // pidfd: readable once the helper has exited
    bool reaped_ = false;
    int wait_status_ = 0;
    helper_result result_;
};

}  // namespace daemon_helper
