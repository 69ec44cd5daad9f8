// SPDX-License-Identifier: MIT
// The blocking forms: a poll() on the request's one descriptor, then
// advance(), until the request is finished (or the caller's deadline came).
// That poll() is the client's one cancellation point (see cancellation.h).
#include <poll.h>

#include <algorithm>

#include "cancellation.h"
#include "request.h"
#include "time_left.h"

namespace daemon_helper::detail {
namespace {

// Waits until the request has work or `until` (or its own deadline) has
// come, then lets it do that work. Only the wait may be cancelled, in the
// cancellation state the caller had.
void wait_once(helper_request& request, clock::time_point until, const cancellation_off& caller) {
    int timeout = request.timeout_ms();
    if (until != clock::time_point::max()) {
        const int until_ms = detail::milliseconds_until(until);
        timeout = timeout < 0 ? until_ms : std::min(timeout, until_ms);
    }
    pollfd ready{request.descriptor(), POLLIN, 0};
    // An interruption only means: look again.
    caller.as_the_caller_had_it([&] { ::poll(&ready, 1, timeout); });
    request.advance();
}

// False if `deadline` came first.
bool wait_until(helper_request& request, clock::time_point deadline, const cancellation_off& caller) {
    while (!request.finished()) {
        if (clock::now() >= deadline) return false;
        wait_once(request, deadline, caller);
    }
    return true;
}

}  // namespace

bool wait(helper_request& request, clock::time_point until) {
    const cancellation_off caller;
    return wait_until(request, until, caller);
}

helper_result run_request(const helper_command& command, std::string_view input,
                          const request_options& options) {
    const cancellation_off caller;
    helper_request request(command, input, options);
    wait_until(request, clock::time_point::max(), caller);
    return request.take_result();
}

bool write_input(helper_request& request, std::string_view bytes, clock::time_point until) {
    const cancellation_off caller;
    request.queue_input(bytes);
    while (!request.pending_input_.empty() && request.input_fd_ >= 0) {
        if (clock::now() >= until) return false;
        wait_once(request, until, caller);
    }
    return request.input_fd_ >= 0;
}

bool input_open(const helper_request& request) { return request.input_fd_ >= 0; }

void close_input(helper_request& request) { request.close_input(); }

void end_now(helper_request& request) {
    if (request.finished()) return;
    request.deadline_passed_ = true;
    request.kill_helper();
}

}  // namespace daemon_helper::detail
