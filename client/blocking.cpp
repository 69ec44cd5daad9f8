// SPDX-License-Identifier: MIT
// The blocking forms: a poll() on the request's one descriptor, then
// advance(), until the request is finished (or the caller's deadline came).
#include <poll.h>

#include <algorithm>

#include "request.h"
#include "time_left.h"

namespace daemon_helper::detail {
namespace {

// Waits until the request has work or `until` (or its own deadline) has
// come, then lets it do that work.
void wait_once(helper_request& request, clock::time_point until) {
    int timeout = request.timeout_ms();
    if (until != clock::time_point::max()) {
        const int until_ms = detail::milliseconds_until(until);
        timeout = timeout < 0 ? until_ms : std::min(timeout, until_ms);
    }
    pollfd ready{request.descriptor(), POLLIN, 0};
    ::poll(&ready, 1, timeout);  // an interruption only means: look again
    request.advance();
}

}  // namespace

bool wait(helper_request& request, clock::time_point until) {
    while (!request.finished()) {
        if (clock::now() >= until) return false;
        wait_once(request, until);
    }
    return true;
}

helper_result run_request(const helper_command& command, std::string_view input,
                          const request_options& options) {
    helper_request request(command, input, options);
    wait(request, clock::time_point::max());
    return request.take_result();
}

bool write_input(helper_request& request, std::string_view bytes, clock::time_point until) {
    request.queue_input(bytes);
    while (!request.pending_input_.empty() && request.input_fd_ >= 0) {
        if (clock::now() >= until) return false;
        wait_once(request, until);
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
