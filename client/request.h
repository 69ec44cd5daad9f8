// SPDX-License-Identifier: MIT
// A request's state machine, inside the library: what the C interface's
// handle holds. The public C++ classes of daemon_helper/client.h are a layer
// over the C interface and never see this class.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon_helper/client.h"

namespace daemon_helper::detail {

struct start_block;

// One request that never blocks its caller. The helper is started by the
// constructor; advance() does only the I/O that is ready. Destroying a
// request that has not finished kills its helper and reaps it.
class helper_request {
public:
    // Runs `command` with `input` as its whole standard input. If the start
    // fails, the request is finished at once with ending not_started; if the
    // program cannot be exec'd, it ends not_started with that errno, at once
    // or through the result.
    helper_request(const helper_command& command, std::string_view input, const request_options& options);
    // The input stays open for pieces written with write_input().
    struct open_input {};
    helper_request(const helper_command& command, open_input tag, const request_options& options);
    ~helper_request();
    helper_request(const helper_request&) = delete;
    helper_request& operator=(const helper_request&) = delete;

    [[nodiscard]] int descriptor() const { return events_fd_; }
    // When advance() must run though nothing is readable: the deadline, or a
    // moment from now while a status reaped elsewhere settles (the pidfd is
    // out of the set then); max() for never.
    [[nodiscard]] clock::time_point wake_up_time() const;
    // The same in milliseconds from now, rounded up, for poll(): -1 for never.
    [[nodiscard]] int timeout_ms() const;

    void advance();
    [[nodiscard]] bool finished() const { return finished_; }
    // Once finished(): the result, left in place (for a copy that may fail).
    [[nodiscard]] const helper_result& result() const { return result_; }
    helper_result take_result();

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    friend bool write_input(helper_request& request, std::string_view bytes, clock::time_point until);
    friend bool input_open(const helper_request& request);
    friend void close_input(helper_request& request);
    friend void end_now(helper_request& request);

    void start_as_given(const helper_command& command, const request_options& options, std::string_view input,
                        bool input_stays_open);
    void start(const helper_command& command, const request_options& options, std::string_view input,
               bool input_stays_open);
    void watch(int fd, unsigned events) const;
    void stop_watching(int& fd) const;
    void queue_input(std::string_view bytes);
    void close_input();
    void write_pending_input();
    void read_output(int& fd, std::string& into, std::size_t limit, bool all_it_holds);
    void kill_helper();
    void give_up();
    void lose_descriptor();
    [[nodiscard]] bool ours(int fd) const;
    void collect_exit();
    void finish();

    int events_fd_ = -1;
    int exit_fd_ = -1;        // pidfd
    int input_fd_ = -1;       // a pipe, for input written in pieces
    int input_file_fd_ = -1;  // the in-memory file of a request given whole
    int output_fd_ = -1;
    int diagnostics_fd_ = -1;
    pid_t pid_ = -1;
    start_block* start_block_ = nullptr;  // the child's until it has exec'd
    int step_report_fd_ = -1;             // the set-identity step's report (see spawn_child)
    clock::time_point deadline_ = clock::time_point::max();
    std::size_t output_limit_ = 0;
    std::size_t diagnostics_limit_ = 0;
    std::size_t input_size_ = 0;
    std::string pending_input_;
    std::size_t pending_written_ = 0;
    bool close_input_when_written_ = false;
    bool kill_sent_ = false;
    bool exited_before_kill_ = false;  // the kill found the helper gone already: no kill of ours ended it
    bool deadline_passed_ = false;
    bool output_overflowed_ = false;
    bool client_failed_ = false;    // an allocation failed: see give_up()
    bool descriptor_lost_ = false;  // events_fd_ no longer names the request's set: see lose_descriptor()
    bool settling_ = false;         // reaped elsewhere, its status not yet behind the pidfd
    clock::time_point settling_since_{};
    bool exited_ = false;
    bool status_known_ = false;
    int wait_status_ = 0;
    bool finished_ = false;
    helper_result result_;
};

// The blocking forms (blocking.cpp): a poll() on the request's descriptor,
// then advance(), until the request is finished or `until` has come.

// Blocks until the request has finished; false if `until` came first (the
// helper is left running).
bool wait(helper_request& request, clock::time_point until);

// Writes bytes to the helper's standard input, collecting its output
// meanwhile. False if `until` came first (the rest stays queued) or the
// input is closed (the helper stopped reading, or the caller closed it).
bool write_input(helper_request& request, std::string_view bytes, clock::time_point until);
bool input_open(const helper_request& request);
void close_input(helper_request& request);

// Kills the helper now, as its deadline would: the request ends as
// deadline_passed unless the helper had exited by itself.
void end_now(helper_request& request);

// Runs one request to its end, blocking.
helper_result run_request(const helper_command& command, std::string_view input,
                          const request_options& options);

}  // namespace daemon_helper::detail
